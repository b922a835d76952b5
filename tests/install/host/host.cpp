// A host linked with pcxread's import library: the version, a check of a
// file's first bytes, and the file opened through the host's own routines,
// its DIB header read for two pages and page 1's rows decoded. Prints what
// it got; exits 1 on any failure.
#include <cstdio>
#include <vector>

#include "pcxplugin.h"

namespace {

// The host's file token is its FILE *, which a DWORD_PTR holds in both
// builds. The open argument is the file's name.
FILE *file_of(DWORD_PTR hFile)
{
    return reinterpret_cast<FILE *>(hFile);
}

LONG __cdecl io_open(DWORD_PTR dwOpenArg, DWORD, DWORD_PTR *lphFile)
{
    FILE *f = std::fopen(reinterpret_cast<const char *>(dwOpenArg), "rb");
    if (!f)
        return 0;
    *lphFile = reinterpret_cast<DWORD_PTR>(f);
    return 1;
}

LONG __cdecl io_close(DWORD_PTR hFile)
{
    return std::fclose(file_of(hFile));
}

LONG __cdecl io_read(DWORD_PTR hFile, void *lpBuffer, DWORD cbRead)
{
    return static_cast<LONG>(std::fread(lpBuffer, 1, cbRead, file_of(hFile)));
}

LONG __cdecl io_seek(DWORD_PTR hFile, LONG lOffset, LONG iOrigin)
{
    int whence = iOrigin == 0 ? SEEK_SET : iOrigin == 1 ? SEEK_CUR : SEEK_END;
    if (std::fseek(file_of(hFile), lOffset, whence) != 0)
        return -1;
    return static_cast<LONG>(std::ftell(file_of(hFile)));
}

LONG __cdecl io_getc(DWORD_PTR hFile)
{
    return std::getc(file_of(hFile));
}

const IOPROCS procs = {io_open, io_close, io_read, nullptr, io_seek, io_getc};

int failed(const char *what)
{
    char message[128] = "";
    ZOVAerror_string(message, sizeof message);
    std::printf("%s failed: %s\n", what, message);
    return 1;
}

// The page's DIB header: its size, depth and the page count; the block is
// the host's to release.
int describe(HGLOBAL hImage, DWORD iPage, IMAGEDESC &desc)
{
    if (ZOVAbuildDIBhead(hImage, &desc) != RC_OK)
        return failed("ZOVAbuildDIBhead");
    std::printf("page %lu: %ld x %ld, %u bits, %lu pages\n", static_cast<unsigned long>(iPage),
                static_cast<long>(desc.lWidth), static_cast<long>(desc.lHeight),
                static_cast<unsigned>(desc.lpbi->bmiHeader.biBitCount), static_cast<unsigned long>(desc.nPages));
    HGLOBAL hbi = GlobalHandle(desc.lpbi);
    GlobalUnlock(hbi);
    GlobalFree(hbi);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: host FILE\n");
        return 2;
    }
    std::printf("version: %s\n", ZOVAget_ver());
    BYTE first[128] = {};
    FILE *f = std::fopen(argv[1], "rb");
    if (!f || std::fread(first, 1, sizeof first, f) != sizeof first)
        return failed("reading the first bytes");
    // The file's own first bytes, then the same bytes from the second on.
    std::printf("verify: %lu %lu\n", static_cast<unsigned long>(ZOVAverify_img(first, 0, 0)),
                static_cast<unsigned long>(ZOVAverify_img(first + 1, 0, 0)));
    std::rewind(f);

    HGLOBAL hImage = nullptr;
    if (ZOVAinit_image(reinterpret_cast<DWORD_PTR>(argv[1]), &hImage, reinterpret_cast<DWORD_PTR>(f), 0, 0,
                       &procs) != RC_OK)
        return failed("ZOVAinit_image");
    IMAGEDESC desc{};
    if (describe(hImage, 0, desc) != 0)
        return 1;
    if (ZOVAset_page(hImage, 1) != RC_OK)
        return failed("ZOVAset_page");
    if (describe(hImage, 1, desc) != 0)
        return 1;
    // Page 1's rows, after the file was given back and taken again.
    if (ZOVAclose_keep(hImage) != RC_OK || ZOVAopen(hImage, 0) != RC_OK)
        return failed("ZOVAclose_keep and ZOVAopen");
    DWORD cbStride = (static_cast<DWORD>(desc.lWidth) * 8 + 31) / 32 * 4;
    std::vector<BYTE> rows(static_cast<size_t>(cbStride) * static_cast<size_t>(desc.lHeight));
    if (ZOVAset_row(hImage, 0) != RC_OK)
        return failed("ZOVAset_row");
    DWORD rc = ZOVAread_rows(hImage, rows.data(), static_cast<DWORD>(desc.lHeight), cbStride, 0, nullptr);
    std::printf("rows: %lu\n", static_cast<unsigned long>(rc));
    if (rc != RC_OK)
        return failed("ZOVAread_rows");
    if (ZOVAclose_image(hImage) != RC_OK)
        return failed("ZOVAclose_image");
    return 0;
}
