/* Host-facing declarations of the PCX/DCX reader plug-in: status and error
 * codes, the records exchanged with the host, and the exported entries.
 * In the 32-bit build every record field is 32 bits, little-endian, at the
 * offsets checked below. The 64-bit build keeps the same fields in their
 * natural 64-bit layout: addresses are 8 bytes, and so are the host's tokens
 * (file handle, open argument, progress context and parameter), which are
 * DWORD_PTR: a 64-bit host may pass a pointer as any of them, and in the
 * 32-bit build DWORD_PTR is DWORD, so its interface is unchanged. Counts,
 * sizes and positions stay 32 bits in both. */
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
typedef LONG (__cdecl *PCXOPENPROC)(DWORD_PTR dwOpenArg, DWORD dwReserved, DWORD_PTR *lphFile);
typedef LONG (__cdecl *PCXCLOSEPROC)(DWORD_PTR hFile);
typedef LONG (__cdecl *PCXREADPROC)(DWORD_PTR hFile, void *lpBuffer, DWORD cbRead);
typedef LONG (__cdecl *PCXSEEKPROC)(DWORD_PTR hFile, LONG lOffset, LONG iOrigin);
typedef LONG (__cdecl *PCXGETCPROC)(DWORD_PTR hFile);

/* Offsets: 32-bit build / 64-bit build. */
typedef struct IOPROCS {
    PCXOPENPROC  lpfnOpen;   /* 0: 1 when opened, handle stored through the third argument */
    PCXCLOSEPROC lpfnClose;  /* 4 / 8 */
    PCXREADPROC  lpfnRead;   /* 8 / 16: bytes delivered */
    void        *lpReserved; /* 12 / 24: never called */
    PCXSEEKPROC  lpfnSeek;   /* 16 / 32: new absolute position, -1 on failure */
    PCXGETCPROC  lpfnGetc;   /* 20 / 40: next byte in the low 8 bits, negative at the end */
} IOPROCS;

/* Progress routine: __stdcall, called with dwContext, percent done, lParam. */
typedef LONG (__stdcall *PCXPROGRESSPROC)(DWORD_PTR dwContext, DWORD dwPercent, DWORD_PTR lParam);

typedef struct PROGRESSINFO {
    PCXPROGRESSPROC lpfnProgress; /* 0: 0 means no reports */
    DWORD dwStep;                 /* 4 / 8: report threshold in bytes */
    DWORD dwTotal;                /* 8 / 12: bytes expected in all */
    DWORD dwDone;                 /* 12 / 16: bytes counted as done */
    DWORD dwPending;              /* 16 / 20: bytes counted since the last report */
    DWORD_PTR lParam;             /* 20 / 24: third argument of lpfnProgress */
    DWORD_PTR dwContext;          /* 24 / 32: first argument of lpfnProgress */
} PROGRESSINFO;

/* The host's description of an image; the plug-in writes only lpbi,
 * dwCleared, lWidth, lHeight and nPages. */
typedef struct IMAGEDESC {
    DWORD       dwHost0;      /* 0: the host's (then 4 bytes of padding in the 64-bit build) */
    BITMAPINFO *lpbi;         /* 4 / 8: new BITMAPINFO block, locked, released by the host */
    DWORD       dwCleared;    /* 8 / 16: set to 0 */
    LONG        lWidth;       /* 12 / 20 */
    LONG        lHeight;      /* 16 / 24 */
    BYTE        abHost[60];   /* 20..79 / 28..87: the host's */
    DWORD       nPages;       /* 80 / 88 */
} IMAGEDESC;

#if defined(__cplusplus)
#define PCX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define PCX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

/* An offset or size in the 32-bit build and in the 64-bit one. */
#define PCX_LAYOUT(b32, b64) (sizeof(void *) == 4 ? (b32) : (b64))

PCX_STATIC_ASSERT(sizeof(void *) == 4 || sizeof(void *) == 8, "host records: 32- or 64-bit addresses");
PCX_STATIC_ASSERT(sizeof(DWORD) == 4 && sizeof(LONG) == 4, "host records: 32-bit counts and positions");
PCX_STATIC_ASSERT(sizeof(DWORD_PTR) == sizeof(void *), "host tokens hold an address");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnOpen) == 0, "IOPROCS.lpfnOpen");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnClose) == PCX_LAYOUT(4, 8), "IOPROCS.lpfnClose");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnRead) == PCX_LAYOUT(8, 16), "IOPROCS.lpfnRead");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpReserved) == PCX_LAYOUT(12, 24), "IOPROCS slot 12");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnSeek) == PCX_LAYOUT(16, 32), "IOPROCS.lpfnSeek");
PCX_STATIC_ASSERT(offsetof(IOPROCS, lpfnGetc) == PCX_LAYOUT(20, 40), "IOPROCS.lpfnGetc");
PCX_STATIC_ASSERT(sizeof(IOPROCS) == PCX_LAYOUT(24, 48), "IOPROCS size");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, lpfnProgress) == 0, "PROGRESSINFO.lpfnProgress");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwStep) == PCX_LAYOUT(4, 8), "PROGRESSINFO.dwStep");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwTotal) == PCX_LAYOUT(8, 12), "PROGRESSINFO.dwTotal");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwDone) == PCX_LAYOUT(12, 16), "PROGRESSINFO.dwDone");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwPending) == PCX_LAYOUT(16, 20), "PROGRESSINFO.dwPending");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, lParam) == PCX_LAYOUT(20, 24), "PROGRESSINFO.lParam");
PCX_STATIC_ASSERT(offsetof(PROGRESSINFO, dwContext) == PCX_LAYOUT(24, 32), "PROGRESSINFO.dwContext");
PCX_STATIC_ASSERT(sizeof(PROGRESSINFO) == PCX_LAYOUT(28, 40), "PROGRESSINFO size");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, lpbi) == PCX_LAYOUT(4, 8), "IMAGEDESC.lpbi");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, dwCleared) == PCX_LAYOUT(8, 16), "IMAGEDESC.dwCleared");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, lWidth) == PCX_LAYOUT(12, 20), "IMAGEDESC.lWidth");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, lHeight) == PCX_LAYOUT(16, 24), "IMAGEDESC.lHeight");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, abHost) == PCX_LAYOUT(20, 28), "IMAGEDESC host bytes");
PCX_STATIC_ASSERT(offsetof(IMAGEDESC, nPages) == PCX_LAYOUT(80, 88), "IMAGEDESC.nPages");
PCX_STATIC_ASSERT(sizeof(IMAGEDESC) == PCX_LAYOUT(84, 96), "IMAGEDESC size");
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
    X(3,   ZOVAinit_image,   init_image,   DWORD,  WINAPI,  (DWORD_PTR dwOpenArg, HGLOBAL *lphImage, \
                                                             DWORD_PTR hFile, LONG lBase, LONG lSize, \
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
