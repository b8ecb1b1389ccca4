# zeph_delay_import(<target> <dll target>...): on Windows, <target> imports
# those DLLs lazily: the loader binds each on the first call into it, so the
# program starts where the DLL is not beside it. The delay-import libraries
# are made by dlltool from the DLLs' export tables, and linked whole so that
# every reference binds to them rather than to the ordinary import library.
#
# cmake -P ZephDelayImport.cmake with DLL, OBJDUMP, DLLTOOL and OUT: writes
# the delay-import library OUT for the DLL.
if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "objdump could not read ${DLL}")
  endif()
  get_filename_component(name ${DLL} NAME)
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(.*)" table "${dump}")
  string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" rows "${CMAKE_MATCH_1}")
  set(def "LIBRARY ${name}\nEXPORTS\n")
  foreach(row IN LISTS rows)
    string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "" symbol "${row}")
    # C names only: a DLL that exports everything also exports C++
    # runtime data (template statics) that must not become thunks.
    if(NOT symbol MATCHES "^_Z")
      string(APPEND def "  ${symbol}\n")
    endif()
  endforeach()
  file(WRITE ${OUT}.def "${def}")
  execute_process(COMMAND ${DLLTOOL} --input-def ${OUT}.def --dllname ${name}
                          --output-delaylib ${OUT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dlltool could not make ${OUT}")
  endif()
  return()
endif()

function(zeph_delay_import target)
  if(NOT WIN32)
    return()
  endif()
  find_program(ZEPH_DLLTOOL NAMES ${ZEPH_MINGW_TRIPLE}-dlltool REQUIRED)
  set(libraries)
  foreach(dll IN LISTS ARGN)
    set(library ${CMAKE_CURRENT_BINARY_DIR}/delay/lib${dll}_delay.a)
    add_custom_command(OUTPUT ${library}
      COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:${dll}> -DOBJDUMP=${CMAKE_OBJDUMP}
              -DDLLTOOL=${ZEPH_DLLTOOL} -DOUT=${library} -P ${CMAKE_SOURCE_DIR}/cmake/ZephDelayImport.cmake
      DEPENDS ${dll} ${CMAKE_SOURCE_DIR}/cmake/ZephDelayImport.cmake
      COMMENT "Delay-import library of ${dll} for ${target}" VERBATIM)
    list(APPEND libraries ${library})
  endforeach()
  add_custom_target(${target}_delay_imports DEPENDS ${libraries})
  add_dependencies(${target} ${target}_delay_imports)
  list(JOIN libraries " " joined)
  target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive ${joined} -Wl,--no-whole-archive")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${libraries})
endfunction()
