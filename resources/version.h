/* The version resource's values. The string table's texts are in
 * include/pcxerrors.h, the one list of the plug-in's errors. */
#ifndef PCX_VERSION_H
#define PCX_VERSION_H

#define PCX_FILEVERSION_BIN     2,0,0,1
#define PCX_FILEVERSION_TEXT    "2.0.0.1"
#define PCX_PRODUCTVERSION_BIN  2,0,0,1
#define PCX_PRODUCTVERSION_TEXT "2.00.1"
#define PCX_MODULE_NAME         "pcxread.dll"

#endif /* PCX_VERSION_H */
