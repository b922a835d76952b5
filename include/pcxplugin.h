/* Host-facing declarations of the PCX/DCX reader plug-in: status and error
 * codes, the records exchanged with the host, and the exported entries.
 * Every record field is 32 bits, little-endian, at the offsets checked below. */
#ifndef PCXPLUGIN_H
#define PCXPLUGIN_H

#include <windows.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes returned by the image entries. */
#define RC_OK            1
#define RC_FILE_ERROR    3
#define RC_OPEN_ERROR    4
#define RC_NOT_SUPPORTED 5
#define RC_NO_MEMORY     6
#define RC_BAD_HANDLE    8
#define RC_NO_ESCAPE     9

#include "pcxerrors.h"

#ifdef __cplusplus
/* The status that a failure with this error code returns; RC_OK for 0, no
 * failure, and RC_FILE_ERROR for a code the table does not hold. */
constexpr DWORD pcx_error_status(int code)
{
#define PCX_ERROR_STATUS(c, name, status, message) if (code == c) return status;
    PCX_ERROR_LIST(PCX_ERROR_STATUS)
#undef PCX_ERROR_STATUS
    return code == 0 ? RC_OK : RC_FILE_ERROR;
}
#endif

/* Host file routines, all __cdecl. Positions with origin 0 already
 * include the image's base offset. */
typedef LONG (__cdecl *PCXOPENPROC)(DWORD dwOpenArg, DWORD dwReserved, DWORD *lphFile);
typedef LONG (__cdecl *PCXCLOSEPROC)(DWORD hFile);
typedef LONG (__cdecl *PCXREADPROC)(DWORD hFile, void *lpBuffer, DWORD cbRead);
typedef LONG (__cdecl *PCXSEEKPROC)(DWORD hFile, LONG lOffset, LONG iOrigin);
typedef LONG (__cdecl *PCXGETCPROC)(DWORD hFile);

typedef struct IOPROCS {
    PCXOPENPROC  lpfnOpen;   /* 0: 1 when opened, handle stored through the third argument */
    PCXCLOSEPROC lpfnClose;  /* 4 */
    PCXREADPROC  lpfnRead;   /* 8: bytes delivered */
    void        *lpReserved; /* 12: never called */
    PCXSEEKPROC  lpfnSeek;   /* 16: new absolute position, -1 on failure */
    PCXGETCPROC  lpfnGetc;   /* 20: next byte in the low 8 bits, negative at the end */
} IOPROCS;

/* Progress routine: __stdcall, called with dwContext, percent done, lParam. */
typedef LONG (__stdcall *PCXPROGRESSPROC)(DWORD dwContext, DWORD dwPercent, DWORD lParam);

typedef struct PROGRESSINFO {
    PCXPROGRESSPROC lpfnProgress; /* 0: 0 means no reports */
    DWORD dwStep;                 /* 4: report threshold in bytes */
    DWORD dwTotal;                /* 8: bytes expected in all */
    DWORD dwDone;                 /* 12: bytes counted as done */
    DWORD dwPending;              /* 16: bytes counted since the last report */
    DWORD lParam;                 /* 20: third argument of lpfnProgress */
    DWORD dwContext;              /* 24: first argument of lpfnProgress */
} PROGRESSINFO;

/* The host's description of an image; the plug-in writes only lpbi,
 * dwCleared, lWidth, lHeight and nPages. */
typedef struct IMAGEDESC {
    DWORD       dwHost0;      /* 0: the host's */
    BITMAPINFO *lpbi;         /* 4: new BITMAPINFO block, locked, released by the host */
    DWORD       dwCleared;    /* 8: set to 0 */
    LONG        lWidth;       /* 12 */
    LONG        lHeight;      /* 16 */
    BYTE        abHost[60];   /* 20..79: the host's */
    DWORD       nPages;       /* 80 */
} IMAGEDESC;

#if defined(__cplusplus)
#define PCX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PCX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

PCX_STATIC_ASSERT(sizeof(void *) == 4, "host records need 32-bit addresses");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnOpen) == 0, "IOPROCS.lpfnOpen");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnClose) == 4, "IOPROCS.lpfnClose");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnRead) == 8, "IOPROCS.lpfnRead");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpReserved) == 12, "IOPROCS slot 12");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnSeek) == 16, "IOPROCS.lpfnSeek");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnGetc) == 20, "IOPROCS.lpfnGetc");
PCX_STATIC_ASSERT(sizeof(IOPROCS) == 24, "IOPROCS size");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, lpfnProgress) == 0, "PROGRESSINFO.lpfnProgress");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwStep) == 4, "PROGRESSINFO.dwStep");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwTotal) == 8, "PROGRESSINFO.dwTotal");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwDone) == 12, "PROGRESSINFO.dwDone");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwPending) == 16, "PROGRESSINFO.dwPending");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, lParam) == 20, "PROGRESSINFO.lParam");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwContext) == 24, "PROGRESSINFO.dwContext");
PCX_STATIC_ASSERT(sizeof(PROGRESSINFO) == 28, "PROGRESSINFO size");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, lpbi) == 4, "IMAGEDESC.lpbi");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, dwCleared) == 8, "IMAGEDESC.dwCleared");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, lWidth) == 12, "IMAGEDESC.lWidth");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, lHeight) == 16, "IMAGEDESC.lHeight");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, abHost) == 20, "IMAGEDESC host bytes");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, nPages) == 80, "IMAGEDESC.nPages");
PCX_STATIC_ASSERT(sizeof(IMAGEDESC) == 84, "IMAGEDESC size");
PCX_STATIC_ASSERT(sizeof(BITMAPINFOHEADER) == 40, "BITMAPINFOHEADER size");
PCX_STATIC_ASSERT(sizeof(RGBQUAD) == 4, "RGBQUAD size");

