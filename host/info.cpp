// pcxconv info: what the plug-in reads of each file, up to the first failure.
#include "cli.hpp"
#include "jobs.hpp"
#include "utf8.hpp"

#include "pcx_format.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>

namespace {

struct PageReport {
    Dib dib;
    std::vector<std::string> warnings;  // and what convert would refuse
};

struct FileReport {
    std::string name;
    bool taken = false;                 // the plug-in opened it
    std::optional<Admission> admission;  // how the host handed it over
    DWORD page_count = 0;
    std::vector<PageReport> pages;
    std::optional<Failure> failure;
};

const char *table_kind(const Dib &d)
{
    DWORD n = d.colour_count();
    const RGBQUAD *c = d.colours();
    if (n == 0)
        return "none";
    if (n == 2 && c[0].rgbRed == 0 && c[0].rgbGreen == 0 && c[0].rgbBlue == 0 && c[1].rgbRed == 255 &&
        c[1].rgbGreen == 255 && c[1].rgbBlue == 255)
        return "black-and-white";
    if (n == 2)
        return "2 colours";
    if (n == 16)
        return "16 colours";
    if (n == 256)
        return "256 colours";
    return "other";
}

// Pixels per metre back to whole dots per inch, as printf's %ld takes them.
long dpi_of(LONG ppm)
{
    return pcx_dpi_of(ppm);
}

bool resolution_known(const BITMAPINFOHEADER &h)
{
    return h.biXPelsPerMeter > 0 && h.biYPelsPerMeter > 0;
}

FileReport read_file(const Plugin &pl, const Options &o, const std::string &name)
{
    FileReport r;
    r.name = name;
    Source src;
    if (auto s = src.open(name, o.window, o.max_held, first_look(pl, o.force)); !s) {
        r.failure = s.failure();
        return r;
    }
    Image im(pl, src);
    Status opened = im.open(o.force);
    r.admission = im.admission();
    if (!opened) {
        r.failure = opened.failure();
        return r;
    }
    r.taken = true;
    r.page_count = im.pages();
    for (DWORD n = 1; n <= im.pages(); n++) {
        Result<Dib> dib = im.page(n);
        if (!dib) {
            r.failure = dib.failure();
            break;
        }
        PageReport p{std::move(*dib), {}};
        PageCheck c = check_page(p.dib, o.force);
        if (!c.refusal.empty())
            p.warnings.push_back(c.refusal);
        p.warnings.insert(p.warnings.end(), c.warnings.begin(), c.warnings.end());
        r.pages.push_back(std::move(p));
    }
    if (Status closed = im.close(); !closed && !r.failure)
        r.failure = closed.failure();
    return r;
}

std::string failure_text(const Failure &f)
{
    return f.page ? "page " + std::to_string(f.page) + ": " + f.reason : f.reason;
}

// printf's text onto out: a file's report is written in one piece.
[[gnu::format(gnu_printf, 2, 3)]] void appendf(std::string &out, const char *format, ...)
{
    char small[512];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.append(small, static_cast<std::size_t>(n));
        return;
    }
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n) + 1);
    va_start(args, format);
    std::vsnprintf(out.data() + at, static_cast<std::size_t>(n) + 1, format, args);
    va_end(args);
    out.resize(at + static_cast<std::size_t>(n));
}

void print_header_json(std::string &out, const PageHeader &h)
{
    appendf(out, ", \"header\": {\"version\": %d, \"encoding\": %d, \"planes\": %d, \"bits_per_plane\": %d, "
                "\"bytes_per_line\": %d, \"window\": [%d, %d, %d, %d], \"dpi\": [%d, %d], \"palette_source\": %s}",
                h.version, h.encoding, h.planes, h.bits_per_plane, h.bytes_per_line, h.xmin, h.ymin, h.xmax, h.ymax,
                h.hdpi, h.vdpi, utf8::json_quote(h.palette_source).c_str());
}

