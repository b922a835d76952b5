#include "wic_kit.h"

#include "memhost.h"
#include "plugin.h"
#include "plugin_memory.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace wic {

Com<IWICImagingFactory> factory()
{
    Com<IWICImagingFactory> f;
    CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                     reinterpret_cast<void **>(f.out()));
    return f;
}

// ---- OffsetStream --------------------------------------------------------

OffsetStream::OffsetStream(Bytes bytes, size_t base) : bytes_(std::move(bytes)), base_(base) {}

HRESULT OffsetStream::QueryInterface(REFIID riid, void **ppv)
{
    if (riid == IID_IUnknown || riid == IID_IStream || riid == IID_ISequentialStream) {
        *ppv = static_cast<IStream *>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG OffsetStream::Release()
{
    ULONG n = --refs;
    if (n == 0)
        delete this;
    return n;
}

HRESULT OffsetStream::Read(void *pv, ULONG cb, ULONG *read)
{
    ULONGLONG size = bytes_.size() - base_;
    ULONG n = pos_ >= size ? 0 : static_cast<ULONG>(std::min<ULONGLONG>(std::min(cb, most_), size - pos_));
    bool numbered = calls_++ == fail_call_;
    if (numbered || read_ + n > fail_at_) {
        if (read)
            *read = 0;
        return numbered ? fail_call_hr_ : fail_hr_;
    }
    std::memcpy(pv, bytes_.data() + base_ + pos_, n);
    if (n)
        reads_.push_back({pos_, pos_ + n});
    pos_ += n;
    read_ += n;
    if (read)
        *read = n;
    return n == cb ? S_OK : n == most_ && most_ < cb ? dribble_hr_ : S_FALSE;
}

HRESULT OffsetStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER *pos)
{
    if (FAILED(seek_hr_))
        return seek_hr_;
    LONGLONG size = static_cast<LONGLONG>(bytes_.size() - base_);
    LONGLONG from = origin == STREAM_SEEK_SET ? 0 : origin == STREAM_SEEK_CUR ? static_cast<LONGLONG>(pos_) : size;
    LONGLONG to = from + move.QuadPart;
    if (origin > STREAM_SEEK_END || to < 0)
        return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<ULONGLONG>(to);
    if (pos)
        pos->QuadPart = pos_;
    return S_OK;
}

HRESULT OffsetStream::Stat(STATSTG *st, DWORD)
{
    std::memset(st, 0, sizeof *st);
    st->type = STGTY_STREAM;
    st->cbSize.QuadPart = bytes_.size() - base_;
    return S_OK;
}

// ---- The reader's rows ---------------------------------------------------

HRESULT expected_hr(int error_code)
{
    switch (error_code) {
    case ERR_MEMORY:
        return E_OUTOFMEMORY;
    case ERR_EOF:
        return WINCODEC_ERR_BADIMAGE;
    case ERR_READ:
    case ERR_HEADER:
        return WINCODEC_ERR_BADHEADER;
    case ERR_VERSION:
        return WINCODEC_ERR_UNSUPPORTEDVERSION;
    default:
        return E_UNEXPECTED;
    }
}

int last_error_code()
{
    return pcx_error_code(last_message().c_str());
}

struct RefPage::Host {
    explicit Host(const Bytes &b) : mem(b) {}
    MemHost mem;
};

namespace {

// The page's resolution as its header states it, read from the file: 96
// where it gives none.
// Where a page's header starts in the file.
size_t page_at(const Bytes &file, UINT page)
{
    if (file.size() >= 4 && fx::hex(Bytes(file.begin(), file.begin() + 4)) == "B1 68 DE 3A") {
        size_t e = 4 + 4 * static_cast<size_t>(page);
        return e + 4 <= file.size() ? (file[e] | file[e + 1] << 8 | file[e + 2] << 16 | size_t(file[e + 3]) << 24) : 0;
    }
    return 0;
}

void header_dpi(const Bytes &file, UINT page, double &x, double &y)
{
    size_t at = page_at(file, page);
    auto s16 = [&](size_t o) { return o + 2 <= file.size() ? int16_t(file[o] | file[o + 1] << 8) : int16_t(0); };
    int hx = s16(at + 12), hy = s16(at + 14);
    x = hx > 0 ? hx : 96;
    y = hy > 0 ? hy : 96;
}


// The failure of opening a page: a line buffer the reader could not have
// because BytesPerLine reads as negative (NPlanes x BytesPerLine bytes, about
// 4 GB) is a bad header.
HRESULT open_failure(const Bytes &file, UINT page)
{
    int code = last_error_code();
    size_t at = page_at(file, page);
    if (code == ERR_MEMORY && at + 68 <= file.size() && int16_t(file[at + 66] | file[at + 67] << 8) < 0)
        return WINCODEC_ERR_BADHEADER;
    return expected_hr(code);
}

}  // namespace

RefPage::RefPage(const Bytes &file, UINT page) : host_(new Host(file))
{
    const PCXENTRIES &r = plugin();
    auto hf = host_->mem.handle();
    HGLOBAL h = nullptr;
    if (r.init_image(hf, &h, hf, 0, static_cast<LONG>(file.size()), host_->mem.procs()) != RC_OK) {
        open_hr = open_failure(file, page);
        return;
    }
    h_ = h;
    if (page != 0 && r.set_page(h_, page) != RC_OK) {
        open_hr = open_failure(file, page);
        return;
    }
    IMAGEDESC d{};
    if (r.build_dib(h_, &d) != RC_OK) {
        open_hr = expected_hr(last_error_code());
        return;
    }
    BITMAPINFOHEADER bh = d.lpbi->bmiHeader;
    pages = d.nPages;
    bits = bh.biBitCount;
    colours = bits == 1 ? 2 : bits == 4 ? 16 : bits == 8 ? 256 : 0;
    for (UINT i = 0; i < colours; i++) {
        const RGBQUAD &q = d.lpbi->bmiColors[i];
        palette[i] = 0xFF000000u | q.rgbRed << 16 | q.rgbGreen << 8 | q.rgbBlue;
    }
    HGLOBAL hb = GlobalHandle(d.lpbi);
    plugin_memory::handed_over(hb);
    GlobalUnlock(hb);
    GlobalFree(hb);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 24)
        open_hr = WINCODEC_ERR_UNSUPPORTEDPIXELFORMAT;
    else if (bh.biWidth <= 0 || bh.biHeight <= 0)
        open_hr = WINCODEC_ERR_BADHEADER;
    if (FAILED(open_hr))
        return;
    width = static_cast<UINT>(bh.biWidth);
    height = static_cast<UINT>(bh.biHeight);
    dib_stride = (width * bits + 31) / 32 * 4;
    header_dpi(file, page, dpi_x, dpi_y);
}

