// pcxwic.dll's property handler, created as the shell creates it: the class
// named under PropertySystem\PropertyHandlers for the extension,
// CoCreateInstance, IInitializeWithStream::Initialize with a stream on the
// file, then GetCount, GetAt and GetValue. Every public file against its
// own header bytes and the reader's page; the samples against literal
// values; hostile headers, directories and streams against literal
// HRESULTs; what it reads of a file; the interfaces' rules.
#include <gtest/gtest.h>

#include "pcxfixture.h"
#include "wic_kit.h"

#include <propsys.h>
#include <shlwapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace wic;

namespace {

// The shell's keys, as Microsoft documents them (format identifier, number).
constexpr GUID kFmtImage = {0x6444048f, 0x4c8b, 0x11d1, {0x8b, 0x70, 0x08, 0x00, 0x36, 0xb1, 0x1a, 0x03}};
constexpr GUID kFmtCompression = {0x3f08e66f, 0x2f44, 0x4bb9, {0xa6, 0x82, 0xac, 0x35, 0xd2, 0x56, 0x23, 0x22}};
constexpr GUID kFmtDocument = {0xf29f85e0, 0x4ff9, 0x1068, {0xab, 0x91, 0x08, 0x00, 0x2b, 0x27, 0xb3, 0xd9}};
constexpr PROPERTYKEY kDimensions = {kFmtImage, 13};
constexpr PROPERTYKEY kHorizontalSize = {kFmtImage, 3};
constexpr PROPERTYKEY kVerticalSize = {kFmtImage, 4};
constexpr PROPERTYKEY kHorizontalResolution = {kFmtImage, 5};
constexpr PROPERTYKEY kVerticalResolution = {kFmtImage, 6};
constexpr PROPERTYKEY kBitDepth = {kFmtImage, 7};
constexpr PROPERTYKEY kCompressionText = {kFmtCompression, 100};
constexpr PROPERTYKEY kPageCount = {kFmtDocument, 14};
constexpr PROPERTYKEY kTitle = {kFmtDocument, 2};  // System.Title: not a PCX property

// Ties a key to the short name that check_store compares and that failure messages print.
struct KeyName {
    PROPERTYKEY key;
    const char *name;
};
// name_of searches this table. kTitle is left out, so a store that listed it would show up as
// "unknown ..." and fail the comparison in check_store.
constexpr KeyName kKnown[] = {
    {kDimensions, "Dimensions"},
    {kHorizontalSize, "HorizontalSize"},
    {kVerticalSize, "VerticalSize"},
    {kHorizontalResolution, "HorizontalResolution"},
    {kVerticalResolution, "VerticalResolution"},
    {kBitDepth, "BitDepth"},
    {kCompressionText, "CompressionText"},
    {kPageCount, "PageCount"},
};

// A property number means something only within its format identifier, so both parts must agree.
bool same(const PROPERTYKEY &a, const PROPERTYKEY &b)
{
    return a.pid == b.pid && a.fmtid == b.fmtid;
}

std::string name_of(const PROPERTYKEY &k)
{
    for (const KeyName &n : kKnown)
        if (same(n.key, k))
            return n.name;
    // StringFromGUID2 writes 38 characters, braces included, and a terminator, hence 39. The
    // string built below takes the 38 only, and narrowing them is lossless because GUID text is
    // plain ASCII.
    wchar_t g[39];
    StringFromGUID2(k.fmtid, g, 39);
    return "unknown " + std::string(g, g + 38) + "," + std::to_string(k.pid);
}

constexpr HRESULT kAlreadyInitialized = static_cast<HRESULT>(0x800704DF);  // ERROR_ALREADY_INITIALIZED

// The class that the shell would create for files of this extension.
CLSID handler_class(const wchar_t *ext)
{
    std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\PropertySystem\\PropertyHandlers\\";
    key += ext;
    wchar_t text[64] = {};
    // RegGetValueW takes this size in bytes, not characters. The text of a CLSID with its
    // terminator needs 39 characters, well within the 64.
    DWORD cb = sizeof text;
    CLSID clsid = GUID_NULL;
    // The null value name reads the key's default value, and a value of another type than REG_SZ
    // is refused. When the lookup fails, clsid stays GUID_NULL, which create_handler reports as a
    // missing registration.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, text, &cb) == ERROR_SUCCESS)
        CLSIDFromString(text, &clsid);
    return clsid;
}

// Reports failures with EXPECT, since an ASSERT cannot return from a function that has a result.
// The pointer may therefore come back empty, and callers test it with ASSERT_TRUE before they use
// it.
com_ptr<IInitializeWithStream> create_handler(const wchar_t *ext)
{
    com_ptr<IInitializeWithStream> init;
    CLSID clsid = handler_class(ext);
    EXPECT_FALSE(clsid == GUID_NULL) << "no property handler registered for this extension";
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitializeWithStream, init.put_void()), S_OK);
    return init;
}

