# The source of a library that the Windows builds compile: Debian's source
# package, which scripts/setup.sh fetches into deps/<folder>. Sets the cache
# path VAR (a build may point it elsewhere) and stops the configuration when
# FILE, a file of that source, is not there.
function(pcx_deps_source var name folder file)
    set(${var} ${PROJECT_SOURCE_DIR}/deps/${folder} CACHE PATH "${name} source tree")
    if(NOT EXISTS ${${var}}/${file})
        message(FATAL_ERROR "${name} source not found in ${${var}}: run scripts/setup.sh")
    endif()
endfunction()
