"""Files on which the decoders do not all give the plug-in's picture, and why.

Every file not named here must decode, through the plug-in and through every
independent decoder that reads its kind of file, to exactly the same RGB
pixels, and the plug-in's pixels must be the source picture (the PNG beside a
public sample file).

For a named file:
  "plugin": what the plug-in must show instead of the source picture:
      "source"       the source picture (the default where there is one)
      "ega"          the source's header-Colormap indices shown with the fixed
                     16-colour table of Version 3 and 4 pages
      "black-white"  the source's header-Colormap indices shown black and white,
                     as every 1-bit page is
      "format-rules" the format's run rules decoded in the test itself (see
                     runs_cut_at_line_end in conformance.py)
      "fails"        the host refuses the file
      a decoder's name: that decoder's output
  "decoders": {decoder: ("fails" | "differs", why)} -- each stated outcome
      must occur; a decoder that starts to agree fails the test, so the table
      stays true.

Versions: Debian 12's Pillow 9.4, netpbm 11.1, ImageMagick 6.9.11, GraphicsMagick 1.3.40.
"""

IM_INVERTS = ("differs", "ImageMagick shows 1-bit pages inverted: index 0 as white")
IM_OWN_PALETTE = ("differs", "ImageMagick does not show pages of 1-bit planes or of packed 2- and 4-bit "
                             "pixels through their header Colormap")
PILLOW_NO_MODE = ("fails", "Pillow has no mode for this layout (packed 2- and 4-bit, 3 planes of 1 bit, "
                           "4 planes of 8 bits): 'unknown PCX mode'")
PILLOW_RUNS_IN_STORED = ("fails", "Pillow ignores Encoding 0 and takes stored bytes of 0xC0 and above as run "
                                  "counts, which overruns its line buffer")
NETPBM_ENCODING1_ONLY = ("fails", "pcxtoppm knows Encoding 1 only: 'unknown encoding scheme: 0'")
NETPBM_1BIT_COLORMAP = ("differs", "pcxtoppm shows a 1-bit page through the first two Colormap entries; the "
                                   "plug-in shows every 1-bit page black and white")
PILLOW_PLANE_BYTES = ("differs", "Pillow 9.4 unpacks bit planes at (width + 7) / 8 bytes each and ignores "
                                 "a longer BytesPerLine, so it takes later planes from the filler bytes")

