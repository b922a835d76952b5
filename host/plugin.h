/* The plug-in as pcxconv sees it: a table of its entries, and the few
 * platform calls the host needs beside them. One implementation per build:
 * plugin_win32.c loads pcxread.dll and resolves the entries by ordinal,
 * plugin_native.c hands out the linked reader's functions. */
#ifndef PCXCONV_PLUGIN_H
#define PCXCONV_PLUGIN_H

#include "pcxplugin.h"

#include <stddef.h>

typedef struct PLUGIN {
    PCXENTRIES e;
    void      *module;
} PLUGIN;

/* Loads the plug-in (path NULL: pcxread.dll beside the program; the native
 * build has no module to load and ignores it). 0 with a message in err on
 * failure. */
int plugin_load(PLUGIN *pl, const char *path, char *err, size_t cchErr);

/* Unloads the plug-in: the number of global memory blocks still alive, or
 * -1 where the platform cannot count them. */
long plugin_unload(PLUGIN *pl);

/* Nonzero when standard error is a terminal. */
int host_stderr_is_terminal(void);

/* Renames from to to, replacing to if it exists; 0 on success. */
int host_replace_file(const char *from, const char *to);

unsigned long host_process_id(void);

#endif /* PCXCONV_PLUGIN_H */
