# libharu, the PDF library of pcxconv's PDF writer: Debian's libhpdf-dev:i386
# natively; for mingw its source from the Debian source package, which
# scripts/setup.sh fetches into deps/libharu, built here without libpng (the
# writer gives it no PNG file) with the mingw zlib. Only the files that a
# document of images needs: no fonts beyond the base set that the document
# code names, no CJK tables, no PNG or JPEG loading.
# Gives PCX_HPDF (to link) and PCX_HPDF_INCLUDE.
if(PCX_WINDOWS)
    pcx_deps_source(PCX_HARU_SOURCE_DIR libharu libharu src/hpdf_doc.c)
    find_library(PCX_MINGW_ZLIB NAMES libz.a z REQUIRED)
    set(files
        hpdf_annotation hpdf_array hpdf_binary hpdf_boolean hpdf_catalog hpdf_destination hpdf_dict
        hpdf_doc hpdf_doc_png hpdf_encoder hpdf_encoder_utf hpdf_encrypt hpdf_encryptdict hpdf_error
        hpdf_exdata hpdf_ext_gstate hpdf_font hpdf_font_cid hpdf_font_tt hpdf_font_type1 hpdf_fontdef
        hpdf_fontdef_base14 hpdf_fontdef_cid hpdf_fontdef_tt hpdf_fontdef_type1 hpdf_gstate hpdf_image
        hpdf_image_ccitt hpdf_image_png hpdf_info hpdf_list hpdf_mmgr hpdf_name hpdf_namedict hpdf_null
        hpdf_number hpdf_objects hpdf_outline hpdf_page_label hpdf_page_operator hpdf_pages hpdf_pdfa
        hpdf_real hpdf_streams hpdf_string hpdf_u3d hpdf_utils hpdf_xref hpdf_3dmeasure)
    list(TRANSFORM files PREPEND ${PCX_HARU_SOURCE_DIR}/src/)
    list(TRANSFORM files APPEND .c)
    add_library(hpdf STATIC ${files})
    target_include_directories(hpdf SYSTEM PUBLIC ${PCX_HARU_SOURCE_DIR}/include)
    target_compile_definitions(hpdf PUBLIC LIBHPDF_HAVE_NOPNGLIB)
    target_compile_options(hpdf PRIVATE -w -O2)
    # Its Group 4 encoder carries a copy of libtiff's code tables under
    # libtiff's names, which the static link with libtiff would meet twice.
    set_source_files_properties(${PCX_HARU_SOURCE_DIR}/src/hpdf_image_ccitt.c PROPERTIES COMPILE_DEFINITIONS
                                "TIFFFaxWhiteCodes=hpdf_FaxWhiteCodes;TIFFFaxBlackCodes=hpdf_FaxBlackCodes")
    target_link_libraries(hpdf PUBLIC ${PCX_MINGW_ZLIB})
    set(PCX_HPDF hpdf)
    set(PCX_HPDF_INCLUDE "")
else()
    # The native build is 32-bit: the i386 library of libhpdf-dev:i386.
    find_path(PCX_HPDF_INCLUDE hpdf.h REQUIRED)
    find_library(PCX_HPDF_LIB NAMES hpdf PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
    set(PCX_HPDF ${PCX_HPDF_LIB})
endif()