/* The exports, the one list of them:
 * X(ordinal, name, field, result, calling convention, parameters).
 * Every export but ZOVAget_ver (which takes no argument) is __stdcall. From
 * the list come the declarations, the pointer types PFN_<name>, the ordinals
 * PCX_ORD_<name>, PCXENTRIES (field is its member), every loader and the
 * check of the module definition file. */
#define PCX_ENTRY_LIST(X)                                                                         \
    X(2,   ZOVAset_ext,      set_ext,      DWORD,  WINAPI,  (int iUnused, LPCSTR lpszExt))         \
    X(3,   ZOVAinit_image,   init_image,   DWORD,  WINAPI,  (DWORD dwOpenArg, HGLOBAL *lphImage,   \
                                                             DWORD hFile, LONG lBase, LONG lSize,  \
                                                             const IOPROCS *lpProcs))              \
    X(4,   ZOVAclose_image,  close_image,  DWORD,  WINAPI,  (HGLOBAL hImage))                      \
    X(5,   ZOVAopen,         open,         DWORD,  WINAPI,  (HGLOBAL hImage, DWORD dwUnused))      \
    X(6,   ZOVAclose_keep,   close_keep,   DWORD,  WINAPI,  (HGLOBAL hImage))                      \
    X(7,   ZOVAread_rows,    read_rows,    DWORD,  WINAPI,  (HGLOBAL hImage, BYTE *lpDst,          \
                                                             DWORD nRows, DWORD cbStride,          \
                                                             DWORD cbXOffset,                      \
                                                             PROGRESSINFO *lpProgress))            \
    X(8,   ZOVAset_row,      set_row,      DWORD,  WINAPI,  (HGLOBAL hImage, DWORD iRow))          \
    X(9,   ZOVAbuildDIBhead, build_dib,    DWORD,  WINAPI,  (HGLOBAL hImage, IMAGEDESC *lpDesc))   \
    X(11,  ZOVAprint,        print,        DWORD,  WINAPI,  (DWORD a, DWORD b, DWORD c, DWORD d))  \
    X(13,  ZOVArender,       render,       DWORD,  WINAPI,  (DWORD a, DWORD b, DWORD c, DWORD d))  \
    X(14,  ZOVAerror_string, error_string, DWORD,  WINAPI,  (LPSTR lpBuffer, DWORD cchBuffer))     \
    X(15,  ZOVAget_ver,      get_ver,      LPCSTR, __cdecl, (void))                                \
    X(16,  ZOVAimg_name,     img_name,     DWORD,  WINAPI,  (HGLOBAL hImage, DWORD dwUnused))      \
    X(18,  ZOVAescape,       escape,       DWORD,  WINAPI,  (DWORD a, DWORD b, DWORD c, DWORD d))  \
    X(20,  ZOVAset_page,     set_page,     DWORD,  WINAPI,  (HGLOBAL hImage, DWORD iPage))         \
    X(21,  ZOVAget_page,     get_page,     DWORD,  WINAPI,  (HGLOBAL hImage, DWORD *lpPage))       \
    X(22,  ZOVAverify_img,   verify_img,   DWORD,  WINAPI,  (const BYTE *lpBytes, DWORD dwUnused1, \
                                                             DWORD dwUnused2))                     \
    X(100, WEP,              wep,          void,   WINAPI,  (DWORD dwUnused))

/* The export table: ordinal base 2, ordinals 2 to 100, the others empty. */
#define PCX_ORD_BASE  2
#define PCX_ORD_LAST  100

#define PCX_ENTRY_ORDINAL(ord, name, field, result, cc, params) PCX_ORD_##name = ord,
enum { PCX_ENTRY_LIST(PCX_ENTRY_ORDINAL) };
#undef PCX_ENTRY_ORDINAL

#define PCX_ENTRY_DECLARE(ord, name, field, result, cc, params) result cc name params;
PCX_ENTRY_LIST(PCX_ENTRY_DECLARE)
#undef PCX_ENTRY_DECLARE

/* Pointer types of the exports, for hosts that resolve them by ordinal. */
#define PCX_ENTRY_POINTER(ord, name, field, result, cc, params) typedef result(cc *PFN_##name) params;
PCX_ENTRY_LIST(PCX_ENTRY_POINTER)
#undef PCX_ENTRY_POINTER

/* The exports as a host holds them once it has resolved them by ordinal. */
#define PCX_ENTRY_FIELD(ord, name, field, result, cc, params) PFN_##name field;
typedef struct PCXENTRIES {
    PCX_ENTRY_LIST(PCX_ENTRY_FIELD)
} PCXENTRIES;
#undef PCX_ENTRY_FIELD

#ifdef __cplusplus
}
#endif

#endif /* PCXPLUGIN_H */
