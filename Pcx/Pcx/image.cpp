// Image records and pages: opening an image through the host's routines,
// the page directory, page selection, giving the file back and reopening
// it, and closing.
#include "pcx_reader.h"

#include <cstring>

using namespace pcx;

namespace {

// Reads and checks a page header at the current position: 0 when accepted,
// else the error code (ERR_READ for a short read).
int read_header(const IOPROCS &procs, DWORD_PTR hFile, PCXHEADER &hdr)
{
    if (procs.lpfnRead(hFile, &hdr, PCX_HEADER_BYTES) < PCX_HEADER_BYTES)
        return ERR_READ;
    return pcx_header_error(hdr);
}

// The page offsets that an open found: one page at offset 0 for a PCX
// image, the listed ones (0 to 1024) for a DCX file.
struct PageDir {
    DWORD nPages;
    DWORD adwEntries[DCX_MAX_PAGES];
};

// Reads the DCX directory that follows the signature at the current position.
// Entries that a short read did not deliver are 0.
DWORD read_dcx_dir(const IOPROCS &procs, DWORD_PTR hFile, DWORD *adwEntries)
{
    BYTE abDir[DCX_DIR_BYTES] = {};
    procs.lpfnRead(hFile, abDir, sizeof abDir);
    DWORD n = 0;
    for (; n < DCX_MAX_PAGES; n++) {
        adwEntries[n] = pcx_le32(abDir + 4 + 4 * n);
        if (adwEntries[n] == 0)
            break;
    }
    return n;
}

// Reads the page directory of the image at lBase and leaves the file at
// page 0's header: 0, or ERR_READ for a page 0 out of reach, refused
// before its header is sought, as a header that cannot be read.
int read_page_dir(const IOPROCS &procs, DWORD_PTR hFile, LONG lBase, PageDir &dir)
{
    DWORD dwSig = 0;
    procs.lpfnSeek(hFile, lBase, 0);
    procs.lpfnRead(hFile, &dwSig, 4);
    procs.lpfnSeek(hFile, -4, 1);
    bool dcx = dwSig == DCX_MAGIC;
    // With no page listed, entry 0 is 0: page 0 is read at the image start.
    if (dcx) {
        dir.nPages = read_dcx_dir(procs, hFile, dir.adwEntries);
    } else {
        dir.nPages = 1;
        dir.adwEntries[0] = 0;
    }
    if (!page_in_reach(lBase, dir.adwEntries[0]))
        return ERR_READ;
    if (dcx)
        procs.lpfnSeek(hFile, page_pos(lBase, dir.adwEntries[0]), 0);
    return 0;
}

// Size of the host file: the end's position, with the current one restored.
LONG host_file_size(const IOPROCS &procs, DWORD_PTR hFile)
{
    LONG lHere = procs.lpfnSeek(hFile, 0, 1);
    LONG lEnd = procs.lpfnSeek(hFile, 0, 2);
    procs.lpfnSeek(hFile, lHere, 0);
    return lEnd;
}

// What make_record leaves: 0 or the error code, and the record's handle
// once a record was to be made (0 when that or its line buffer failed).
struct MadeRecord {
    int nError;
    std::optional<HGLOBAL> hImage;
};

// Makes the record of an image whose directory has been read, from what the
// host handed ZOVAinit_image (in img): the page directory block, page 0's
// header, the record and its line buffer.
MadeRecord make_record(PCXIMAGE img, const PageDir &dir)
{
    std::optional<NewBlock<DWORD>> lpDir;
    if (dir.nPages != 0) {
        lpDir.emplace(PCX_RECORD_FLAGS, dir.nPages * sizeof(DWORD));
        if (!*lpDir)
            return {ERR_MEMORY, std::nullopt};
        std::memcpy(lpDir->get(), dir.adwEntries, dir.nPages * sizeof(DWORD));
    }

    int nError = read_header(*img.lpProcs, img.hFile, img.hdr);
    // Bytes that start a DCX signature are never an accepted header.
    if (nError == 0 && dir.nPages == 0)
        nError = ERR_HEADER;
    if (nError != 0)
        return {nError, std::nullopt};

    NewBlock<PCXIMAGE> rec(PCX_RECORD_FLAGS, sizeof(PCXIMAGE));
    std::optional<DWORD> cbLine = line_buffer_bytes(img.hdr);
    HGLOBAL hLineBuf = rec && cbLine ? GlobalAlloc(PCX_RECORD_FLAGS, *cbLine + PCX_LINE_SLACK) : nullptr;
    if (!hLineBuf)
        return {ERR_MEMORY, HGLOBAL{nullptr}};

    img.nPages = dir.nPages;
    img.cbLine = *cbLine;
    img.hLineBuf = hLineBuf;
    img.lpDir = lpDir->hand_over();
    img.lDataPos = page_data_pos(img, 0);
    img.lPageLen = page_length(img, 0);
    if (img.lSize == 0)
        img.lSize = img.lPageLen;
    *rec.get() = img;
    dbg_trace(TRACE_HEADER, "\t\tPCX Ver = %d", img.hdr.Version);
    dbg_trace(TRACE_HEADER, "\t\tPCX Bits/Pixel = %d", img.hdr.BitsPerPixel);
    dbg_trace(TRACE_HEADER, "\t\tPCX Planes = %d", img.hdr.NPlanes);
    return {0, rec.keep()};
}

// Makes the line buffer hold at least cb bytes and its slack. On failure
// the record is left with no buffer and cbLine 0.
bool grow_line_buffer(PCXIMAGE &img, std::optional<DWORD> cb)
{
    if (img.hLineBuf && cb && *cb <= img.cbLine)
        return true;
    HGLOBAL h = nullptr;
    if (cb) {
        DWORD cbBlock = *cb + PCX_LINE_SLACK;
        h = img.hLineBuf ? GlobalReAlloc(img.hLineBuf, cbBlock, PCX_RECORD_FLAGS)
                         : GlobalAlloc(PCX_RECORD_FLAGS, cbBlock);
    }
    if (!h) {
        if (img.hLineBuf)
            GlobalFree(img.hLineBuf);
        img.hLineBuf = nullptr;
        img.cbLine = 0;
        return false;
    }
    img.hLineBuf = h;
    img.cbLine = *cb;
    return true;
}

// The page directory stays locked for the record's life: this is its only unlock.
void free_page_dir(DWORD *lpDir)
{
    if (!lpDir)
        return;
    HGLOBAL h = GlobalHandle(lpDir);
    GlobalUnlock(h);
    GlobalFree(h);
}

}  // namespace

