/* The module's message texts: the one source for the string table of the
 * DLL's resource script and for the native build's LoadStringA. */
#ifndef PCX_MESSAGES_H
#define PCX_MESSAGES_H

#define PCX_MSG_1    "Cannot open file."
#define PCX_MSG_2    "Error reading from file."
#define PCX_MSG_3    "Unable to allocate memory for image."
#define PCX_MSG_4    "Invalid image handle."
#define PCX_MSG_5    "Unexpected End of PCX File reached."
#define PCX_MSG_6    "Corvane Internal Error: Tried to print PCX file from DLL."
#define PCX_MSG_7    "Invalid PCX header information."
#define PCX_MSG_8    "Unsupported PCX version in file."
#define PCX_MSG_1000 "Zsoft PCX/DCX~*.pcx;*.dcx~"

/* The version resource. */
#define PCX_FILEVERSION_BIN     2,0,0,1
#define PCX_FILEVERSION_TEXT    "2.0.0.1"
#define PCX_PRODUCTVERSION_BIN  2,0,0,1
#define PCX_PRODUCTVERSION_TEXT "2.00.1"
#define PCX_MODULE_NAME         "pcxread.dll"

#endif /* PCX_MESSAGES_H */
