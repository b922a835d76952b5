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

/* Error codes left in the calling thread's slot; each is also the id of
 * its message in the module's string table. */
#define ERR_OPEN    1
#define ERR_READ    2
#define ERR_MEMORY  3
#define ERR_HANDLE  4
#define ERR_EOF     5
#define ERR_PRINT   6
#define ERR_HEADER  7
#define ERR_VERSION 8

/* File-dialog filter offered to the host in the string table. */
#define IDS_FILTER 1000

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

/* Export ordinals. */
#define PCX_ORD_SET_EXT      2
#define PCX_ORD_INIT_IMAGE   3
#define PCX_ORD_CLOSE_IMAGE  4
#define PCX_ORD_OPEN         5
#define PCX_ORD_CLOSE_KEEP   6
#define PCX_ORD_READ_ROWS    7
#define PCX_ORD_SET_ROW      8
#define PCX_ORD_BUILD_DIB    9
#define PCX_ORD_PRINT        11
#define PCX_ORD_RENDER       13
#define PCX_ORD_ERROR_STRING 14
#define PCX_ORD_GET_VER      15
#define PCX_ORD_IMG_NAME     16
#define PCX_ORD_ESCAPE       18
#define PCX_ORD_SET_PAGE     20
#define PCX_ORD_GET_PAGE     21
#define PCX_ORD_VERIFY_IMG   22
#define PCX_ORD_WEP          100

/* The exports. All are __stdcall but ZOVAget_ver, which takes no argument. */
DWORD WINAPI ZOVAset_ext(int iUnused, LPCSTR lpszExt);
DWORD WINAPI ZOVAinit_image(DWORD dwOpenArg, HGLOBAL *lphImage, DWORD hFile,
                            LONG lBase, LONG lSize, const IOPROCS *lpProcs);
DWORD WINAPI ZOVAclose_image(HGLOBAL hImage);
DWORD WINAPI ZOVAopen(HGLOBAL hImage, DWORD dwUnused);
DWORD WINAPI ZOVAclose_keep(HGLOBAL hImage);
DWORD WINAPI ZOVAread_rows(HGLOBAL hImage, BYTE *lpDst, DWORD nRows, DWORD cbStride,
                           DWORD cbXOffset, PROGRESSINFO *lpProgress);
DWORD WINAPI ZOVAset_row(HGLOBAL hImage, DWORD iRow);
DWORD WINAPI ZOVAbuildDIBhead(HGLOBAL hImage, IMAGEDESC *lpDesc);
DWORD WINAPI ZOVAprint(DWORD a, DWORD b, DWORD c, DWORD d);
DWORD WINAPI ZOVArender(DWORD a, DWORD b, DWORD c, DWORD d);
DWORD WINAPI ZOVAerror_string(LPSTR lpBuffer, DWORD cchBuffer);
LPCSTR __cdecl ZOVAget_ver(void);
DWORD WINAPI ZOVAimg_name(HGLOBAL hImage, DWORD dwUnused);
DWORD WINAPI ZOVAescape(DWORD a, DWORD b, DWORD c, DWORD d);
DWORD WINAPI ZOVAset_page(HGLOBAL hImage, DWORD iPage);
DWORD WINAPI ZOVAget_page(HGLOBAL hImage, DWORD *lpPage);
DWORD WINAPI ZOVAverify_img(const BYTE *lpBytes, DWORD dwUnused1, DWORD dwUnused2);
void WINAPI WEP(DWORD dwUnused);

/* Pointer types of the exports, for hosts that resolve them by ordinal. */
typedef DWORD (WINAPI *PFN_ZOVAset_ext)(int, LPCSTR);
typedef DWORD (WINAPI *PFN_ZOVAinit_image)(DWORD, HGLOBAL *, DWORD, LONG, LONG, const IOPROCS *);
typedef DWORD (WINAPI *PFN_ZOVAclose_image)(HGLOBAL);
typedef DWORD (WINAPI *PFN_ZOVAopen)(HGLOBAL, DWORD);
typedef DWORD (WINAPI *PFN_ZOVAclose_keep)(HGLOBAL);
typedef DWORD (WINAPI *PFN_ZOVAread_rows)(HGLOBAL, BYTE *, DWORD, DWORD, DWORD, PROGRESSINFO *);
typedef DWORD (WINAPI *PFN_ZOVAset_row)(HGLOBAL, DWORD);
typedef DWORD (WINAPI *PFN_ZOVAbuildDIBhead)(HGLOBAL, IMAGEDESC *);
typedef DWORD (WINAPI *PFN_ZOVAprint)(DWORD, DWORD, DWORD, DWORD);
typedef DWORD (WINAPI *PFN_ZOVArender)(DWORD, DWORD, DWORD, DWORD);
typedef DWORD (WINAPI *PFN_ZOVAerror_string)(LPSTR, DWORD);
typedef LPCSTR (__cdecl *PFN_ZOVAget_ver)(void);
typedef DWORD (WINAPI *PFN_ZOVAimg_name)(HGLOBAL, DWORD);
typedef DWORD (WINAPI *PFN_ZOVAescape)(DWORD, DWORD, DWORD, DWORD);
typedef DWORD (WINAPI *PFN_ZOVAset_page)(HGLOBAL, DWORD);
typedef DWORD (WINAPI *PFN_ZOVAget_page)(HGLOBAL, DWORD *);
typedef DWORD (WINAPI *PFN_ZOVAverify_img)(const BYTE *, DWORD, DWORD);
typedef void (WINAPI *PFN_WEP)(DWORD);

/* The exports as a host holds them once it has resolved them by ordinal. */
typedef struct PCXENTRIES {
    PFN_ZOVAset_ext      set_ext;
    PFN_ZOVAinit_image   init_image;
    PFN_ZOVAclose_image  close_image;
    PFN_ZOVAopen         open;
    PFN_ZOVAclose_keep   close_keep;
    PFN_ZOVAread_rows    read_rows;
    PFN_ZOVAset_row      set_row;
    PFN_ZOVAbuildDIBhead build_dib;
    PFN_ZOVAprint        print;
    PFN_ZOVArender       render;
    PFN_ZOVAerror_string error_string;
    PFN_ZOVAget_ver      get_ver;
    PFN_ZOVAimg_name     img_name;
    PFN_ZOVAescape       escape;
    PFN_ZOVAset_page     set_page;
    PFN_ZOVAget_page     get_page;
    PFN_ZOVAverify_img   verify_img;
    PFN_WEP              wep;
} PCXENTRIES;

#ifdef __cplusplus
}
#endif

#endif /* PCXPLUGIN_H */