EXPECTED = {
    # --- netpbm ---
    "netpbm-pbm": {"decoders": {"imagemagick": IM_INVERTS}},
    # Two colours that are not black and white in the Colormap of a 1-bit page:
    # the plug-in shows 1-bit pages black and white whatever the Colormap says.
    "netpbm-planes1": {"plugin": "black-white",
                       "decoders": {"netpbm": NETPBM_1BIT_COLORMAP,
                                    "imagemagick": ("differs", "ImageMagick inverts the black and white page")}},
    "netpbm-packed1": {"plugin": "black-white",
                       "decoders": {"netpbm": NETPBM_1BIT_COLORMAP,
                                    "imagemagick": ("differs", "ImageMagick inverts the black and white page")}},
    "netpbm-planes2": {"decoders": {"imagemagick": IM_OWN_PALETTE}},
    "netpbm-planes3": {"decoders": {"pillow": PILLOW_NO_MODE, "imagemagick": IM_OWN_PALETTE}},
    "netpbm-planes4": {"decoders": {"imagemagick": IM_OWN_PALETTE}},
    "netpbm-packed2": {"decoders": {"pillow": PILLOW_NO_MODE, "imagemagick": IM_OWN_PALETTE}},
    "netpbm-packed4": {"decoders": {"pillow": PILLOW_NO_MODE, "imagemagick": IM_OWN_PALETTE}},
    "netpbm-stdpalette": {"decoders": {"imagemagick": ("differs", "ImageMagick shows 4-plane pages through "
                                                                  "a table of its own whose light colours "
                                                                  "have 0 where the Colormap has 85")}},
    "netpbm-xpos-ypos": {"decoders": {"imagemagick": IM_OWN_PALETTE}},
    # Ymin of -3: the picture is Ymax - Ymin + 1 rows all the same.
    "netpbm-negative-ypos": {"decoders": {
        "pillow": ("fails", "Pillow refuses a negative Ymin: 'cannot identify image file'"),
        "imagemagick": ("fails", "ImageMagick refuses a negative Ymin: 'improper image header'"),
        "graphicsmagick": ("fails", "GraphicsMagick refuses a negative Ymin: 'Improper image header'")}},

    # --- ImageMagick ---
    "im-alpha": {"decoders": {
        "pillow": PILLOW_NO_MODE,
        "netpbm": ("differs", "pcxtoppm composes the fourth plane as alpha over black; the plug-in shows "
                              "planes 0 to 2 as red, green and blue and leaves the alpha plane out")}},
    "im-none-truecolor": {"decoders": {"pillow": PILLOW_RUNS_IN_STORED, "netpbm": NETPBM_ENCODING1_ONLY}},
    "im-none-palette": {"decoders": {"netpbm": NETPBM_ENCODING1_ONLY}},
    "im-dcx-none": {"decoders": {"pillow": PILLOW_RUNS_IN_STORED}},

    # --- GraphicsMagick: pages stored without compression by default ---
    "gm-default": {"decoders": {"pillow": PILLOW_RUNS_IN_STORED, "netpbm": NETPBM_ENCODING1_ONLY}},
    "gm-palette": {"decoders": {"pillow": PILLOW_RUNS_IN_STORED, "netpbm": NETPBM_ENCODING1_ONLY}},
    "gm-bw": {"decoders": {"imagemagick": IM_INVERTS}},
    "gm-dcx": {"decoders": {"pillow": PILLOW_RUNS_IN_STORED}},

    # --- Pillow ---
    "pillow-1": {"decoders": {"imagemagick": IM_INVERTS}},

    # --- public sample files ---
    # Version 3: the plug-in shows it with the fixed 16-colour table, which is
    # what Version 3 ("no palette information") means; the sample's PNG and
    # the other readers use the header Colormap.
    "corpus/pcx-crate/tiny.pcx": {"plugin": "ega", "decoders": {
        "pillow": PILLOW_PLANE_BYTES,
        "netpbm": ("differs", "pcxtoppm shows Version 3 pages through the header Colormap"),
        "imagemagick": ("differs", "ImageMagick shows Version 3 pages through a palette of its own"),
        "graphicsmagick": ("differs", "GraphicsMagick shows Version 3 pages through the header Colormap")}},
    "corpus/pcx-crate/cga/CGA_BW.PCX": {"decoders": {
        "netpbm": ("differs", "pcxtoppm shows a 1-bit page through its first two Colormap entries, here "
                              "both black"),
        "imagemagick": IM_INVERTS}},
    "corpus/pcx-crate/cga/CGA_FSD.PCX": {"decoders": {"pillow": PILLOW_NO_MODE}},
    "corpus/pcx-crate/cga/CGA_RGBI.PCX": {"decoders": {"pillow": PILLOW_NO_MODE,
                                                       "imagemagick": IM_OWN_PALETTE}},
    "corpus/pcx-crate/cga/CGA_TST1.PCX": {"decoders": {"pillow": PILLOW_NO_MODE,
                                                       "imagemagick": IM_OWN_PALETTE}},
    # BytesPerLine 12 for a width of 88: runs cross line ends. The plug-in cuts
    # each run at the end of its line and shows the pixels beyond BytesPerLine
    # as 0; every other reader gives up.
    "corpus/pillow/01r_00.pcx": {"plugin": "format-rules", "decoders": {
        "pillow": ("fails", "Pillow: 'image file is truncated'"),
        "netpbm": ("fails", "pcxtoppm wants the 256-colour marker right after the image data"),
        "imagemagick": ("fails", "ImageMagick: 'unexpected end-of-file'"),
        "graphicsmagick": ("fails", "GraphicsMagick: 'Improper image header'")}},
    # Encoding 32: identification wants Encoding 1 for a plain PCX image, so
    # the host does not take it; the other readers refuse it too.
    "corpus/pillow/ossfuzz-4836216264589312.pcx": {"plugin": "fails"},
    # 1 x 1 pixel of 4 planes with BytesPerLine 2: colour 3, red in the Colormap.
    "corpus/pillow/p_4_planes.pcx": {"decoders": {"pillow": PILLOW_PLANE_BYTES}},
    "corpus/pillow/pil184.pcx": {"decoders": {"imagemagick": IM_INVERTS}},
}
