// The packages' custom action: tells the shell that file associations
// changed, after install and after uninstall, so that Explorer takes the
// decoder's thumbnails and kinds (or drops them) without a new logon.
#include <windows.h>
#include <msi.h>
#include <shlobj.h>

extern "C" UINT WINAPI NotifyShell(MSIHANDLE)
{
    SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
    return ERROR_SUCCESS;
}