RefPage::~RefPage()
{
    if (h_)
        plugin().close_image(h_);
    delete host_;
}

HRESULT RefPage::rows(UINT y, UINT n, Bytes &out)
{
    if (plugin().set_row(h_, y) != RC_OK)
        return expected_hr(last_error_code());
    Bytes bottom_up(static_cast<size_t>(n) * dib_stride, 0);
    PROGRESSINFO pi{};
    if (plugin().read_rows(h_, bottom_up.data(), n, dib_stride, 0, &pi) != RC_OK)
        return expected_hr(last_error_code());
    out.resize(bottom_up.size());
    for (UINT i = 0; i < n; i++)
        std::memcpy(out.data() + static_cast<size_t>(i) * dib_stride,
                    bottom_up.data() + static_cast<size_t>(n - 1 - i) * dib_stride, dib_stride);
    return S_OK;
}

uint32_t pixel(const uint8_t *row, UINT x, UINT bits)
{
    switch (bits) {
    case 1:
        return row[x / 8] >> (7 - x % 8) & 1;
    case 4:
        return x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4;
    case 8:
        return row[x];
    default:
        return row[3 * x] | row[3 * x + 1] << 8 | row[3 * x + 2] << 16;
    }
}

std::string compare_rect(const Bytes &out, UINT stride, const WICRect &r, RefPage &ref, uint8_t canary)
{
    Bytes rows;
    HRESULT hr = ref.rows(static_cast<UINT>(r.Y), static_cast<UINT>(r.Height), rows);
    char msg[200];
    if (FAILED(hr)) {
        std::snprintf(msg, sizeof msg, "the reader failed with 0x%08lX on rows %d+%d", static_cast<unsigned long>(hr),
                      r.Y, r.Height);
        return msg;
    }
    UINT rb = row_bytes(static_cast<UINT>(r.Width), ref.bits);
    UINT slots = rb * 8 / ref.bits;
    for (UINT j = 0; j < static_cast<UINT>(r.Height); j++) {
        const uint8_t *o = out.data() + static_cast<size_t>(j) * stride;
        const uint8_t *s = rows.data() + static_cast<size_t>(j) * ref.dib_stride;
        for (UINT i = 0; i < slots; i++) {
            uint32_t want = i < static_cast<UINT>(r.Width) ? pixel(s, static_cast<UINT>(r.X) + i, ref.bits) : 0;
            uint32_t got = pixel(o, i, ref.bits);
            if (got != want) {
                std::snprintf(msg, sizeof msg, "rect %d,%d %dx%d stride %u: pixel %u of row %u is %X, not %X", r.X,
                              r.Y, r.Width, r.Height, stride, i, j, got, want);
                return msg;
            }
        }
        for (UINT k = rb; j + 1 < static_cast<UINT>(r.Height) && k < stride; k++)
            if (o[k] != canary) {
                std::snprintf(msg, sizeof msg, "rect %d,%d %dx%d stride %u: byte %u past row %u written", r.X, r.Y,
                              r.Width, r.Height, stride, k, j);
                return msg;
            }
    }
    return "";
}

