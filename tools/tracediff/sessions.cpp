#include "sessions.h"

#include "win32_standin.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// The reader's error slot: the index it took from TlsAlloc, seen through
// the linker's --wrap, so that no name inside the reader is needed.
extern "C" DWORD WINAPI __real_TlsAlloc(void);
namespace {
DWORD g_errorSlot = TLS_OUT_OF_INDEXES;
}
extern "C" DWORD WINAPI __wrap_TlsAlloc(void)
{
    DWORD index = __real_TlsAlloc();
    if (g_errorSlot == TLS_OUT_OF_INDEXES)
        g_errorSlot = index;
    return index;
}

namespace tracediff {

namespace {

constexpr HostToken kContext = 0xC0DE1234, kParam = 0x5EED5678;
constexpr uint8_t kFill = 0xEE;           // row buffers before a read
constexpr size_t kGuard = 16;             // bytes on either side of a row buffer
constexpr size_t kMaxBand = 4u << 20;     // bytes of one band at most
constexpr DWORD kMaxPages = 1024;         // pages visited by the full session

// The thread's error code and message, the plug-in's blocks and the image's locks.
std::string state(HGLOBAL h, unsigned blocks0)
{
    char msg[256];
    std::memset(msg, 'x', sizeof msg);
    DWORD r = ZOVAerror_string(msg, sizeof msg);
    msg[sizeof msg - 1] = '\0';
    unsigned long code = g_errorSlot == TLS_OUT_OF_INDEXES
                             ? 0
                             : static_cast<unsigned long>(reinterpret_cast<uintptr_t>(TlsGetValue(g_errorSlot)));
    char image[48] = "";
    if (h) {
        UINT flags = GlobalFlags(h);
        if (flags == GMEM_INVALID_HANDLE)
            std::snprintf(image, sizeof image, ", image freed");
        else
            std::snprintf(image, sizeof image, ", image locks %u", flags & GMEM_LOCKCOUNT);
    }
    char buf[512];
    std::snprintf(buf, sizeof buf, "err %lu \"%s\"%s, blocks %d (locked %u)%s", code, msg,
                  r == 1 ? "" : " (error_string did not return 1)",
                  static_cast<int>(standin_live_blocks()) - static_cast<int>(blocks0), standin_locked_blocks(), image);
    return buf;
}

struct Page {
    bool dib = false;
    long width = 0, height = 0;
    unsigned bits = 0;
    DWORD pages = 0;
    unsigned long stride() const
    {
        return width > 0 && bits > 0 ? static_cast<unsigned long>((width * static_cast<long long>(bits) + 31) / 32 * 4)
                                     : 64;
    }
};

// What a session does around the image bytes.
struct Plan {
    const char *name = "";
    char kind = 'b';           // f full, w window, o odd arguments, b brief
    unsigned base = 0;         // junk bytes before the image: lBase
    uint8_t fill = 0;
    int size_mode = 0;         // lSize: 0 none, 1 exact, 2 1000 too long, 3 half
    HostFaults faults;
    unsigned alloc_fail = 0, lock_fail = 0;
    DWORD max_block = 0;       // larger allocations fail
    DWORD x_offset = 0;
    long stride_delta = 0;
    unsigned band = 16;        // rows per ZOVAread_rows call
    int progress = 1;          // 0 no PROGRESSINFO, 1 with a routine, 2 without one
};

class Session {
public:
    Session(Trace &t, const Plan &plan, const std::vector<uint8_t> &image)
        : t_(t), plan_(plan), host_(t, with_base(image, plan), plan.faults), blocks0_(standin_live_blocks())
    {
        set_progress_trace(&t, &host_);
    }
    ~Session() { set_progress_trace(nullptr, nullptr); }

    void run();

private:
    static std::vector<uint8_t> with_base(const std::vector<uint8_t> &image, const Plan &plan)
    {
        std::vector<uint8_t> v(plan.base, plan.fill);
        v.insert(v.end(), image.begin(), image.end());
        return v;
    }

