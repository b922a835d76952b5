#include "progress.hpp"
#include "platform.hpp"

#include <cstdio>

namespace {
constexpr std::uint64_t kRedrawMs = 100;
constexpr int kBarWidth = 30;
}

Progress::Progress(std::string name, std::uint64_t total_pixels, bool enabled)
    : name_(std::move(name)), total_(total_pixels ? total_pixels : 1), enabled_(enabled)
{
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
    std::uint64_t now = os::milliseconds();
    if (!force && now - last_ms_ < kRedrawMs)
        return;
    last_ms_ = now;
    unsigned percent = static_cast<unsigned>(pixels * 100 / total_);
    if (percent > 100)
        percent = 100;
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
    if (!enabled_ || !drawn_)
        return;
    if (ok) {
        show(total_, true);
        os::write_stderr("\n", 1);
    } else {
        // Clear the line for the message that follows.
        std::string blank = "\r" + std::string(name_.size() + kBarWidth + 8, ' ') + "\r";
        os::write_stderr(blank.data(), blank.size());
    }
    enabled_ = false;
}
