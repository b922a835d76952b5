/* Windows build: pcxread.dll loaded by path and every entry resolved by
 * ordinal, as an imaging host does. */
#include "plugin.h"

#include <io.h>
#include <process.h>
#include <stdio.h>
#include <string.h>

/* The entry at an ordinal, or NULL with a message. */
static void (*resolve(HMODULE m, WORD ordinal, char *err, size_t cchErr))(void)
{
    FARPROC p = GetProcAddress(m, MAKEINTRESOURCEA(ordinal));
    if (!p)
        snprintf(err, cchErr, "the plug-in has no entry at ordinal %u", (unsigned)ordinal);
    return (void (*)(void))p;
}

#define RESOLVE(field, type, ordinal)                                      \
    if (!(pl->e.field = (type)resolve(m, ordinal, err, cchErr)))            \
        goto fail

int plugin_load(PLUGIN *pl, const char *path, char *err, size_t cchErr)
{
    char szPath[MAX_PATH + 16];
    HMODULE m;

    memset(pl, 0, sizeof *pl);
    if (!path) {
        /* Beside the program, whatever the current directory. */
        DWORD n = GetModuleFileNameA(NULL, szPath, MAX_PATH);
        char *slash;
        if (n == 0 || n >= MAX_PATH) {
            snprintf(err, cchErr, "cannot find the program's own directory");
            return 0;
        }
        slash = strrchr(szPath, '\\');
        if (!slash)
            slash = strrchr(szPath, '/');
        strcpy(slash ? slash + 1 : szPath, "pcxread.dll");
        path = szPath;
    }
    m = LoadLibraryA(path);
    if (!m) {
        snprintf(err, cchErr, "cannot load the plug-in %s (error %lu)", path,
                 (unsigned long)GetLastError());
        return 0;
    }
    RESOLVE(set_ext, PFN_ZOVAset_ext, PCX_ORD_ZOVAset_ext);
    RESOLVE(init_image, PFN_ZOVAinit_image, PCX_ORD_ZOVAinit_image);
    RESOLVE(close_image, PFN_ZOVAclose_image, PCX_ORD_ZOVAclose_image);
    RESOLVE(open, PFN_ZOVAopen, PCX_ORD_ZOVAopen);
    RESOLVE(close_keep, PFN_ZOVAclose_keep, PCX_ORD_ZOVAclose_keep);
    RESOLVE(read_rows, PFN_ZOVAread_rows, PCX_ORD_ZOVAread_rows);
    RESOLVE(set_row, PFN_ZOVAset_row, PCX_ORD_ZOVAset_row);
    RESOLVE(build_dib, PFN_ZOVAbuildDIBhead, PCX_ORD_ZOVAbuildDIBhead);
    RESOLVE(print, PFN_ZOVAprint, PCX_ORD_ZOVAprint);
    RESOLVE(render, PFN_ZOVArender, PCX_ORD_ZOVArender);
    RESOLVE(error_string, PFN_ZOVAerror_string, PCX_ORD_ZOVAerror_string);
    RESOLVE(get_ver, PFN_ZOVAget_ver, PCX_ORD_ZOVAget_ver);
    RESOLVE(img_name, PFN_ZOVAimg_name, PCX_ORD_ZOVAimg_name);
    RESOLVE(escape, PFN_ZOVAescape, PCX_ORD_ZOVAescape);
    RESOLVE(set_page, PFN_ZOVAset_page, PCX_ORD_ZOVAset_page);
    RESOLVE(get_page, PFN_ZOVAget_page, PCX_ORD_ZOVAget_page);
    RESOLVE(verify_img, PFN_ZOVAverify_img, PCX_ORD_ZOVAverify_img);
    RESOLVE(wep, PFN_WEP, PCX_ORD_WEP);
    pl->module = m;
    return 1;

fail:
    FreeLibrary(m);
    return 0;
}

long plugin_unload(PLUGIN *pl)
{
    if (pl->module)
        FreeLibrary((HMODULE)pl->module);
    pl->module = NULL;
    return -1;
}

int host_stderr_is_terminal(void)
{
    return _isatty(_fileno(stderr));
}

int host_replace_file(const char *from, const char *to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

unsigned long host_process_id(void)
{
    return (unsigned long)_getpid();
}
