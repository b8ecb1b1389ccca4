# cmake -P ZephSetupPack.cmake: stages one payload and packs it with 7zz.
#   STAGE    folder to stage in (emptied first)
#   FILES    "relative/path=source file" items joined by "|" ("relative/path="
#            for an empty placeholder of a maker's file we do not build)
#   ARCHIVE  the 7z archive to write
#   SEVENZIP the 7zz program
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE})
string(REPLACE "|" ";" pairs "${FILES}")
foreach(pair IN LISTS pairs)
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} relative)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${pair}" ${from} -1 source)
  get_filename_component(folder ${STAGE}/${relative} DIRECTORY)
  file(MAKE_DIRECTORY ${folder})
  if(source STREQUAL "")
    file(WRITE ${STAGE}/${relative} "")
  else()
    file(COPY_FILE ${source} ${STAGE}/${relative} ONLY_IF_DIFFERENT)
  endif()
endforeach()
file(REMOVE ${ARCHIVE})
# One solid LZMA2 block, as the maker's payloads.
execute_process(COMMAND ${SEVENZIP} a -t7z -bso0 -bsp0 -m0=LZMA2 -mx=5 -ms=on ${ARCHIVE} .
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "7zz could not pack ${STAGE}")
endif()