void print_json(std::string &out, const Plugin &pl, const Options &o, const FileReport &r)
{
    appendf(out, "{\"file\": %s, \"taken\": %s", utf8::json_quote(r.name).c_str(), r.taken ? "true" : "false");
    if (r.admission)
        appendf(out, ", \"opened_by\": \"%s\"", admission_name(*r.admission));
    if (r.taken) {
        appendf(out, ", \"reader\": %s, \"page_count\": %lu, \"pages\": [", utf8::json_quote(pl->get_ver()).c_str(),
                    static_cast<unsigned long>(r.page_count));
        for (std::size_t i = 0; i < r.pages.size(); i++) {
            const Dib &d = r.pages[i].dib;
            const BITMAPINFOHEADER &h = d.header();
            appendf(out, "%s\n  {\"page\": %lu, \"width\": %ld, \"height\": %ld, \"bit_count\": %u, \"colours\": %lu, "
                        "\"colour_table\": \"%s\", ",
                        i ? "," : "", static_cast<unsigned long>(i + 1), static_cast<long>(d.width()),
                        static_cast<long>(d.height()), static_cast<unsigned>(d.bits()),
                        static_cast<unsigned long>(d.colour_count()), table_kind(d));
            if (resolution_known(h))
                appendf(out, "\"dpi\": [%ld, %ld], ", dpi_of(h.biXPelsPerMeter), dpi_of(h.biYPelsPerMeter));
            else
                appendf(out, "\"dpi\": null, ");
            appendf(out, "\"pixels_per_metre\": [%ld, %ld]", static_cast<long>(h.biXPelsPerMeter),
                        static_cast<long>(h.biYPelsPerMeter));
            if (o.verbose && d.pcx)
                print_header_json(out, *d.pcx);
            if (!r.pages[i].warnings.empty()) {
                appendf(out, ", \"warnings\": [");
                for (std::size_t k = 0; k < r.pages[i].warnings.size(); k++)
                    appendf(out, "%s%s", k ? ", " : "", utf8::json_quote(r.pages[i].warnings[k]).c_str());
                appendf(out, "]");
            }
            appendf(out, "}");
        }
        appendf(out, "]");
    }
    if (r.failure)
        appendf(out, ", \"error\": %s", utf8::json_quote(failure_text(*r.failure)).c_str());
    appendf(out, "}");
}

void print_text(std::string &out, const Plugin &pl, const Options &o, const FileReport &r)
{
    if (!r.taken)
        return;
    const char *how = *r.admission == Admission::claimed  ? "taken"
                      : *r.admission == Admission::stored ? "stored without compression (encoding 0), taken"
                                                          : "not claimed by its first bytes, opened with --force";
    appendf(out, "%s: %s by %s\n", utf8::printable(r.name).c_str(), how, pl->get_ver());
    appendf(out, "pages: %lu\n", static_cast<unsigned long>(r.page_count));
    for (std::size_t i = 0; i < r.pages.size(); i++) {
        const Dib &d = r.pages[i].dib;
        const BITMAPINFOHEADER &h = d.header();
        appendf(out, "page %lu: %ld x %ld, %u bit%s per pixel, colour table: %s, ", static_cast<unsigned long>(i + 1),
                    static_cast<long>(d.width()), static_cast<long>(d.height()), static_cast<unsigned>(d.bits()),
                    d.bits() == 1 ? "" : "s", table_kind(d));
        if (resolution_known(h))
            appendf(out, "%ld x %ld dpi (%ld x %ld pixels per metre)\n", dpi_of(h.biXPelsPerMeter),
                        dpi_of(h.biYPelsPerMeter), static_cast<long>(h.biXPelsPerMeter),
                        static_cast<long>(h.biYPelsPerMeter));
        else
            appendf(out, "resolution unknown\n");
        if (const auto &hd = d.pcx; hd && o.verbose)
            appendf(out, "  header: version %d, encoding %d, %d plane%s of %d bit%s, %d bytes per line, "
                        "window (%d, %d) to (%d, %d), %d x %d dpi, colour table from: %s\n",
                        hd->version, hd->encoding, hd->planes, hd->planes == 1 ? "" : "s", hd->bits_per_plane,
                        hd->bits_per_plane == 1 ? "" : "s", hd->bytes_per_line, hd->xmin, hd->ymin, hd->xmax,
                        hd->ymax, hd->hdpi, hd->vdpi, hd->palette_source.c_str());
        for (const auto &w : r.pages[i].warnings)
            appendf(out, "  warning: %s\n", w.c_str());
    }
}

}  // namespace

int run_info(const Plugin &pl, const Options &o)
{
    int status = 0;
    bool array = o.json && o.files.size() > 1;
    if (array)
        std::printf("[");
    // Files are read at once on several threads, reported one by one in order.
    std::size_t count = o.files.size();
    std::vector<FileReport> reports(count);
    unsigned jobs = static_cast<unsigned>(std::min<std::size_t>(o.jobs ? o.jobs : default_jobs(), count));
    auto work = [&](std::size_t i) { reports[i] = read_file(pl, o, o.files[i]); };
    auto emit = [&](std::size_t i) {
        FileReport r = std::move(reports[i]);
        std::string out;
        if (o.json) {
            out = array && i ? ",\n" : "";
            print_json(out, pl, o, r);
            if (!array)
                out += "\n";
        } else {
            print_text(out, pl, o, r);
        }
        std::fputs(out.c_str(), stdout);
        flush_stdout();
        if (r.failure) {
            report(r.name, r.failure->page, r.failure->reason);
            status = kExitFailed;
        }
    };
    run_jobs(count, jobs, work, emit);
    if (array)
        std::printf("]\n");
    return status;
}
