# The installed tree as a Windows developer gets it: installs the build into
# a fresh folder, checks its layout, configures and builds the host project
# of host/ against it with the build's own toolchain, and runs the host
# under Wine on a sample. Each step's failure names the step.
#   BUILD_DIR  the build folder to install
#   WORK       a scratch folder (emptied first)
#   TOOLCHAIN  the toolchain file of the build
#   GENERATOR  the build's generator
#   EMULATOR   Wine's loader for the build's programs
#   SAMPLE     the file the host opens
cmake_minimum_required(VERSION 3.20)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0)
        message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
    endif()
    set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
set(prefix ${WORK}/pcxread)
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(missing "")
foreach(f bin/pcxread.dll bin/pcxconv.exe include/pcxplugin.h include/pcxerrors.h lib/libpcxread.dll.a
          lib/pcxread.def lib/cmake/pcxread/pcxreadConfig.cmake lib/cmake/pcxread/pcxreadConfigVersion.cmake
          lib/cmake/pcxread/pcxreadTargets.cmake)
    if(NOT EXISTS ${prefix}/${f})
        list(APPEND missing ${f})
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "the installed tree has no ${missing}")
endif()

run("configuring the host project" ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/host -B ${WORK}/build
    -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${prefix})
run("building the host project" ${CMAKE_COMMAND} --build ${WORK}/build)

# The host opens the file by a name relative to its folder, as Wine maps it.
file(COPY ${SAMPLE} DESTINATION ${WORK}/build)
get_filename_component(name ${SAMPLE} NAME)
execute_process(COMMAND ${EMULATOR} host.exe ${name} WORKING_DIRECTORY ${WORK}/build
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(REPLACE "\r\n" "\n" out "${out}")
set(want "version: PCX/DCX File Reader V2.0
verify: 1 0
page 0: 48 x 32, 24 bits, 3 pages
page 1: 64 x 40, 8 bits, 3 pages
rows: 1
")
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
    message(FATAL_ERROR "the host exited with ${rc} and printed\n${out}${err}\nnot\n${want}")
endif()
message(STATUS "the host built against ${prefix} printed\n${out}")
