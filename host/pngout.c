/* stb_image_write lives here alone: it is built without our warnings. The
 * encoder writes through a callback, so the caller keeps its own file (the
 * temporary name it renames when all is well). */
#include "pngout.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

typedef struct SINK {
    FILE *fp;
    int   fOk;
} SINK;

static void write_chunk(void *context, void *data, int size)
{
    SINK *s = (SINK *)context;
    if (s->fOk && size > 0 && fwrite(data, 1, (size_t)size, s->fp) != (size_t)size)
        s->fOk = 0;
}

int png_write_rgb(FILE *fp, int w, int h, const unsigned char *rgb)
{
    SINK s = { fp, 1 };
    if (!stbi_write_png_to_func(write_chunk, &s, w, h, 3, rgb, w * 3))
        return 0;
    return s.fOk;
}
