/* The module's version, its one place: the version resource, the text of
 * ZOVAget_ver and the project VERSION of CMakeLists.txt (which reads the
 * four numbers from here) come from these numbers. Plain preprocessor
 * text, so that the resource compiler can read it too. */
#ifndef PCX_VERSION_H
#define PCX_VERSION_H

#define PCX_VERSION_MAJOR 2
#define PCX_VERSION_MINOR 0
#define PCX_VERSION_PATCH 0
#define PCX_VERSION_BUILD 1

#define PCX_VERSION_STR_(x) #x
#define PCX_VERSION_STR(x)  PCX_VERSION_STR_(x)

#define PCX_FILEVERSION_BIN     PCX_VERSION_MAJOR,PCX_VERSION_MINOR,PCX_VERSION_PATCH,PCX_VERSION_BUILD
#define PCX_FILEVERSION_TEXT    PCX_VERSION_STR(PCX_VERSION_MAJOR) "." PCX_VERSION_STR(PCX_VERSION_MINOR) "." \
                                PCX_VERSION_STR(PCX_VERSION_PATCH) "." PCX_VERSION_STR(PCX_VERSION_BUILD)
#define PCX_PRODUCTVERSION_BIN  PCX_FILEVERSION_BIN
/* Major, minor in two digits (a minor below 10), build: "2.00.1". */
#define PCX_PRODUCTVERSION_TEXT PCX_VERSION_STR(PCX_VERSION_MAJOR) ".0" PCX_VERSION_STR(PCX_VERSION_MINOR) "." \
                                PCX_VERSION_STR(PCX_VERSION_BUILD)
/* Major and minor, for ZOVAget_ver: "2.0". */
#define PCX_VERSION_TEXT        PCX_VERSION_STR(PCX_VERSION_MAJOR) "." PCX_VERSION_STR(PCX_VERSION_MINOR)
#define PCX_MODULE_NAME         "pcxread.dll"

#endif /* PCX_VERSION_H */