// Each call queries anew and so adds one reference to the handler, which goes when the returned
// com_ptr does. Tests that check reference counts depend on this.
com_ptr<IPropertyStore> store_of(IInitializeWithStream *init)
{
    com_ptr<IPropertyStore> store;
    EXPECT_EQ(init->QueryInterface(IID_IPropertyStore, store.put_void()), S_OK);
    return store;
}

bool is_dcx(const Bytes &b)
{
    // The size test comes first, so a file shorter than the four identifying bytes is no DCX and
    // nothing is read past its end.
    return b.size() >= 4 && b[0] == 0xB1 && b[1] == 0x68 && b[2] == 0xDE && b[3] == 0x3A;
}

// What the store must hold for a page: 0 for a resolution or page count
// that must be absent.
struct Expected {
    ULONG width, height, bits;
    // Resolutions are doubles because the store gives them as VT_R8. They come from 16-bit whole
    // numbers, so check_store can compare them exactly.
    double hdpi, vdpi;
    const wchar_t *compression;
    LONG pages;
};

std::string text_of(const Expected &e)
{
    // Text for SCOPED_TRACE, so that a failure inside check_store shows which values were wanted.
    return std::to_string(e.width) + "x" + std::to_string(e.height) + " " + std::to_string(e.bits) + " bits " +
           std::to_string(e.hdpi) + "/" + std::to_string(e.vdpi) + " dpi, " + std::to_string(e.pages) + " pages";
}

// Every key the store lists, each once, and each value by its key, with
// its type; the keys it must not list read as VT_EMPTY.
void check_store(IPropertyStore *store, const Expected &e, DWORD count)
{
    DWORD n = 0;
    ASSERT_EQ(store->GetCount(&n), S_OK);
    EXPECT_EQ(n, count);
    // Names are gathered and sorted before the comparison, so the order in which GetAt lists the
    // keys is not fixed by the tests. A key listed twice still fails, because the two vectors then
    // differ.
    std::vector<std::string> listed;
    for (DWORD i = 0; i < n; i++) {
        PROPERTYKEY k{};
        ASSERT_EQ(store->GetAt(i, &k), S_OK);
        listed.push_back(name_of(k));
    }
    // These five are wanted for every page; the three below join them only when their value is
    // above 0.
    std::vector<std::string> want = {"Dimensions", "HorizontalSize", "VerticalSize", "BitDepth", "CompressionText"};
    if (e.hdpi > 0)
        want.push_back("HorizontalResolution");
    if (e.vdpi > 0)
        want.push_back("VerticalResolution");
    if (e.pages > 0)
        want.push_back("PageCount");
    std::sort(listed.begin(), listed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listed, want);

    // The 0xAB fill exposes a GetValue that returns S_OK without writing its result: vt would then
    // be 0xABAB, which matches no expected type. The fill also overwrites whatever pv held, so a
    // string value has to be cleared before the next call or its memory is lost.
    auto get = [&](const PROPERTYKEY &k, PROPVARIANT &pv) {
        std::memset(&pv, 0xAB, sizeof pv);
        EXPECT_EQ(store->GetValue(k, &pv), S_OK) << name_of(k);
    };
    PROPVARIANT pv;
    get(kDimensions, pv);
    // An ASSERT, because the next line follows pwszVal, which is a valid pointer only for this
    // type.
    ASSERT_EQ(pv.vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(pv.pwszVal), std::to_wstring(e.width) + L" x " + std::to_wstring(e.height));
    PropVariantClear(&pv);
    const std::pair<PROPERTYKEY, ULONG> uints[] = {
        {kHorizontalSize, e.width}, {kVerticalSize, e.height}, {kBitDepth, e.bits}};
    for (const auto &[k, v] : uints) {
        get(k, pv);
        // EXPECT is enough here: with a wrong type, ulVal merely reads other bytes of the union
        // and follows no pointer.
        EXPECT_EQ(pv.vt, VT_UI4) << name_of(k);
        EXPECT_EQ(pv.ulVal, v) << name_of(k);
    }
    const std::pair<PROPERTYKEY, double> doubles[] = {{kHorizontalResolution, e.hdpi},
                                                      {kVerticalResolution, e.vdpi}};
    for (const auto &[k, v] : doubles) {
        get(k, pv);
        if (v > 0) {
            EXPECT_EQ(pv.vt, VT_R8) << name_of(k);
            EXPECT_EQ(pv.dblVal, v) << name_of(k);
        } else {
            // An absent resolution is still asked for by key. GetValue must answer S_OK with an
            // empty value, not an error and not a 0.
            EXPECT_EQ(pv.vt, VT_EMPTY) << name_of(k);
        }
    }
    get(kCompressionText, pv);
    ASSERT_EQ(pv.vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(pv.pwszVal), e.compression);
    PropVariantClear(&pv);
    get(kPageCount, pv);
    if (e.pages > 0) {
        EXPECT_EQ(pv.vt, VT_I4);
        EXPECT_EQ(pv.lVal, e.pages);
    } else {
        EXPECT_EQ(pv.vt, VT_EMPTY);
    }
}