HRESULT copy(IWICBitmapSource *src, const WICRect *r, UINT stride, UINT height, Bytes &out, uint8_t canary,
             size_t extra)
{
    UINT w = 0, h = 0;
    src->GetSize(&w, &h);
    WICPixelFormatGUID f{};
    src->GetPixelFormat(&f);
    UINT bits = f == GUID_WICPixelFormat1bppIndexed ? 1 : f == GUID_WICPixelFormat4bppIndexed ? 4
                : f == GUID_WICPixelFormat8bppIndexed ? 8 : f == GUID_WICPixelFormat24bppBGR ? 24 : 32;
    UINT width = r ? static_cast<UINT>(std::max(r->Width, 0)) : w;
    size_t size = height == 0 ? 0 : static_cast<size_t>(stride) * (height - 1) + row_bytes(width, bits);
    out.assign(size + extra, canary);
    return src->CopyPixels(r, stride, static_cast<UINT>(out.size()), out.data());
}

// ---- Files ---------------------------------------------------------------

Bytes read_file(const std::wstring &path)
{
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

void add_files(std::vector<NamedFile> &out, const std::filesystem::path &dir, bool images_only, bool recurse)
{
    std::vector<std::filesystem::path> found;
    auto take = [&](const std::filesystem::directory_entry &e) {
        if (!e.is_regular_file())
            return;
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
        if (!images_only || ext == ".pcx" || ext == ".dcx")
            found.push_back(e.path());
    };
    if (recurse)
        for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
            take(e);
    else
        for (const auto &e : std::filesystem::directory_iterator(dir))
            take(e);
    std::sort(found.begin(), found.end());
    for (const auto &p : found) {
        wchar_t full[MAX_PATH];
        GetFullPathNameW(p.wstring().c_str(), MAX_PATH, full, nullptr);
        out.push_back({p.filename().string(), full, read_file(full)});
    }
}

}  // namespace

std::vector<NamedFile> public_files()
{
    std::vector<NamedFile> out;
    add_files(out, PCX_SAMPLES_DIR, true, false);
    add_files(out, PCX_PUBLIC_CORPUS, true, true);
    return out;
}

std::vector<NamedFile> files_in(const char *dir)
{
    std::vector<NamedFile> out;
    add_files(out, dir, false, false);
    return out;
}

// ---- The host's frees and loads --------------------------------------------

