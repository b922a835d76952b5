# PCX_WINE_ENV: the environment of tests run under Wine, as a CTest
# ENVIRONMENT list: the build folder's private prefix and cmake/wine.env,
# which scripts/wine-env.sh reads too.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/wine.env PCX_WINE_SETTINGS REGEX "^[A-Za-z_][A-Za-z0-9_]*=")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/wine.env)
set(PCX_WINE_ENV "WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix" ${PCX_WINE_SETTINGS})