    void begin(const char *what) { t_.line("> %s", what); }
    DWORD end(DWORD rc)
    {
        host_.flush();
        t_.line("< %lu, %s", static_cast<unsigned long>(rc), state(h_, blocks0_).c_str());
        return rc;
    }

    bool init();
    DWORD build_dib();
    void get_page();
    DWORD set_page(DWORD p);
    DWORD set_row(DWORD row);
    DWORD read_band(DWORD rows, unsigned long stride, DWORD x, PROGRESSINFO *pi);
    DWORD read_pass();
    PROGRESSINFO new_progress(unsigned long bytes) const;
    unsigned long stride() const
    {
        long s = static_cast<long>(page_.stride()) + plan_.stride_delta;
        return s > 0 ? static_cast<unsigned long>(s) : 1;
    }
    DWORD band_rows(unsigned long stride) const
    {
        unsigned long most = std::max(1ul, static_cast<unsigned long>(kMaxBand / std::max(1ul, stride)));
        return static_cast<DWORD>(std::min<unsigned long>(plan_.band, most));
    }
    void close_keep();
    void open();
    void close_image();

    void script_full();
    void script_window();
    void script_odd();
    void script_brief();

    Trace &t_;
    Plan plan_;
    TraceHost host_;
    unsigned blocks0_;
    HGLOBAL h_ = nullptr;
    Page page_;
};

bool Session::init()
{
    LONG lSize = 0;
    long size = static_cast<long>(host_.size() - plan_.base);
    switch (plan_.size_mode) {
    case 1: lSize = size; break;
    case 2: lSize = size + 1000; break;
    case 3: lSize = size / 2; break;
    default: break;
    }
    BYTE first[128] = {};
    std::memcpy(first, host_.bytes() + plan_.base, std::min<size_t>(sizeof first, static_cast<size_t>(size)));
    t_.line("= ZOVAverify_img = %lu", static_cast<unsigned long>(ZOVAverify_img(first, 0, 0)));

    if (plan_.max_block)
        standin_fail_alloc_above(plan_.max_block);
    if (plan_.alloc_fail)
        standin_fail_alloc_nth(plan_.alloc_fail);
    if (plan_.lock_fail)
        standin_fail_lock_nth(plan_.lock_fail);

    char what[128];
    std::snprintf(what, sizeof what, "ZOVAinit_image(file0, base %u, size %ld)", plan_.base, static_cast<long>(lSize));
    begin(what);
    HGLOBAL h = reinterpret_cast<HGLOBAL>(uintptr_t{0xA5A5A5A5});
    DWORD rc = ZOVAinit_image(TraceHost::kInitHandle, &h, TraceHost::kInitHandle, static_cast<LONG>(plan_.base),
                              lSize, TraceHost::procs());
    bool written = h != reinterpret_cast<HGLOBAL>(uintptr_t{0xA5A5A5A5});
    if (!written || GlobalFlags(h) == GMEM_INVALID_HANDLE) {
        t_.line("  handle %s", !written ? "not written" : h ? "not a block" : "0");
        h_ = nullptr;
    } else {
        h_ = h;
    }
    end(rc);
    return h_ != nullptr;
}

DWORD Session::build_dib()
{
    IMAGEDESC desc;
    std::memset(&desc, 0xA5, sizeof desc);
    desc.lpbi = nullptr;
    begin("ZOVAbuildDIBhead");
    DWORD rc = ZOVAbuildDIBhead(h_, &desc);
    bool kept = desc.dwHost0 == 0xA5A5A5A5u &&
                std::all_of(std::begin(desc.abHost), std::end(desc.abHost), [](BYTE b) { return b == 0xA5; });
    t_.line("  desc width %ld height %ld pages %lu cleared %lu, host fields %s", static_cast<long>(desc.lWidth),
            static_cast<long>(desc.lHeight), static_cast<unsigned long>(desc.nPages),
            static_cast<unsigned long>(desc.dwCleared), kept ? "kept" : "written");
    page_.dib = false;
    if (desc.lpbi) {
        HGLOBAL hb = GlobalHandle(desc.lpbi);
        DWORD cb = GlobalSize(hb);
        t_.line("  DIB block %lu bytes, flags 0x%x, allocated 0x%lx", static_cast<unsigned long>(cb), GlobalFlags(hb),
                standin_alloc_flags(hb));
        if (hb && cb >= sizeof(BITMAPINFOHEADER)) {
            const BITMAPINFOHEADER &bi = desc.lpbi->bmiHeader;
            t_.line("  header %lu, %ld x %ld, planes %u, bits %u, compression %lu, image %lu, %ld x %ld per metre,"
                    " colours %lu, important %lu",
                    static_cast<unsigned long>(bi.biSize), static_cast<long>(bi.biWidth),
                    static_cast<long>(bi.biHeight), bi.biPlanes, bi.biBitCount,
                    static_cast<unsigned long>(bi.biCompression), static_cast<unsigned long>(bi.biSizeImage),
                    static_cast<long>(bi.biXPelsPerMeter), static_cast<long>(bi.biYPelsPerMeter),
                    static_cast<unsigned long>(bi.biClrUsed), static_cast<unsigned long>(bi.biClrImportant));
            unsigned long n = bi.biClrUsed ? bi.biClrUsed : bi.biBitCount <= 8 ? 1ul << bi.biBitCount : 0;
            n = std::min<unsigned long>(n, (cb - sizeof(BITMAPINFOHEADER)) / sizeof(RGBQUAD));
            const BYTE *q = reinterpret_cast<const BYTE *>(desc.lpbi->bmiColors);
            for (unsigned long i = 0; i < n; i += 16) {
                std::string row;
                for (unsigned long j = i; j < std::min(n, i + 16); j++) {
                    char c[12];
                    std::snprintf(c, sizeof c, " %02x%02x%02x%02x", q[4 * j], q[4 * j + 1], q[4 * j + 2], q[4 * j + 3]);
                    row += c;
                }
                t_.line("  colours %lu:%s", i, row.c_str());
            }
            t_.line("  block digest %016llx",
                    static_cast<unsigned long long>(digest(reinterpret_cast<const uint8_t *>(desc.lpbi), cb)));
            page_.dib = true;
            page_.width = bi.biWidth;
            page_.height = bi.biHeight;
            page_.bits = bi.biBitCount;
        }
        // The host's now: unlocked and freed at once.
        BOOL still = GlobalUnlock(hb);
        HGLOBAL left = GlobalFree(hb);
        t_.line("  host frees the DIB block: %s, %s", still ? "still locked" : "unlocked", left ? "not freed" : "freed");
    }
    if (rc == RC_OK)
        page_.pages = desc.nPages;
    end(rc);
    return rc;
}

void Session::get_page()
{
    DWORD p = 0xA5A5A5A5;
    begin("ZOVAget_page");
    DWORD rc = ZOVAget_page(h_, &p);
    t_.line("  page %lu", static_cast<unsigned long>(p));
    end(rc);
}

DWORD Session::set_page(DWORD p)
{
    char what[64];
    std::snprintf(what, sizeof what, "ZOVAset_page(%lu)", static_cast<unsigned long>(p));
    begin(what);
    return end(ZOVAset_page(h_, p));
}

DWORD Session::set_row(DWORD row)
{
    char what[64];
    std::snprintf(what, sizeof what, "ZOVAset_row(%lu)", static_cast<unsigned long>(row));
    begin(what);
    return end(ZOVAset_row(h_, row));
}

PROGRESSINFO Session::new_progress(unsigned long bytes) const
{
    PROGRESSINFO pi{};
    pi.lpfnProgress = plan_.progress == 1 ? &trace_progress : nullptr;
    pi.dwTotal = static_cast<DWORD>(std::max(1ul, bytes));
    pi.dwStep = std::max<DWORD>(1, pi.dwTotal / 7);
    pi.lParam = kParam;
    pi.dwContext = kContext;
    return pi;
}

// One ZOVAread_rows call into a guarded buffer, and a digest of each slot.
DWORD Session::read_band(DWORD rows, unsigned long stride, DWORD x, PROGRESSINFO *pi)
{
    // A stride the reader must refuse gets a small buffer: nothing may be written.
    unsigned long long want = static_cast<unsigned long long>(rows) * stride;
    size_t cb = want > kMaxBand ? 64 : static_cast<size_t>(want);
    std::vector<uint8_t> buf(cb + 2 * kGuard, kFill);
    char what[160];
    std::snprintf(what, sizeof what, "ZOVAread_rows(%lu rows, stride %lu, offset %lu, %s)",
                  static_cast<unsigned long>(rows), stride, static_cast<unsigned long>(x),
                  pi ? (pi->lpfnProgress ? "progress" : "progress without routine") : "no progress");
    begin(what);
    DWORD rc = ZOVAread_rows(h_, buf.data() + kGuard, rows, static_cast<DWORD>(stride), x, pi);
    host_.flush();
    if (want <= kMaxBand && stride > 0) {
        for (DWORD i = 0; i < rows; i += 8) {
            std::string line;
            for (DWORD j = i; j < std::min(rows, i + 8); j++) {
                char c[20];
                std::snprintf(c, sizeof c, " %016llx",
                              static_cast<unsigned long long>(digest(buf.data() + kGuard + j * stride, stride)));
                line += c;
            }
            t_.line("  rows %lu:%s", static_cast<unsigned long>(i), line.c_str());
        }
    } else {
        t_.line("  buffer digest %016llx", static_cast<unsigned long long>(digest(buf.data() + kGuard, cb)));
    }
    bool guards = std::all_of(buf.begin(), buf.begin() + kGuard, [](uint8_t b) { return b == kFill; }) &&
                  std::all_of(buf.end() - kGuard, buf.end(), [](uint8_t b) { return b == kFill; });
    if (!guards)
        t_.line("  written outside the buffer");
    if (pi)
        t_.line("  progress step %lu total %lu done %lu pending %lu", static_cast<unsigned long>(pi->dwStep),
                static_cast<unsigned long>(pi->dwTotal), static_cast<unsigned long>(pi->dwDone),
                static_cast<unsigned long>(pi->dwPending));
    return end(rc);
}

// The page's rows from where the reader stands, in bands, until the first failure.
DWORD Session::read_pass()
{
    unsigned long s = stride();
    long height = page_.dib ? std::max(0L, page_.height) : 4;
    DWORD band = band_rows(s);
    PROGRESSINFO pi = new_progress(s * static_cast<unsigned long>(height));
    DWORD rc = RC_OK;
    for (long done = 0; done < height && rc == RC_OK; done += band) {
        DWORD n = static_cast<DWORD>(std::min<long>(band, height - done));
        rc = read_band(n, s, plan_.x_offset, plan_.progress ? &pi : nullptr);
    }
    return rc;
}

void Session::close_keep()
{
    begin("ZOVAclose_keep");
    end(ZOVAclose_keep(h_));
}

void Session::open()
{
    begin("ZOVAopen");
    end(ZOVAopen(h_, 0));
}

void Session::close_image()
{
    begin("ZOVAclose_image");
    end(ZOVAclose_image(h_));
}

// A host that reads everything: every page, back and forth, given back and reopened.
void Session::script_full()
{
    begin("ZOVAimg_name");
    end(ZOVAimg_name(h_, 0));
    build_dib();
    get_page();
    DWORD pages = std::min(page_.pages, kMaxPages);
    if (page_.pages > kMaxPages)
        t_.line("  visiting %lu of %lu pages", static_cast<unsigned long>(kMaxPages),
                static_cast<unsigned long>(page_.pages));
    for (DWORD p = 0; p < std::max<DWORD>(pages, 1); p++) {
        if (p > 0) {
            set_page(p);
            build_dib();
            get_page();
        }
        read_pass();
        if (p < 2) {
            unsigned long s = stride();
            DWORD h = static_cast<DWORD>(std::max(0L, page_.height));
            PROGRESSINFO pi = new_progress(s * 3);
            for (DWORD row : {DWORD{0}, h / 2, h > 0 ? h - 1 : 0}) {
                set_row(row);
                read_band(std::min<DWORD>(3, band_rows(s)), s, 0, &pi);
            }
            set_row(h);
            read_band(1, s, 0, nullptr);
            set_row(h + 1);
            set_row(0xFFFFFFFFu);
            read_band(1, s, 0, nullptr);
        }
    }
    set_page(page_.pages);
    set_page(0xFFFFFFFFu);
    get_page();
    if (page_.pages > 1) {
        set_page(0);
        build_dib();
        read_band(band_rows(stride()), stride(), 0, nullptr);
    }
    close_keep();
    read_band(1, stride(), 0, nullptr);
    set_page(0);
    close_keep();
    open();
    get_page();
    build_dib();
    read_pass();
    if (page_.pages > 1) {
        set_page(page_.pages - 1);
        build_dib();
        read_band(band_rows(stride()), stride(), 0, nullptr);
    }
    open();
    close_image();
    // The handle once closed.
    set_page(0);
    read_band(1, stride(), 0, nullptr);
    close_image();
}

// A host that opens the image inside a larger file: the first and last pages.
void Session::script_window()
{
    build_dib();
    read_pass();
    if (page_.pages > 1) {
        set_page(page_.pages - 1);
        build_dib();
        read_pass();
    }
    close_image();
}

// Requests at the edges of the arguments.
void Session::script_odd()
{
    build_dib();
    unsigned long s = page_.stride();
    read_band(0, s, 0, nullptr);
    read_band(1, 0x80000000ul, 0, nullptr);
    read_band(1, 0xFFFFFFFFul, 0, nullptr);
    set_row(0);
    read_band(2, s > 3 ? s - 3 : 1, 0, nullptr);
    for (DWORD x : {DWORD{1}, DWORD{7}, DWORD{0x7FFFFFFF}, DWORD{0x80000001u}, DWORD{0xFFFFFFFFu}}) {
        set_row(0);
        read_band(2, s, x, nullptr);
    }
    set_row(0);
    read_band(2, 1, 0, nullptr);
    read_band(2, s + 1000, 0, nullptr);
    close_image();
}

// A host that meets a failure: a little of everything, each step whatever the last gave.
void Session::script_brief()
{
    build_dib();
    PROGRESSINFO pi = new_progress(stride() * 2 * band_rows(stride()));
    read_band(band_rows(stride()), stride(), 0, &pi);
    read_band(band_rows(stride()), stride(), 0, &pi);
    if (page_.pages > 1) {
        set_page(1);
        build_dib();
        read_band(band_rows(stride()), stride(), 0, nullptr);
    }
    set_row(0);
    read_band(band_rows(stride()), stride(), 0, nullptr);
    close_keep();
    open();
    read_band(band_rows(stride()), stride(), 0, nullptr);
    close_image();
}

void Session::run()
{
    t_.line("== session %s", plan_.name);
    // Each session starts as a fresh thread would, so a difference stays in its session.
    if (g_errorSlot != TLS_OUT_OF_INDEXES)
        TlsSetValue(g_errorSlot, nullptr);
    if (init()) {
        switch (plan_.kind) {
        case 'f': script_full(); break;
        case 'w': script_window(); break;
        case 'o': script_odd(); break;
        default: script_brief(); break;
        }
    }
    standin_reset_faults();
    host_.flush();
    t_.line("== end: %d blocks left, %u locked", static_cast<int>(standin_live_blocks()) - static_cast<int>(blocks0_),
            standin_locked_blocks());
}

Plan named(const char *name)
{
    Plan p;
    p.name = name;
    return p;
}

std::vector<Plan> plans()
{
    std::vector<Plan> v;
    Plan p = named("host");
    p.kind = 'f';
    v.push_back(p);

    p = named("window");
    p.kind = 'w', p.base = 7, p.fill = 0xC0, p.size_mode = 1, p.x_offset = 3, p.stride_delta = 8, p.band = 5,
    p.progress = 0;
    v.push_back(p);
    p = named("window past the end");
    p.kind = 'w', p.base = 3, p.fill = 0x0A, p.size_mode = 2, p.band = 3, p.progress = 2;
    v.push_back(p);
    p = named("window of half the file");
    p.kind = 'w', p.size_mode = 3, p.stride_delta = -1;
    v.push_back(p);
    p = named("odd arguments");
    p.kind = 'o';
    v.push_back(p);

    static const char *const kShortReads[] = {"short read 0", "short read 1", "short read 2", "short read 3",
                                              "short read 4"};
    for (int i = 0; i < 5; i++) {
        p = named(kShortReads[i]);
        p.faults.short_read = i;
        p.faults.read_cap = i == 1 ? 100 : 0;
        v.push_back(p);
    }
    static const char *const kSeeks[] = {"failing seek 0", "failing seek 1", "failing seek 2",
                                         "failing seek 3", "failing seek 4", "failing seek 5"};
    for (int i = 0; i < 6; i++) {
        p = named(kSeeks[i]);
        p.faults.failing_seek = i;
        v.push_back(p);
    }
    p = named("every seek fails");
    p.base = 20;
    p.faults.all_seeks_fail = true;
    v.push_back(p);
    static const char *const kLimits[] = {"bytes end after 0", "bytes end after 1", "bytes end after 9",
                                          "bytes end after 200"};
    const long limits[] = {0, 1, 9, 200};
    for (int i = 0; i < 4; i++) {
        p = named(kLimits[i]);
        p.faults.getc_limit = limits[i];
        v.push_back(p);
    }
    p = named("reopen refused");
    p.faults.refused_opens = 1;
    v.push_back(p);
    static const char *const kAllocs[] = {"allocation 1 fails", "allocation 2 fails", "allocation 3 fails",
                                          "allocation 4 fails", "allocation 5 fails"};
    for (unsigned i = 0; i < 5; i++) {
        p = named(kAllocs[i]);
        p.alloc_fail = i + 1;
        v.push_back(p);
    }
    static const char *const kLocks[] = {"lock 1 fails", "lock 2 fails", "lock 3 fails", "lock 4 fails",
                                         "lock 5 fails", "lock 6 fails", "lock 7 fails", "lock 8 fails"};
    for (unsigned i = 0; i < 8; i++) {
        p = named(kLocks[i]);
        p.lock_fail = i + 1;
        v.push_back(p);
    }
    p = named("blocks above 4096 bytes fail");
    p.max_block = 4096;
    v.push_back(p);
    return v;
}

// A message buffer as the host sees it: up to the terminator, and whether there is one.
std::string shown(const char *buf, size_t cb)
{
    size_t n = strnlen(buf, cb);
    std::string s(1, '"');
    s.append(buf, n);
    s.append(n < cb ? "\"" : "\" unterminated");
    return s;
}

// The entries that take an image handle, with a handle that names none.
void bad_handle(Trace &t, const char *what, HGLOBAL h)
{
    t.line("== handle: %s", what);
    IMAGEDESC desc{};
    DWORD page = 0xA5A5A5A5;
    BYTE row[64];
    const std::pair<const char *, DWORD (*)(HGLOBAL, IMAGEDESC *, DWORD *, BYTE *)> calls[] = {
        {"ZOVAimg_name", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *) { return ZOVAimg_name(h, 0); }},
        {"ZOVAbuildDIBhead", [](HGLOBAL h, IMAGEDESC *d, DWORD *, BYTE *) { return ZOVAbuildDIBhead(h, d); }},
        {"ZOVAread_rows", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *r) { return ZOVAread_rows(h, r, 1, 64, 0, nullptr); }},
        {"ZOVAset_row", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *) { return ZOVAset_row(h, 0); }},
        {"ZOVAset_page", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *) { return ZOVAset_page(h, 0); }},
        {"ZOVAget_page", [](HGLOBAL h, IMAGEDESC *, DWORD *p, BYTE *) { return ZOVAget_page(h, p); }},
        {"ZOVAclose_keep", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *) { return ZOVAclose_keep(h); }},
        {"ZOVAopen", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *) { return ZOVAopen(h, 0); }},
        {"ZOVAclose_image", [](HGLOBAL h, IMAGEDESC *, DWORD *, BYTE *) { return ZOVAclose_image(h); }},
    };
    for (const auto &c : calls) {
        // The slot cleared first, so that each line shows what its call left.
        if (g_errorSlot != TLS_OUT_OF_INDEXES)
            TlsSetValue(g_errorSlot, nullptr);
        DWORD rc = c.second(h, &desc, &page, row);
        t.line("= %s = %lu, %s", c.first, static_cast<unsigned long>(rc), state(nullptr, 0).c_str());
    }
    t.line("  page %lu, DIB %s", static_cast<unsigned long>(page), desc.lpbi ? "given" : "none");
}

}  // namespace

