#include "progress.hpp"
#include "platform.hpp"
#include "utf8.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {
constexpr std::uint64_t kRedrawMs = 100;
constexpr std::size_t kBarWidth = 30;
// "] 100%" and " [" around the bar.
constexpr std::size_t kBarFrame = 8;
// The shorter bar and name that a narrow terminal gets, at least.
constexpr std::size_t kMinBar = 10, kMinName = 12;

std::string base_name(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The columns a line may take: one less than the terminal's, so that the
// cursor never wraps.
std::size_t line_width()
{
    unsigned cols = os::stderr_columns();
    return cols > 1 ? cols - 1 : 1;
}

// The end of text that fits in width columns, "..." before it when cut.
std::string fit_tail(const std::string &text, std::size_t width)
{
    if (utf8::columns(text) <= width)
        return text;
    if (width <= 3)
        return std::string(width, '.');
    std::size_t start = text.size(), used = 0;
    while (start > 0) {
        std::size_t k = start - 1;
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80)
            k--;
        std::size_t w = utf8::columns(std::string_view(text).substr(k, start - k));
        if (used + w > width - 3)
            break;
        used += w;
        start = k;
    }
    return "..." + text.substr(start);
}
}  // namespace

// The one line of every file in flight, for bars of several threads.
struct Board {
    std::mutex m;
    bool shared = false;
    std::vector<Progress *> live;  // in the order they started
    std::size_t shown = 0;         // columns on the line now
    std::size_t width = 79;        // columns the line may take
    std::uint64_t last_ms = 0;
    int held = 0;

    // Called with m held.
    void draw(bool force)
    {
        std::uint64_t now = os::milliseconds();
        if (held || (!force && now - last_ms < kRedrawMs))
            return;
        last_ms = now;
        std::string text;
        std::size_t cols = 0;
        for (std::size_t k = 0; k < live.size(); k++) {
            std::string percent = " " + std::to_string(live[k]->percent_) + "%";
            std::string more = " +" + std::to_string(live.size() - k);
            std::size_t sep = text.empty() ? 0 : 3;
            bool last = k + 1 == live.size();
            // The first file's name is cut to the line; the others come whole or not at all.
            std::string name = live[k]->label_;
            if (k == 0)
                name = fit_tail(name, width > percent.size() + more.size() ? width - percent.size() - more.size() : 0);
            std::size_t item = utf8::columns(name) + percent.size();
            if (cols + sep + item + (last ? 0 : more.size()) > width) {
                if (cols + more.size() <= width) {
                    text += more;
                    cols += more.size();
                }
                break;
            }
            text += (sep ? " | " : "") + name + percent;
            cols += sep + item;
        }
        std::string line = "\r" + text;
        if (cols < shown)
            line += std::string(shown - cols, ' ') + "\r" + text;
        if (text.empty() && shown == 0)
            return;
        shown = cols;
        os::write_stderr(line.data(), line.size());
    }

    void clear()
    {
        if (shown == 0)
            return;
        std::string blank = "\r" + std::string(shown, ' ') + "\r";
        os::write_stderr(blank.data(), blank.size());
        shown = 0;
    }
};

namespace {
Board g_board;
}

void Progress::share_display()
{
    std::lock_guard<std::mutex> g(g_board.m);
    g_board.shared = true;
    g_board.width = line_width();
}

void Progress::hold_display()
{
    std::lock_guard<std::mutex> g(g_board.m);
    if (g_board.held++ == 0)
        g_board.clear();
}

void Progress::release_display()
{
    std::lock_guard<std::mutex> g(g_board.m);
    if (--g_board.held == 0 && !g_board.live.empty())
        g_board.draw(true);
}

Progress::Progress(std::string name, std::uint64_t total_pixels, bool enabled)
    : name_(std::move(name)), total_(total_pixels ? total_pixels : 1), enabled_(enabled)
{
    if (!enabled_)
        return;
    std::lock_guard<std::mutex> g(g_board.m);
    shared_ = g_board.shared;
    if (shared_) {
        label_ = utf8::printable(base_name(name_));
        g_board.live.push_back(this);
        return;
    }
    // The bar and the name fit the terminal: a line that wraps scrolls at every redraw.
    std::size_t width = line_width();
    bar_ = kBarWidth;
    if (width < kBarFrame + bar_ + kMinName)
        bar_ = width > kBarFrame + kMinBar + kMinName ? width - kBarFrame - kMinName : kMinBar;
    label_ = fit_tail(utf8::printable(name_), width > kBarFrame + bar_ ? width - kBarFrame - bar_ : 0);
}

Progress::~Progress()
{
    finish(false);
}

void Progress::start_page(PROGRESSINFO &pi, std::uint64_t page_pixels, DWORD page_bytes)
{
    page_ = page_pixels;
    page_bytes_ = page_bytes ? page_bytes : 1;
    pi = {};
    pi_ = &pi;
    pi.dwTotal = page_bytes_;
    // About 200 reports a page; each costs a clock read.
    pi.dwStep = page_bytes_ / 200 ? page_bytes_ / 200 : 1;
    pi.dwContext = reinterpret_cast<DWORD_PTR>(this);
    if (enabled_)
        pi.lpfnProgress = on_report;
    show(before_, !drawn_);
}

void Progress::end_page()
{
    before_ += page_;
    page_ = 0;
    pi_ = nullptr;
}

LONG WINAPI Progress::on_report(DWORD_PTR dwContext, DWORD, DWORD_PTR)
{
    auto self = reinterpret_cast<Progress *>(dwContext);
    std::uint64_t done = self->pi_ ? self->pi_->dwDone : 0;
    self->show(self->before_ + self->page_ * done / self->page_bytes_, false);
    return 0;
}

void Progress::show(std::uint64_t pixels, bool force)
{
    if (!enabled_)
        return;
    unsigned percent = static_cast<unsigned>(std::min<std::uint64_t>(pixels * 100 / total_, 100));
    if (shared_) {
        std::lock_guard<std::mutex> g(g_board.m);
        percent_ = percent;
        g_board.draw(force);
        return;
    }
    std::uint64_t now = os::milliseconds();
    if (!force && now - last_ms_ < kRedrawMs)
        return;
    last_ms_ = now;
    std::string line = "\r" + label_ + " [";
    for (std::size_t k = 0; k < bar_; k++)
        line += k < percent * bar_ / 100 ? '#' : '.';
    char tail[16];
    std::snprintf(tail, sizeof tail, "] %3u%%", percent);
    line += tail;
    os::write_stderr(line.data(), line.size());
    drawn_ = true;
}

void Progress::finish(bool ok)
{
    if (!enabled_)
        return;
    if (shared_) {
        std::lock_guard<std::mutex> g(g_board.m);
        g_board.live.erase(std::find(g_board.live.begin(), g_board.live.end(), this));
        if (g_board.live.empty())
            g_board.clear();
        else
            g_board.draw(true);
    } else if (drawn_ && ok) {
        show(total_, true);
        os::write_stderr("\n", 1);
    } else if (drawn_) {
        // Clear the line for the message that follows.
        std::string blank = "\r" + std::string(utf8::columns(label_) + bar_ + kBarFrame, ' ') + "\r";
        os::write_stderr(blank.data(), blank.size());
    }
    enabled_ = false;
}
