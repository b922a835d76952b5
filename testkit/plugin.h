// The plug-in as a host sees it: a table of its entries. Natively the table
// holds the linked reader's functions; under Wine it is filled by ordinal
// from the loaded DLL, exactly as a host does.
#pragma once

#include "pcxplugin.h"

#include <cstdint>
#include <string>

using PluginEntries = PCXENTRIES;

// Loads the plug-in once per process and returns its entries.
const PluginEntries &plugin();

// True when the entries come from the real DLL under Wine.
bool plugin_is_dll();

// Global memory blocks alive now, or -1 where the platform cannot count them.
long live_blocks();

// The calling thread's last message from ZOVAerror_string.
std::string last_message();
