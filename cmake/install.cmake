# The installed tree of a Windows build, one per architecture:
#   bin/                 pcxread.dll, pcxconv.exe and whatever else calls
#                        pcx_install_programs()
#   include/             the host headers
#   lib/                 libpcxread.dll.a (the import library) and pcxread.def
#   lib/cmake/pcxread/   pcxreadConfig.cmake, its version file and the
#                        imported target pcxread::pcxread
# and its ZIP from CPack (cpack in the build folder). The native build
# installs nothing.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Programs and DLLs of this tree that belong in bin/: a target in any
# CMakeLists.txt of the tree calls pcx_install_programs(target...). A COM
# server built as a MODULE library lands in bin/ as well.
function(pcx_install_programs)
    if(PCX_WINDOWS)
        install(TARGETS ${ARGN}
                RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
endfunction()

if(NOT PCX_WINDOWS)
    return()
endif()

set(PCX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/pcxread)
install(TARGETS pcxread EXPORT pcxreadTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# pcxplugin.h and what it includes (windows.h aside).
install(FILES ${PROJECT_SOURCE_DIR}/include/pcxplugin.h ${PROJECT_SOURCE_DIR}/include/pcxerrors.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/Pcx/Pcx/pcxread.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT pcxreadTargets NAMESPACE pcxread:: DESTINATION ${PCX_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pcxreadConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/pcxreadConfig.cmake
                              INSTALL_DESTINATION ${PCX_PACKAGE_DIR})
# The version file also refuses a host of the other pointer size: a 32-bit
# host cannot load the 64-bit DLL, nor the other way round.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/pcxreadConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/pcxreadConfig.cmake ${CMAKE_BINARY_DIR}/pcxreadConfigVersion.cmake
        DESTINATION ${PCX_PACKAGE_DIR})

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME pcxread)
set(CPACK_PACKAGE_VENDOR pcxread)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PCX/DCX image-reader plug-in")
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(PCX_PACKAGE_ARCH win64)
else()
    set(PCX_PACKAGE_ARCH win32)
endif()
set(CPACK_PACKAGE_FILE_NAME pcxread-${PROJECT_VERSION}-${PCX_PACKAGE_ARCH})
# The ZIP's programs without their debugging information (the build's keep it).
set(CPACK_STRIP_FILES ON)
include(CPack)
