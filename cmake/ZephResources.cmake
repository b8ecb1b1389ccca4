# zeph_add_resources(<target>
#     [VERSION a.b.c.d [PRODUCT_VERSION a.b.c.d]]
#     [STRINGS id text [id text ...]]
#     [RESOURCES type name file [type name file ...]])
# Writes the target's resource trailer with kqres after each link. Changing
# a resource file relinks the target.
function(zeph_add_resources target)
  cmake_parse_arguments(R "" "VERSION;PRODUCT_VERSION" "STRINGS;RESOURCES" ${ARGN})
  set(commands)
  if(R_VERSION)
    list(APPEND commands COMMAND $<TARGET_FILE:kqres> version $<TARGET_FILE:${target}>
         ${R_VERSION} ${R_PRODUCT_VERSION})
  endif()
  list(LENGTH R_STRINGS n)
  math(EXPR odd "${n} % 2")
  if(odd)
    message(FATAL_ERROR "zeph_add_resources(${target}): STRINGS takes id/text pairs")
  endif()
  while(R_STRINGS)
    list(POP_FRONT R_STRINGS id text)
    list(APPEND commands COMMAND $<TARGET_FILE:kqres> string $<TARGET_FILE:${target}> ${id}
         "${text}")
  endwhile()
  list(LENGTH R_RESOURCES n)
  math(EXPR rest "${n} % 3")
  if(rest)
    message(FATAL_ERROR "zeph_add_resources(${target}): RESOURCES takes type/name/file triples")
  endif()
  while(R_RESOURCES)
    list(POP_FRONT R_RESOURCES type name file)
    list(APPEND commands COMMAND $<TARGET_FILE:kqres> add $<TARGET_FILE:${target}> ${type}
         ${name} ${file})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${file})
  endwhile()
  if(commands)
    add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
    add_dependencies(${target} kqres)
  endif()
endfunction()
