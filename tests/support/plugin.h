// The plug-in as a host sees it: a table of its entries. Natively the table
// holds the linked reader's functions; under Wine it is filled by ordinal
// from the loaded DLL, exactly as a host does.
#pragma once

#include "pcxplugin.h"

#include <cstdint>
#include <string>

struct PluginEntries {
    PFN_ZOVAset_ext set_ext;
    PFN_ZOVAinit_image init_image;
    PFN_ZOVAclose_image close_image;
    PFN_ZOVAopen open;
    PFN_ZOVAclose_keep close_keep;
    PFN_ZOVAread_rows read_rows;
    PFN_ZOVAset_row set_row;
    PFN_ZOVAbuildDIBhead build_dib;
    PFN_ZOVAprint print;
    PFN_ZOVArender render;
    PFN_ZOVAerror_string error_string;
    PFN_ZOVAget_ver get_ver;
    PFN_ZOVAimg_name img_name;
    PFN_ZOVAescape escape;
    PFN_ZOVAset_page set_page;
    PFN_ZOVAget_page get_page;
    PFN_ZOVAverify_img verify_img;
    PFN_WEP wep;
};

// Loads the plug-in once per process and returns its entries.
const PluginEntries &plugin();

// True when the entries come from the real DLL under Wine.
bool plugin_is_dll();

// Global memory blocks alive now, or -1 where the platform cannot count them.
long live_blocks();

// The calling thread's last message from ZOVAerror_string.
std::string last_message();