// Initialize with a stream on the file, as the shell opens it.
HRESULT initialize_on_file(IInitializeWithStream *init, const std::wstring &path)
{
    com_ptr<IStream> stream;
    HRESULT hr = SHCreateStreamOnFileEx(path.c_str(), STGM_READ | STGM_SHARE_DENY_WRITE, FILE_ATTRIBUTE_NORMAL,
                                        FALSE, nullptr, stream.put());
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr))
        return hr;
    // The local stream reference is released on return, so what the store answers later must not
    // depend on this function holding the file open.
    return init->Initialize(stream.get(), STGM_READ);
}

const wchar_t *extension_of(const std::string &name)
{
    // A name shorter than four characters is taken whole, which keeps substr in range.
    // "CGA_FSD.PCX" gives ".pcx" after lowering, and whatever is not ".dcx" is treated as ".pcx".
    std::string ext = name.size() >= 4 ? name.substr(name.size() - 4) : name;
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    return ext == ".dcx" ? L".dcx" : L".pcx";
}

// Every sample and corpus file: the values against the file's own header
// bytes (the first page's, for DCX) and the reader's page; the files whose
// first page holds no decodable pixels are refused.
TEST(PropertyHandler, EveryPublicFileShowsItsFirstPagesHeader)
{
    const std::map<std::string, HRESULT> refused = {
        {"ossfuzz-4836216264589312.pcx", WINCODEC_ERR_BADHEADER},  // Encoding 32, BytesPerLine 0
    };
    auto files = public_files();
    // Without a lower bound, a missing or half-copied corpus would let the loop pass with little
    // or nothing checked.
    ASSERT_GE(files.size(), 18u);
    for (const NamedFile &f : files) {
        SCOPED_TRACE(f.name);
        com_ptr<IInitializeWithStream> init = create_handler(extension_of(f.name));
        ASSERT_TRUE(init);
        HRESULT hr = initialize_on_file(init.get(), f.path);
        auto r = refused.find(f.name);
        // A refused file has no store to compare, so its case ends with the HRESULT.
        if (r != refused.end()) {
            EXPECT_EQ(hr, r->second);
            continue;
        }
        ASSERT_EQ(hr, S_OK);
        const Bytes &b = f.bytes;
        // For DCX, the first directory entry, little-endian at byte 4, is where the first page
        // starts; for PCX it is 0. Bytes 04 10 00 00 give 4 + 0x10 * 256 = 4100. The last byte is
        // widened before the shift by 24, which could otherwise reach the sign bit of an int.
        size_t at = is_dcx(b) ? (b[4] | b[5] << 8 | b[6] << 16 | size_t(b[7]) << 24) : 0;
        ASSERT_LE(at + 128, b.size());
        // Header words are signed, little-endian and relative to the page's start, so 0x8000 reads
        // as -32768.
        auto s16 = [&](size_t o) { return int16_t(b[at + o] | b[at + o + 1] << 8); };
        RefPage ref(b, 0);
        ASSERT_EQ(ref.open_hr, S_OK);
        Expected e{};
        // Both bounds are inclusive: columns 0 to 9 make a width of 9 - 0 + 1 = 10.
        e.width = static_cast<ULONG>(s16(8) - s16(4) + 1);
        e.height = static_cast<ULONG>(s16(10) - s16(6) + 1);
        // The depth comes from the reader's page and not from the header, because the two can
        // differ: CGA_FSD.PCX stores 2-bit pixels and is shown as 4 bits.
        e.bits = ref.bits;
        // A resolution of 0 or below counts as absent, which Expected writes as 0.
        e.hdpi = s16(12) > 0 ? s16(12) : 0;
        e.vdpi = s16(14) > 0 ? s16(14) : 0;
        // Only the encodings 0 and 1 have a text to compare, so another value stops the test here
        // instead of passing as "RLE".
        ASSERT_LE(b[at + 2], 1);
        e.compression = b[at + 2] == 0 ? L"Uncompressed" : L"RLE";
        e.pages = is_dcx(b) ? static_cast<LONG>(ref.pages) : 0;
        EXPECT_EQ(ref.width, e.width);
        EXPECT_EQ(ref.height, e.height);
        SCOPED_TRACE(text_of(e));
        // Five fixed keys and one for each optional value present. A PCX with both resolutions
        // gives 5 + 1 + 1 + 0 = 7, and a DCX with both gives 8.
        check_store(store_of(init.get()).get(), e,
                    5 + (e.hdpi > 0) + (e.vdpi > 0) + (e.pages > 0));
        // The store and init count references on one object. Dropping a freshly queried store must
        // leave exactly the one held by init, and dropping that must leave none; a higher number
        // means that a call above leaked a reference.
        EXPECT_EQ(store_of(init.get()).reset(), 1u);
        EXPECT_EQ(init.reset(), 0u);
    }
}

