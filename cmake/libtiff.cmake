# libtiff for pcxconv's TIFF writer: Debian's libtiff-dev:i386 natively (the
# native build is 32-bit); for mingw the source of Debian's package, which
# scripts/setup.sh fetches into deps/tiff, built here with the codecs the
# writer uses (CCITT Group 4, Deflate and its predictor) and no others, from
# the files those need alone. Defines the target pcx_tiff.
function(pcx_libtiff)
if(PCX_WINDOWS)
    pcx_deps_source(PCX_TIFF_SOURCE_DIR libtiff tiff libtiff/tif_dirwrite.c)
    set(src ${PCX_TIFF_SOURCE_DIR}/libtiff)
    find_library(PCX_MINGW_ZLIB NAMES libz.a z REQUIRED)

    # The two configuration headers, from the source's own templates.
    set(CCITT_SUPPORT 1)
    set(ZIP_SUPPORT 1)
    set(USE_WIN32_FILEIO 1)
    set(HAVE_ASSERT_H 1)
    set(HAVE_FCNTL_H 1)
    set(HAVE_IO_H 1)
    set(HAVE_SYS_TYPES_H 1)
    set(HAVE_UNISTD_H 1)
    set(HAVE_IEEEFP 1)
    set(HOST_FILLORDER FILLORDER_LSB2MSB)
    set(HOST_BIG_ENDIAN 0)
    foreach(bits 8 16 32 64)
        set(TIFF_INT${bits}_T int${bits}_t)
        set(TIFF_UINT${bits}_T uint${bits}_t)
    endforeach()
    math(EXPR SIZEOF_SIZE_T "${CMAKE_SIZEOF_VOID_P}")
    math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
    set(TIFF_SSIZE_T int${bits}_t)
    set(STRIP_SIZE_DEFAULT 8192)
    set(TIFF_MAX_DIR_COUNT 1048576)
    set(PACKAGE_NAME LibTIFF)
    set(PACKAGE_VERSION 4.5.0)
    set(config ${CMAKE_CURRENT_BINARY_DIR}/tiff-config)
    configure_file(${src}/tiffconf.h.cmake.in ${config}/tiffconf.h)
    configure_file(${src}/tif_config.h.cmake.in ${config}/tif_config.h)

    # Opening, directories, strips, the two codecs and the Win32 allocation
    # and error routines; no reading of pixels, no other codec.
    set(files aux close codec compress dir dirinfo dirread dirwrite dumpmode error extension fax3 fax3sm
              flush hash_set open predict print read strip swab tile version warning win32 write zip)
    list(TRANSFORM files PREPEND ${src}/tif_)
    list(TRANSFORM files APPEND .c)
    add_library(pcx_tiff STATIC ${files})
    target_include_directories(pcx_tiff SYSTEM PUBLIC ${src} ${config})
    target_compile_options(pcx_tiff PRIVATE -w -O2)
    target_link_libraries(pcx_tiff PUBLIC ${PCX_MINGW_ZLIB})
else()
    find_path(PCX_TIFF_INCLUDE tiffio.h HINTS /usr/include/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
    find_library(PCX_TIFF_LIB NAMES tiff PATHS /usr/lib/i386-linux-gnu NO_DEFAULT_PATH REQUIRED)
    add_library(pcx_tiff INTERFACE)
    target_include_directories(pcx_tiff SYSTEM INTERFACE ${PCX_TIFF_INCLUDE})
    target_link_libraries(pcx_tiff INTERFACE ${PCX_TIFF_LIB})
endif()
endfunction()
pcx_libtiff()
