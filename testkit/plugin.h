// The plug-in as a host sees it: the table of its entries. Under Wine the
// table is filled by ordinal from the loaded DLL, exactly as a host does;
// natively it holds the linked reader's functions.
#pragma once

#include "pcxplugin.h"

#include <string>

// Loads the plug-in once per process and returns its entries.
const PCXENTRIES &plugin();

#ifdef _WIN32
// The module plugin() loaded.
HMODULE plugin_module();
#endif

// True when the entries come from the real DLL under Wine.
bool plugin_is_dll();

// The calling thread's last message from ZOVAerror_string, or what went
// wrong when the call did not return 1.
std::string last_message();

// Locks held on a global block.
inline UINT lock_count(HGLOBAL h)
{
    return GlobalFlags(h) & GMEM_LOCKCOUNT;
}
