// The plug-in as pcxconv holds it: its entries, resolved from the one list
// of them (PCX_ENTRY_LIST). plugin_win32.cpp loads pcxread.dll and takes each
// entry by ordinal; plugin_native.cpp hands out the linked reader's functions.
#pragma once

#include "pcxplugin.h"
#include "result.hpp"

#include <string>

class Plugin {
public:
    Plugin() = default;
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;
    ~Plugin();

    // path empty: pcxread.dll beside the program (the native build has no
    // module and ignores it).
    Status load(const std::string &path);
    // Global memory blocks still alive once unloaded, or -1 where the
    // platform cannot count them.
    long unload();

    const PCXENTRIES &operator*() const { return e_; }
    const PCXENTRIES *operator->() const { return &e_; }

    // The plug-in's message for the last failure on this thread.
    std::string last_error() const;

private:
    PCXENTRIES e_{};
    void *module_ = nullptr;
};
