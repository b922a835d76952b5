/* PNG output through stb_image_write. */
#ifndef PCXCONV_PNGOUT_H
#define PCXCONV_PNGOUT_H

#include <stdio.h>

/* Writes w x h RGB pixels, top row first, as a PNG to fp; 0 on failure. */
int png_write_rgb(FILE *fp, int w, int h, const unsigned char *rgb);

#endif /* PCXCONV_PNGOUT_H */
