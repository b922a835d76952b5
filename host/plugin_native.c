/* Native build: the reader is linked in, and module start and stop are the
 * DllMain notifications that the system would send. */
#include "plugin.h"
#include "win32_standin.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

int plugin_load(PLUGIN *pl, const char *path, char *err, size_t cchErr)
{
    (void)path;
    memset(pl, 0, sizeof *pl);
    if (!DllMain((HINSTANCE)0x10000000, DLL_PROCESS_ATTACH, NULL)) {
        snprintf(err, cchErr, "the reader refused to start (no thread-local slot)");
        return 0;
    }
    pl->e.set_ext = ZOVAset_ext;
    pl->e.init_image = ZOVAinit_image;
    pl->e.close_image = ZOVAclose_image;
    pl->e.open = ZOVAopen;
    pl->e.close_keep = ZOVAclose_keep;
    pl->e.read_rows = ZOVAread_rows;
    pl->e.set_row = ZOVAset_row;
    pl->e.build_dib = ZOVAbuildDIBhead;
    pl->e.print = ZOVAprint;
    pl->e.render = ZOVArender;
    pl->e.error_string = ZOVAerror_string;
    pl->e.get_ver = ZOVAget_ver;
    pl->e.img_name = ZOVAimg_name;
    pl->e.escape = ZOVAescape;
    pl->e.set_page = ZOVAset_page;
    pl->e.get_page = ZOVAget_page;
    pl->e.verify_img = ZOVAverify_img;
    pl->e.wep = WEP;
    pl->module = pl;
    return 1;
}

long plugin_unload(PLUGIN *pl)
{
    if (pl->module)
        DllMain((HINSTANCE)0x10000000, DLL_PROCESS_DETACH, NULL);
    pl->module = NULL;
    /* Every block the reader handed out should be back by now. */
    return (long)standin_live_blocks();
}

int host_stderr_is_terminal(void)
{
    return isatty(fileno(stderr));
}

int host_replace_file(const char *from, const char *to)
{
    return rename(from, to);
}

unsigned long host_process_id(void)
{
    return (unsigned long)getpid();
}
