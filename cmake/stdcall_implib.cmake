# Makes the import library of the 32-bit pcxread.dll for hosts that call its
# entries by their declarations: each __stdcall entry under its decorated
# symbol (_ZOVAverify_img@12, the bytes of arguments from the DLL's own
# symbol table), each importing the DLL's undecorated export.
#   NM, DLLTOOL  the toolchain's nm and dlltool
#   DLL          the linked pcxread.dll
#   DEF          the module definition file (name @ordinal lines)
#   OUT_DEF      the decorated definition file to write
#   IMPLIB       the import library to write
execute_process(COMMAND ${NM} ${DLL} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${DLL} failed")
endif()
file(STRINGS ${DEF} lines)
set(out "")
foreach(line IN LISTS lines)
    if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)[ \t]*$")
        set(name ${CMAKE_MATCH_1})
        set(ordinal ${CMAKE_MATCH_2})
        if(symbols MATCHES "[ \t]T _${name}@([0-9]+)\n")
            string(APPEND out "    ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
        elseif(symbols MATCHES "[ \t]T _${name}\n")
            # __cdecl: no decoration.
            string(APPEND out "    ${name} @${ordinal}\n")
        else()
            message(FATAL_ERROR "${DLL} has no symbol for ${name}: is it stripped?")
        endif()
    elseif(line MATCHES "^(LIBRARY|EXPORTS)")
        string(APPEND out "${line}\n")
    endif()
endforeach()
file(WRITE ${OUT_DEF} "${out}")
# -k: the decorated names import the names the DLL exports.
execute_process(COMMAND ${DLLTOOL} -k -d ${OUT_DEF} -D pcxread.dll -l ${IMPLIB} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${DLLTOOL} could not write ${IMPLIB}")
endif()