namespace {

using FreeFn = HGLOBAL(WINAPI *)(HGLOBAL);
FreeFn g_real_free;
using LoadFn = HMODULE(WINAPI *)(LPCWSTR, HANDLE, DWORD);
LoadFn g_real_load;
using FreeLibraryFn = BOOL(WINAPI *)(HMODULE);
FreeLibraryFn g_real_free_library;
std::atomic<unsigned> g_loads{0}, g_frees{0};

HGLOBAL WINAPI host_free(HGLOBAL h)
{
    plugin_memory::handed_over(h);
    return g_real_free(h);
}

HMODULE WINAPI counted_load(LPCWSTR path, HANDLE file, DWORD flags)
{
    HMODULE m = g_real_load(path, file, flags);
    if (m)
        g_loads++;
    return m;
}

BOOL WINAPI counted_free_library(HMODULE m)
{
    g_frees++;
    return g_real_free_library(m);
}

void *kernel32_entry(const char *name)
{
    return reinterpret_cast<void *>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), name)));
}

// Points the module's imports of `real` at `hook`.
void patch_import(HMODULE m, void *real, void *hook)
{
    auto *base = reinterpret_cast<BYTE *>(m);
    auto *nt = reinterpret_cast<IMAGE_NT_HEADERS *>(base + reinterpret_cast<IMAGE_DOS_HEADER *>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY &dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + dir.VirtualAddress); d->Name; d++) {
        for (auto *t = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk); t->u1.Function; t++) {
            if (reinterpret_cast<void *>(t->u1.Function) != real)
                continue;
            DWORD old = 0;
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old);
            t->u1.Function = reinterpret_cast<decltype(t->u1.Function)>(hook);
            VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
        }
    }
}

using CreateFn = HRESULT(STDAPICALLTYPE *)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID *);
CreateFn g_real_create;
std::mutex g_created_lock;
bool g_keeping = false;
std::vector<Com<IUnknown>> g_created;

HRESULT STDAPICALLTYPE kept_create(REFCLSID clsid, LPUNKNOWN outer, DWORD context, REFIID riid, LPVOID *ppv)
{
    HRESULT hr = g_real_create(clsid, outer, context, riid, ppv);
    std::lock_guard<std::mutex> hold(g_created_lock);
    if (g_keeping && SUCCEEDED(hr) && ppv && *ppv) {
        auto *unk = static_cast<IUnknown *>(*ppv);
        unk->AddRef();
        g_created.emplace_back(unk);
    }
    return hr;
}

}  // namespace

CreatedObjects::CreatedObjects()
{
    HMODULE m = GetModuleHandleW(L"pcxwic.dll");
    if (m && !g_real_create) {
        g_real_create = reinterpret_cast<CreateFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"ole32.dll"), "CoCreateInstance")));
        patch_import(m, reinterpret_cast<void *>(g_real_create), reinterpret_cast<void *>(kept_create));
    }
    std::lock_guard<std::mutex> hold(g_created_lock);
    g_keeping = true;
}

CreatedObjects::~CreatedObjects()
{
    std::vector<Com<IUnknown>> left;
    std::lock_guard<std::mutex> hold(g_created_lock);
    g_keeping = false;
    left.swap(g_created);
}

std::vector<Com<IUnknown>> CreatedObjects::take()
{
    std::lock_guard<std::mutex> hold(g_created_lock);
    return std::exchange(g_created, {});
}

void watch_host_frees()
{
    HMODULE m = GetModuleHandleW(L"pcxwic.dll");
    if (!m || g_real_free)
        return;
    g_real_free = reinterpret_cast<FreeFn>(kernel32_entry("GlobalFree"));
    patch_import(m, reinterpret_cast<void *>(g_real_free), reinterpret_cast<void *>(host_free));
    g_real_load = reinterpret_cast<LoadFn>(kernel32_entry("LoadLibraryExW"));
    patch_import(m, reinterpret_cast<void *>(g_real_load), reinterpret_cast<void *>(counted_load));
    g_real_free_library = reinterpret_cast<FreeLibraryFn>(kernel32_entry("FreeLibrary"));
    patch_import(m, reinterpret_cast<void *>(g_real_free_library), reinterpret_cast<void *>(counted_free_library));
}

unsigned module_loads()
{
    return g_loads.load();
}

unsigned module_frees()
{
    return g_frees.load();
}

HRESULT can_unload()
{
    using Fn = HRESULT(STDAPICALLTYPE *)();
    auto f = reinterpret_cast<Fn>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleW(L"pcxwic.dll"), "DllCanUnloadNow")));
    return f ? f() : E_FAIL;
}

}  // namespace wic