// Files whose every value is known: the samples, a DCX page with no
// resolution, a page of 2-bit pixels shown as the reader decodes them.
TEST(PropertyHandler, KnownFilesGiveTheirLiteralValues)
{
    struct Case {
        const char *name;
        Expected e;
        // Written out by hand instead of computed from e, so a slip in one shows against the
        // other. hopper.dcx has no resolutions but a page count: 5 + 1 = 6.
        DWORD count;
    };
    const Case cases[] = {
        {"bw1.pcx", {203, 77, 1, 300, 300, L"RLE", 0}, 7},
        {"ega16.pcx", {101, 60, 4, 96, 72, L"RLE", 0}, 7},
        {"pal256.pcx", {150, 90, 8, 150, 150, L"RLE", 0}, 7},
        {"rgb24.pcx", {99, 64, 24, 72, 72, L"RLE", 0}, 7},
        {"pages.dcx", {48, 32, 24, 200, 200, L"RLE", 3}, 8},
        {"hopper.dcx", {128, 128, 24, 0, 0, L"RLE", 1}, 6},
        {"CGA_FSD.PCX", {320, 200, 4, 320, 200, L"RLE", 0}, 7},
        {"tiny.pcx", {3, 3, 4, 640, 480, L"RLE", 0}, 7},
    };
    auto files = public_files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::find_if(files.begin(), files.end(), [&](const NamedFile &n) { return n.name == c.name; });
        // Also guards the use of f->path below, since f would be the end iterator if the sample
        // were missing.
        ASSERT_NE(f, files.end());
        com_ptr<IInitializeWithStream> init = create_handler(extension_of(c.name));
        ASSERT_TRUE(init);
        ASSERT_EQ(initialize_on_file(init.get(), f->path), S_OK);
        check_store(store_of(init.get()).get(), c.e, c.count);
    }
}

// A page of Encoding 0, built here, and the same page read one byte per
// Read: the stored page says so, and short reads are read on.
TEST(PropertyHandler, StoredPagesAndShortReads)
{
    fx::Header h;
    h.encoding = 0;
    h.xmax = 9;
    h.ymax = 4;
    h.hdpi = 120;
    h.vdpi = 0;
    h.bytesPerLine = 10;
    Bytes stored = h.bytes();
    // Ten bytes a line for five lines: 50 bytes of uncompressed rows behind the header.
    stored.resize(stored.size() + 50, 0x11);
    // A directory of one page and its end, the page right behind it.
    Bytes compact = {0xB1, 0x68, 0xDE, 0x3A, 12, 0, 0, 0, 0, 0, 0, 0};
    fx::Header rle = h;
    rle.encoding = 1;
    rle.vdpi = 144;
    Bytes rle_page = rle.bytes();
    // The header lands at offset 12, just where the one directory entry points, behind the four
    // identifying bytes, that entry and the 0 that ends the list. No rows follow it, so Initialize
    // has to succeed from the header alone.
    compact.insert(compact.end(), rle_page.begin(), rle_page.end());
    Bytes pages;
    for (const NamedFile &f : public_files())
        if (f.name == "pages.dcx")
            pages = f.bytes;
    ASSERT_FALSE(pages.empty());

    struct Case {
        const char *name;
        Bytes bytes;
        // The most bytes a single Read hands over; 0 leaves reads whole.
        ULONG chunk;
        Expected e;
        DWORD count;
    };
    const Case cases[] = {
        {"stored, no vertical resolution", stored, 0, {10, 5, 8, 120, 0, L"Uncompressed", 0}, 6},
        {"stored, one byte a read", stored, 1, {10, 5, 8, 120, 0, L"Uncompressed", 0}, 6},
        {"a DCX of a 3-entry directory", compact, 0, {10, 5, 8, 120, 144, L"RLE", 1}, 8},
        {"pages.dcx, one byte a read", pages, 1, {48, 32, 24, 200, 200, L"RLE", 3}, 8},
        {"pages.dcx, 3 bytes a read", pages, 3, {48, 32, 24, 200, 200, L"RLE", 3}, 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Only DCX cases expect a page count, so it also selects the extension.
        com_ptr<IInitializeWithStream> init = create_handler(c.e.pages ? L".dcx" : L".pcx");
        ASSERT_TRUE(init);
        com_ptr<OffsetStream> s = offset_stream(c.bytes);
        if (c.chunk)
            s->dribble(c.chunk, S_FALSE);
        ASSERT_EQ(init->Initialize(s.get(), STGM_READ), S_OK);
        check_store(store_of(init.get()).get(), c.e, c.count);
        EXPECT_EQ(s.reset(), 0u) << "the handler keeps a reference on the stream";
    }
}

// The header and the directory, never a row: every byte read lies in the
// first 4100 bytes of a DCX file (its directory) or the first page's 128.
TEST(PropertyHandler, ReadsTheHeaderAndDirectoryOnly)
{
    struct Case {
        const char *name;
        ULONGLONG header_at;   // where the first page's header lies
        ULONGLONG directory;   // bytes of directory read, 0 for PCX
    };
    // 4100 is the four identifying bytes plus a full directory of 1024 entries: 4 + 1024 * 4. Both
    // DCX samples have their first page directly behind it.
    const Case cases[] = {
        {"marbles.pcx", 0, 0},
        {"pages.dcx", 4100, 4100},
        {"hopper.dcx", 4100, 4100},
    };
    auto files = public_files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto f = std::find_if(files.begin(), files.end(), [&](const NamedFile &n) { return n.name == c.name; });
        ASSERT_NE(f, files.end());
        // The header takes 128 of these 1000 bytes, so more than 870 bytes of later data remain
        // that a handler reading too far would touch.
        ASSERT_GT(f->bytes.size(), c.header_at + 1000) << "the file must have rows to leave unread";
        com_ptr<IInitializeWithStream> init = create_handler(c.directory ? L".dcx" : L".pcx");
        ASSERT_TRUE(init);
        com_ptr<OffsetStream> s = offset_stream(f->bytes);
        ASSERT_EQ(init->Initialize(s.get(), STGM_READ), S_OK);
        ULONGLONG furthest = 0;
        for (const auto &[from, to] : s->reads()) {
            // Ranges are half-open, with to one past the last byte. For a PCX file the directory
            // is 0 bytes long, so any read that is not empty has to pass the header test instead.
            bool in_directory = to <= c.directory;
            bool in_header = from >= c.header_at && to <= c.header_at + 128;
            EXPECT_TRUE(in_directory || in_header) << "read [" << from << ", " << to << ")";
            furthest = std::max(furthest, to);
        }
        // Equality checks both sides: the header is read to its end and nothing lies beyond it. It
        // is 128 for marbles.pcx and 4228 for the DCX files, and a handler that read nothing would
        // leave furthest at 0 and fail.
        EXPECT_EQ(furthest, c.header_at + 128);
    }
}

