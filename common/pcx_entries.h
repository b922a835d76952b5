// The plug-in's entries resolved by ordinal from a loaded pcxread.dll, as a
// host does: the one resolver of the host, the WIC decoder and the test kit,
// each with its own answer to an entry that is not there.
#pragma once

#include <windows.h>

#include "pcxplugin.h"

// The first entry a module lacks; ordinal 0 when it has them all.
struct PcxMissingEntry {
    WORD ordinal;
    const char *name;
};

// Fills e from m by the ordinals of PCX_ENTRY_LIST. When one is missing, e
// is cleared and the first missing entry returned.
inline PcxMissingEntry pcx_resolve_entries(HMODULE m, PCXENTRIES &e)
{
    PcxMissingEntry missing{0, nullptr};
#define PCX_ENTRY_RESOLVE(ord, name, field, result, cc, params)                                                   \
    e.field = reinterpret_cast<PFN_##name>(reinterpret_cast<void (*)()>(GetProcAddress(m, MAKEINTRESOURCEA(ord)))); \
    if (!e.field && !missing.ordinal)                                                                             \
        missing = {ord, #name};
    PCX_ENTRY_LIST(PCX_ENTRY_RESOLVE)
#undef PCX_ENTRY_RESOLVE
    if (missing.ordinal)
        e = {};
    return missing;
}
