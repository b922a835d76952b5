#include "progress.hpp"
#include "platform.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {
constexpr std::uint64_t kRedrawMs = 100;
constexpr int kBarWidth = 30;
// The shared line stays within a terminal of 80 columns.
constexpr std::size_t kLineWidth = 79;

std::string base_name(const std::string &path)
{
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

// The one line of every file in flight, for bars of several threads.
struct Board {
    std::mutex m;
    bool shared = false;
    std::vector<Progress *> live;  // in the order they started
    std::size_t shown = 0;         // characters on the line now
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
        for (std::size_t k = 0; k < live.size(); k++) {
            std::string item = base_name(live[k]->name_) + " " + std::to_string(live[k]->percent_) + "%";
            std::string more = " +" + std::to_string(live.size() - k);
            std::size_t sep = text.empty() ? 0 : 3;
            bool last = k + 1 == live.size();
            if (text.size() + sep + item.size() + (last ? 0 : more.size()) > kLineWidth) {
                text += more;
                break;
            }
            text += (sep ? " | " : "") + item;
        }
        std::string line = "\r" + text;
        if (text.size() < shown)
            line += std::string(shown - text.size(), ' ') + "\r" + text;
        if (text.empty() && shown == 0)
            return;
        shown = text.size();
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
    if (shared_)
        g_board.live.push_back(this);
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
    std::string line = "\r" + name_ + " [";
    for (int k = 0; k < kBarWidth; k++)
        line += k < static_cast<int>(percent) * kBarWidth / 100 ? '#' : '.';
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
        std::string blank = "\r" + std::string(name_.size() + kBarWidth + 8, ' ') + "\r";
        os::write_stderr(blank.data(), blank.size());
    }
    enabled_ = false;
}