// Hostile headers, directories and streams: Initialize fails with these,
// and the store then answers nothing.
TEST(PropertyHandler, HostileFilesFailInitialize)
{
    // The sound 10 by 5 page that the cases below damage, one property at a time, so that each
    // failure has a single cause.
    fx::Header good;
    good.xmax = 9;
    good.ymax = 4;
    good.bytesPerLine = 10;
    Bytes page = good.bytes();
    for (int y = 0; y < 5; y++) {
        Bytes line = fx::rle(Bytes(10, static_cast<uint8_t>(y)));
        page.insert(page.end(), line.begin(), line.end());
    }
    // Patches bytes of the finished file, while header below changes fields before they are
    // written out. Each works on a copy, so no case affects the next.
    auto with = [&](auto change) {
        Bytes b = page;
        change(b);
        return b;
    };
    auto header = [&](auto change) {
        fx::Header h = good;
        change(h);
        Bytes b = h.bytes();
        // The rows come from the sound page, behind its 128 header bytes, so only the header
        // differs.
        b.insert(b.end(), page.begin() + 128, page.end());
        return b;
    };
    Bytes dcx = fx::dcx({page, page});
    auto dir_entry = [&](uint32_t first) {
        Bytes b = dcx;
        // Entry 0 sits at byte 4, behind the identifying bytes; the pages themselves do not move.
        fx::put32(b, 4, first);
        return b;
    };

    // A directory that runs on to the file's end, no entry 0: its first page
    // lies inside it, a header with no 4 bytes of 0 where entries fall.
    fx::Header dense = good;
    // Moving the page by one keeps it 10 by 5 but leaves no zero bounds. With Xmin and Ymin both
    // 0, their four bytes would fall on a directory entry and read as the 0 that ends the list.
    dense.xmin = dense.ymin = 1;
    dense.xmax = 10;
    dense.ymax = 5;
    dense.colormap.fill(0x55);
    // Entry 0 is 8, the offset right behind itself, so the page header doubles as the following
    // directory entries.
    Bytes endless = {0xB1, 0x68, 0xDE, 0x3A, 8, 0, 0, 0};
    Bytes dense_header = dense.bytes();
    // The fields that matter lie before byte 70 and are kept; the tail is filled so that no entry
    // there reads as 0. The file is 8 + 128 = 136 bytes, which makes (136 - 4) / 4 = 33 entries
    // and no end mark.
    std::fill(dense_header.begin() + 70, dense_header.end(), 0x33);
    endless.insert(endless.end(), dense_header.begin(), dense_header.end());

    struct Case {
        const char *name;
        Bytes bytes;
        HRESULT hr;
        // Counts reads from 0, and -1 lets all of them succeed.
        int fail_read = -1;
        HRESULT seek_hr = S_OK;
    };
    // Some sizes are chosen to the byte. The page past the end starts 100 bytes before it, so its
    // 128-byte header lacks 28. Offset 0x7FFFFF90 plus 128 is 0x80000010, over the largest signed
    // 32-bit value. Xmin 10 against Xmax 9 gives a width of 0. Twelve bytes of directory hold two
    // entries and no end mark.
    const Case cases[] = {
        {"an empty stream", {}, WINCODEC_ERR_BADHEADER},
        {"3 bytes", Bytes(page.begin(), page.begin() + 3), WINCODEC_ERR_BADHEADER},
        {"a header cut at 127 bytes", Bytes(page.begin(), page.begin() + 127), WINCODEC_ERR_BADHEADER},
        {"Manufacturer 0", with([](Bytes &b) { b[0] = 0; }), WINCODEC_ERR_BADHEADER},
        {"Version 1", header([](fx::Header &h) { h.version = 1; }), WINCODEC_ERR_UNSUPPORTEDVERSION},
        {"Version 6", header([](fx::Header &h) { h.version = 6; }), WINCODEC_ERR_UNSUPPORTEDVERSION},
        {"Encoding 2", header([](fx::Header &h) { h.encoding = 2; }), WINCODEC_ERR_BADHEADER},
        {"BytesPerLine 0x8000, read as negative", with([](Bytes &b) { fx::put16(b, 66, 0x8000); }),
         WINCODEC_ERR_BADHEADER},
        {"BytesPerLine 0", header([](fx::Header &h) { h.bytesPerLine = 0; }), WINCODEC_ERR_BADHEADER},
        {"NPlanes 0", header([](fx::Header &h) { h.nplanes = 0; }), WINCODEC_ERR_BADHEADER},
        {"BitsPerPixel 0", header([](fx::Header &h) { h.bitsPerPixel = 0; }), WINCODEC_ERR_BADHEADER},
        {"Xmax before Xmin", header([](fx::Header &h) { h.xmin = 10; }), WINCODEC_ERR_BADHEADER},
        {"Ymax 0x8000, read as negative", with([](Bytes &b) { fx::put16(b, 10, 0x8000); }),
         WINCODEC_ERR_BADHEADER},
        {"3 planes of 16 bits, rows the reader refuses",
         header([](fx::Header &h) { h.nplanes = 3; h.bitsPerPixel = 16; }), WINCODEC_ERR_BADHEADER},
        {"a DCX directory cut short", Bytes(dcx.begin(), dcx.begin() + 12), WINCODEC_ERR_BADHEADER},
        {"a DCX directory that the file ends", endless, WINCODEC_ERR_BADHEADER},
        {"a DCX directory of no page", dir_entry(0), WINCODEC_ERR_BADHEADER},
        {"a DCX page past the end", dir_entry(static_cast<uint32_t>(dcx.size()) - 100), WINCODEC_ERR_BADHEADER},
        {"a DCX page beyond every 32-bit position", dir_entry(0x7FFFFF90u), WINCODEC_ERR_BADHEADER},
        {"a DCX page of Manufacturer 0", with([&](Bytes &b) { b = dcx; b[4100] = 0; }), WINCODEC_ERR_BADHEADER},
        {"a stream whose first read fails", page, STG_E_READFAULT, 0},
        {"a stream whose header read fails", page, STG_E_READFAULT, 1},
        {"a DCX stream whose page read fails", dcx, STG_E_READFAULT, 2},
        {"a stream that cannot seek", page, STG_E_SEEKERROR, -1, STG_E_SEEKERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The DCX cases use the .pcx class too, so the kind of file has to be told from its bytes,
        // not from the extension it was created for.
        com_ptr<IInitializeWithStream> init = create_handler(L".pcx");
        ASSERT_TRUE(init);
        com_ptr<OffsetStream> s = offset_stream(c.bytes);
        if (c.fail_read >= 0)
            s->fail_read_number(c.fail_read, STG_E_READFAULT);
        if (FAILED(c.seek_hr))
            s->fail_seeks(c.seek_hr);
        // A failing stream's own code must come through unchanged: a read fault is not to be
        // reported as a bad header.
        EXPECT_EQ(init->Initialize(s.get(), STGM_READ), c.hr);
        com_ptr<IPropertyStore> store = store_of(init.get());
        // A value that no result would give, so the check for 0 below proves that GetCount writes
        // its output even when it fails.
        DWORD n = 99;
        EXPECT_EQ(store->GetCount(&n), E_UNEXPECTED);
        EXPECT_EQ(n, 0u);
        PROPVARIANT pv;
        EXPECT_EQ(store->GetValue(kDimensions, &pv), E_UNEXPECTED);
        // pv was left uninitialized, so VT_EMPTY can only be relied on if the failing GetValue
        // sets it. Callers may then clear it without harm.
        EXPECT_EQ(pv.vt, VT_EMPTY);
        EXPECT_EQ(s.reset(), 0u);
    }
}

// The interfaces' rules: one Initialize in a handler's life, null
// arguments, an index past the last, a key it does not hold, writing.
TEST(PropertyHandler, InterfaceRules)
{
    Bytes bw1;
    for (const NamedFile &f : public_files())
        if (f.name == "bw1.pcx")
            bw1 = f.bytes;
    ASSERT_FALSE(bw1.empty());

    // The baseline for the count: if an earlier test had left an object alive, the S_FALSE below
    // would say nothing about this handler.
    ASSERT_EQ(can_unload(), S_OK);
    com_ptr<IInitializeWithStream> init = create_handler(L".pcx");
    ASSERT_TRUE(init);
    EXPECT_EQ(can_unload(), S_FALSE) << "a live handler is not counted";
    com_ptr<IPropertyStore> store = store_of(init.get());
    com_ptr<IPropertyStoreCapabilities> caps;
    ASSERT_EQ(init->QueryInterface(IID_IPropertyStoreCapabilities, caps.put_void()), S_OK);
    com_ptr<IUnknown> u1, u2;
    // COM requires that a query for IUnknown give the same pointer whichever interface of an
    // object it starts from.
    ASSERT_EQ(store->QueryInterface(IID_IUnknown, u1.put_void()), S_OK);
    ASSERT_EQ(caps->QueryInterface(IID_IUnknown, u2.put_void()), S_OK);
    EXPECT_EQ(u1.get(), u2.get()) << "one identity";
    com_ptr<IUnknown> none;
    EXPECT_EQ(init->QueryInterface(IID_IWICBitmapDecoder, none.put_void()), E_NOINTERFACE);
    EXPECT_EQ(none.get(), nullptr);

    // Before Initialize.
    DWORD n = 99;
    EXPECT_EQ(store->GetCount(&n), E_UNEXPECTED);
    EXPECT_EQ(n, 0u);
    PROPERTYKEY k{};
    EXPECT_EQ(store->GetAt(0, &k), E_UNEXPECTED);

    // A null stream does not use up the one Initialize.
    EXPECT_EQ(init->Initialize(nullptr, STGM_READ), E_INVALIDARG);
    com_ptr<OffsetStream> s = offset_stream(bw1);
    ASSERT_EQ(init->Initialize(s.get(), STGM_READ), S_OK);
    com_ptr<OffsetStream> again = offset_stream(bw1);
    EXPECT_EQ(init->Initialize(again.get(), STGM_READ), kAlreadyInitialized);
    // The second call must be turned down before it touches the new stream.
    EXPECT_TRUE(again->reads().empty());
    EXPECT_EQ(again.reset(), 0u);
    EXPECT_EQ(s.reset(), 0u);

    EXPECT_EQ(store->GetCount(nullptr), E_INVALIDARG);
    EXPECT_EQ(store->GetAt(0, nullptr), E_INVALIDARG);
    EXPECT_EQ(store->GetValue(kDimensions, nullptr), E_INVALIDARG);
    ASSERT_EQ(store->GetCount(&n), S_OK);
    EXPECT_EQ(n, 7u);
    std::memset(&k, 0xFF, sizeof k);
    // Seven properties have the indexes 0 to 6, so n is the first one out of range.
    EXPECT_EQ(store->GetAt(n, &k), E_INVALIDARG);
    EXPECT_TRUE(k.fmtid == GUID_NULL && k.pid == 0) << "the key past the last is not cleared";
    PROPVARIANT pv;
    std::memset(&pv, 0xAB, sizeof pv);
    // Asking for a key the store lacks is no error: the answer is S_OK with an empty value.
    EXPECT_EQ(store->GetValue(kTitle, &pv), S_OK);
    EXPECT_EQ(pv.vt, VT_EMPTY);

    PROPVARIANT v{};
    v.vt = VT_LPWSTR;
    // This points at a string literal, so v must not go to PropVariantClear, which would try to
    // free it.
    v.pwszVal = const_cast<LPWSTR>(L"1 x 1");
    EXPECT_EQ(store->SetValue(kDimensions, v), STG_E_ACCESSDENIED);
    EXPECT_EQ(store->Commit(), STG_E_ACCESSDENIED);
    EXPECT_EQ(caps->IsPropertyWritable(kDimensions), S_FALSE);
    EXPECT_EQ(caps->IsPropertyWritable(kTitle), S_FALSE);
    // Read again after the refused SetValue, to see that the stored text is still the file's own.
    ASSERT_EQ(store->GetValue(kDimensions, &pv), S_OK);
    ASSERT_EQ(pv.vt, VT_LPWSTR);
    EXPECT_EQ(std::wstring(pv.pwszVal), L"203 x 77");
    PropVariantClear(&pv);

    // A handler whose Initialize failed is not initialized again.
    com_ptr<IInitializeWithStream> failed = create_handler(L".pcx");
    ASSERT_TRUE(failed);
    // 100 bytes are fewer than the 128 of a header.
    com_ptr<OffsetStream> bad = offset_stream(Bytes(bw1.begin(), bw1.begin() + 100));
    EXPECT_EQ(failed->Initialize(bad.get(), STGM_READ), WINCODEC_ERR_BADHEADER);
    com_ptr<OffsetStream> good = offset_stream(bw1);
    // Unlike a null stream, a stream that fails to parse uses up the one Initialize, even if a
    // sound stream follows.
    EXPECT_EQ(failed->Initialize(good.get(), STGM_READ), kAlreadyInitialized);
    EXPECT_EQ(store_of(failed.get())->GetCount(&n), E_UNEXPECTED);

    // Every other interface pointer has to go first, since init.reset() returns 0 only when it
    // drops the object's last reference.
    u1.reset();
    u2.reset();
    caps.reset();
    store.reset();
    EXPECT_EQ(init.reset(), 0u);
    EXPECT_EQ(failed.reset(), 0u);
    // With both handlers gone the count is back at its baseline, so the DLL may be unloaded again.
    EXPECT_EQ(can_unload(), S_OK);
}

// ThreadingModel Both: one store read from several threads at once, and
// handlers made and initialized on each thread, each of its own file.
TEST(PropertyHandler, ThreadsShareAStoreAndMakeTheirOwn)
{
    struct Known {
        const char *name;
        const wchar_t *dimensions;
        ULONG bits;
        Bytes bytes;
    };
    // pages.dcx must stay first: the shared store is made from known[0], and the threads compare
    // it with a literal "48 x 32".
    Known known[] = {{"pages.dcx", L"48 x 32", 24, {}},
                     {"bw1.pcx", L"203 x 77", 1, {}},
                     {"ega16.pcx", L"101 x 60", 4, {}},
                     {"pal256.pcx", L"150 x 90", 8, {}}};
    for (const NamedFile &f : public_files())
        for (Known &k : known)
            if (f.name == k.name)
                k.bytes = f.bytes;
    for (const Known &k : known)
        ASSERT_FALSE(k.bytes.empty()) << k.name;
    com_ptr<IInitializeWithStream> init = create_handler(L".dcx");
    ASSERT_TRUE(init);
    // The temporary stream is released at the end of this statement, so the shared store must
    // answer from what it kept, not from the stream.
    ASSERT_EQ(init->Initialize(offset_stream(known[0].bytes).get(), STGM_READ), S_OK);
    com_ptr<IPropertyStore> shared = store_of(init.get());
    const CLSID clsid = handler_class(L".pcx");

    // The threads count their failures here, and the test makes one check after joining them. An
    // ASSERT inside a thread would return from its lambda only, not from the test.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads run; the rest goes by
    // reference and outlives them thanks to the join. With t % 4, each file is used by two of the
    // eight threads, for instance bw1.pcx by 1 and 5.
    for (int t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            // COM has to be initialized on each thread that uses it. In the multithreaded
            // apartment a class registered as Both is created and called directly, without a
            // proxy, so the calls truly overlap.
            CoInitializeEx(nullptr, COINIT_MULTITHREADED);
            const Known &k = known[t % 4];
            for (int i = 0; i < 50; i++) {
                PROPVARIANT pv;
                if (shared->GetValue(kDimensions, &pv) != S_OK || pv.vt != VT_LPWSTR ||
                    std::wstring(pv.pwszVal) != L"48 x 32")
                    wrong++;
                // The string returned belongs to the caller, so each round frees its own and the
                // shared store must stay intact.
                PropVariantClear(&pv);
                com_ptr<IInitializeWithStream> own;
                if (CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IInitializeWithStream,
                                     own.put_void()) != S_OK) {
                    wrong++;
                    continue;
                }
                com_ptr<OffsetStream> stream = offset_stream(k.bytes);
                com_ptr<IPropertyStore> store;
                if (own->Initialize(stream.get(), STGM_READ) != S_OK ||
                    own->QueryInterface(IID_IPropertyStore, store.put_void()) != S_OK)
                    wrong++;
                if (store) {
                    if (store->GetValue(kDimensions, &pv) != S_OK || pv.vt != VT_LPWSTR ||
                        std::wstring(pv.pwszVal) != k.dimensions)
                        wrong++;
                    PropVariantClear(&pv);
                    if (store->GetValue(kBitDepth, &pv) != S_OK || pv.vt != VT_UI4 || pv.ulVal != k.bits)
                        wrong++;
                    // Releases the second reference on the handler, so that own.reset() below
                    // drops the last one and returns 0.
                    store.reset();
                }
                if (own.reset() != 0 || stream.reset() != 0)
                    wrong++;
            }
            // By now the loop's own pointers are out of scope, so this thread holds no COM
            // reference when its apartment use ends.
            CoUninitialize();
        });
    // Joining comes before the count is read and before the locals the threads refer to are
    // destroyed.
    for (std::thread &t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