LONG pcx::page_length(const PCXIMAGE &img, DWORD p)
{
    DWORD dwEntry = img.lpDir[p];
    if (p + 1 < img.nPages)
        return static_cast<LONG>(img.lpDir[p + 1] - dwEntry);
    // The last page ends where the image ends: at the size the host gave,
    // whatever the base, else at the host file's end.
    if (img.lHostSize != 0)
        return static_cast<LONG>(static_cast<DWORD>(img.lHostSize) - dwEntry);
    return static_cast<LONG>(static_cast<DWORD>(host_file_size(*img.lpProcs, img.hFile)) -
                             static_cast<DWORD>(img.lBase) - dwEntry);
}

DWORD WINAPI ZOVAinit_image(DWORD_PTR dwOpenArg, HGLOBAL *lphImage, DWORD_PTR hFile, LONG lBase, LONG lSize,
                            const IOPROCS *lpProcs)
{
    PageDir dir;
    int nError = read_page_dir(*lpProcs, hFile, lBase, dir);
    if (nError == 0) {
        PCXIMAGE img = {};
        img.dwOpenArg = dwOpenArg;
        img.hFile = hFile;
        img.lpProcs = lpProcs;
        img.lBase = lBase;
        img.lSize = lSize;
        img.lHostSize = lSize;
        MadeRecord made = make_record(img, dir);
        if (made.hImage)
            *lphImage = *made.hImage;
        nError = made.nError;
    }
    if (nError != 0) {
        lpProcs->lpfnClose(hFile);
        return fail(nError);
    }
    return RC_OK;
}

DWORD WINAPI ZOVAset_page(HGLOBAL hImage, DWORD iPage)
{
    return with_image(hImage, [&](PCXIMAGE &img) {
        dbg_trace(TRACE_ENTRY, "\t%s-->set_page(%d,%d)", __FILE__, (int)(DWORD_PTR)hImage, (int)iPage);
        // The directory has nPages entries: refuse before reading past it,
        // and a page beyond the last file position before any host call.
        if (iPage >= img.nPages || !page_in_reach(img.lBase, img.lpDir[iPage]))
            return fail(ERR_READ);
        img.lpProcs->lpfnSeek(img.hFile, page_pos(img.lBase, img.lpDir[iPage]), 0);
        PCXHEADER hdr;
        int nError = read_header(*img.lpProcs, img.hFile, hdr);
        if (nError == ERR_READ)
            return fail(ERR_READ);
        DWORD rc = RC_OK;
        // A rejected header still makes the page current.
        if (nError != 0)
            rc = fail(nError);
        if (!grow_line_buffer(img, line_buffer_bytes(hdr)))
            rc = fail(ERR_MEMORY);
        img.hdr = hdr;
        img.lPageLen = page_length(img, iPage);
        img.nRowsRead = 0;
        img.nPage = iPage;
        img.lDataPos = page_data_pos(img, iPage);
        return rc;
    });
}

DWORD WINAPI ZOVAget_page(HGLOBAL hImage, DWORD *lpPage)
{
    return with_image(hImage, [&](PCXIMAGE &img) {
        dbg_trace(TRACE_ENTRY, "\t%s-->get_page(%d,%x:%x)", __FILE__, (int)(DWORD_PTR)hImage, TRACE_HI(lpPage),
                  TRACE_LO(lpPage));
        *lpPage = img.nPage;
        return DWORD{RC_OK};
    });
}

DWORD WINAPI ZOVAclose_keep(HGLOBAL hImage)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->close_keep(%d)", __FILE__, (int)(DWORD_PTR)hImage);
    return with_image(hImage, [](PCXIMAGE &img) {
        if (img.hFile != 0) {
            img.lpProcs->lpfnClose(img.hFile);
            img.hFile = 0;
        }
        return DWORD{RC_OK};
    });
}

DWORD WINAPI ZOVAopen(HGLOBAL hImage, DWORD)
{
    return with_image(hImage, [](PCXIMAGE &img) {
        if (img.hFile == 0 && img.lpProcs->lpfnOpen(img.dwOpenArg, 0, &img.hFile) != 1)
            return fail(ERR_OPEN);
        img.lpProcs->lpfnSeek(img.hFile, img.lDataPos, 0);
        return DWORD{RC_OK};
    });
}

DWORD WINAPI ZOVAclose_image(HGLOBAL hImage)
{
    dbg_trace(TRACE_ENTRY, "\t%s-->close_image(%d)", __FILE__, (int)(DWORD_PTR)hImage);
    DWORD rc = with_image(hImage, [](PCXIMAGE &img) {
        if (img.hFile != 0)
            img.lpProcs->lpfnClose(img.hFile);
        free_page_dir(img.lpDir);
        if (img.hLineBuf)
            GlobalFree(img.hLineBuf);
        return DWORD{RC_OK};
    });
    // Freed once its lock is gone.
    if (rc == RC_OK)
        GlobalFree(hImage);
    return rc;
}
