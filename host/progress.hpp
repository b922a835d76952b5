// The progress bar of one file's conversion (every page, decoding and
// writing), on standard error when it is a terminal. Redrawn at most about
// ten times a second: a console under Wine is slow to write to. When several
// files are converted at once, one line shows every file in flight.
#pragma once

#include "pcxplugin.h"

#include <cstdint>
#include <string>

class Progress {
public:
    Progress(std::string name, std::uint64_t total_pixels, bool enabled);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Wires the plug-in's reports for a page of page_pixels pixels and
    // page_bytes decoded bytes into pi.
    void start_page(PROGRESSINFO &pi, std::uint64_t page_pixels, DWORD page_bytes);
    void end_page();
    // The file is done (the bar shows 100 %) or failed (the bar is cleared).
    // With several files at once the file leaves the shared line either way.
    void finish(bool ok);

    // From here on, bars share one line of the files in flight.
    static void share_display();
    // Clears the shared line for text written to the terminal, and draws it
    // again; no-ops with one file at a time.
    static void hold_display();
    static void release_display();

private:
    friend struct Board;
    static LONG WINAPI on_report(DWORD_PTR dwContext, DWORD dwPercent, DWORD_PTR lParam);
    void show(std::uint64_t pixels, bool force);

    std::string name_;
    std::string label_;  // the name as drawn: escaped, cut to the terminal
    std::size_t bar_ = 0;  // the bar's width in columns
    std::uint64_t total_, before_ = 0, page_ = 0;
    DWORD page_bytes_ = 1;
    PROGRESSINFO *pi_ = nullptr;
    bool enabled_, drawn_ = false, shared_ = false;
    unsigned percent_ = 0;
    std::uint64_t last_ms_ = 0;
};
