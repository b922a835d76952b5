/* The plug-in's errors: each code, the status that a failure with it
 * returns, and its message in the module's string table (the code is the
 * string's id). The one list of them: the error codes, the string table of
 * the resource script, the native stand-in's LoadStringA, the reader's
 * fail() and the tests' expected messages are all made from it.
 * Plain preprocessor text, so that the resource compiler can read it too. */
#ifndef PCXERRORS_H
#define PCXERRORS_H

/* X(code, name, status, message) */
#define PCX_ERROR_LIST(X)                                                                   \
    X(1, ERR_OPEN,    RC_OPEN_ERROR,    "Cannot open file.")                                \
    X(2, ERR_READ,    RC_FILE_ERROR,    "Error reading from file.")                         \
    X(3, ERR_MEMORY,  RC_NO_MEMORY,     "Unable to allocate memory for image.")             \
    X(4, ERR_HANDLE,  RC_BAD_HANDLE,    "Invalid image handle.")                            \
    X(5, ERR_EOF,     RC_FILE_ERROR,    "Unexpected End of PCX File reached.")              \
    X(6, ERR_PRINT,   RC_NOT_SUPPORTED, "Corvane Internal Error: Tried to print PCX file from DLL.") \
    X(7, ERR_HEADER,  RC_FILE_ERROR,    "Invalid PCX header information.")                  \
    X(8, ERR_VERSION, RC_FILE_ERROR,    "Unsupported PCX version in file.")

/* String 1000: the file-dialog filter the module offers its host. */
#define IDS_FILTER      1000
#define PCX_FILTER_TEXT "Zsoft PCX/DCX~*.pcx;*.dcx~"

#ifndef RC_INVOKED
/* Error codes left in the calling thread's slot. */
#define PCX_ERROR_ENUM(code, name, status, message) name = code,
enum { PCX_ERROR_LIST(PCX_ERROR_ENUM) };
#undef PCX_ERROR_ENUM

#ifdef __cplusplus
/* The message of an error code, as the string table holds it; "" for a
 * code that has none (0, no failure yet). */
constexpr const char *pcx_error_message(int code)
{
#define PCX_ERROR_TEXT(c, name, status, message) if (code == c) return message;
    PCX_ERROR_LIST(PCX_ERROR_TEXT)
#undef PCX_ERROR_TEXT
    return "";
}

/* The code whose message `text` is: how a host that has only
 * ZOVAerror_string learns the code of the thread's last failure. 0 for any
 * other text, "" (no failure yet) among them. */
constexpr int pcx_error_code(const char *text)
{
    if (!text)
        return 0;
    auto same = [](const char *a, const char *b) {
        while (*a && *a == *b)
            a++, b++;
        return *a == *b;
    };
#define PCX_ERROR_FIND(c, name, status, message) if (same(text, message)) return c;
    PCX_ERROR_LIST(PCX_ERROR_FIND)
#undef PCX_ERROR_FIND
    return 0;
}
static_assert(pcx_error_code("Invalid PCX header information.") == 7 && pcx_error_code("") == 0 &&
                  pcx_error_code("Invalid PCX header information") == 0,
              "pcx_error_code");
#endif
#endif

#endif /* PCXERRORS_H */