void record_file(Trace &t, const std::vector<uint8_t> &bytes, void (*session_done)(Trace &))
{
    t.line("# %zu bytes, digest %016llx", bytes.size(), static_cast<unsigned long long>(digest(bytes.data(), bytes.size())));
    for (const Plan &plan : plans()) {
        {
            Session s(t, plan, bytes);
            s.run();
        }
        session_done(t);
    }
}

void record_entries(Trace &t)
{
    t.line("= ZOVAget_ver = \"%s\"", ZOVAget_ver());
    t.line("= ZOVAset_ext(0, \"pcx\") = %lu", static_cast<unsigned long>(ZOVAset_ext(0, "pcx")));
    t.line("= ZOVAescape = %lu", static_cast<unsigned long>(ZOVAescape(1, 2, 3, 4)));
    t.line("= ZOVArender = %lu", static_cast<unsigned long>(ZOVArender(1, 2, 3, 4)));
    t.line("= ZOVAprint = %lu, %s", static_cast<unsigned long>(ZOVAprint(1, 2, 3, 4)), state(nullptr, 0).c_str());
    for (DWORD cch : {DWORD{0}, DWORD{1}, DWORD{2}, DWORD{8}, DWORD{64}}) {
        char buf[64];
        std::memset(buf, 'x', sizeof buf);
        DWORD r = ZOVAerror_string(buf, cch);
        t.line("= ZOVAerror_string(%lu) = %lu, %s", static_cast<unsigned long>(cch), static_cast<unsigned long>(r),
               shown(buf, sizeof buf).c_str());
    }
    const BYTE patterns[][4] = {
        {10, 5, 1, 8}, {10, 5, 0, 8}, {10, 0, 1, 1}, {11, 5, 1, 8}, {0xB1, 0x68, 0xDE, 0x3A}, {0xB1, 0x68, 0xDE, 0x3B},
        {0, 0, 0, 0},
    };
    for (const auto &b : patterns) {
        BYTE first[128] = {};
        std::memcpy(first, b, sizeof b);
        t.line("= ZOVAverify_img(%02x %02x %02x %02x) = %lu", b[0], b[1], b[2], b[3],
               static_cast<unsigned long>(ZOVAverify_img(first, 0, 0)));
    }
    bad_handle(t, "0", nullptr);
    bad_handle(t, "never allocated", reinterpret_cast<HGLOBAL>(uintptr_t{0x12345678}));
    HGLOBAL freed = GlobalAlloc(GMEM_MOVEABLE, 128);
    GlobalFree(freed);
    bad_handle(t, "freed", freed);
}

}  // namespace tracediff
