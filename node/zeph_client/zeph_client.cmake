# The node interface: its node code joins zeph_node; libzeph_client.so is the
# exports over it, with only the 24 exported names visible.
file(GLOB zc_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
target_sources(zeph_node PRIVATE ${zc_sources})

# The exports, also linked by the tests that fill the module entries.
add_library(zeph_client_exports OBJECT ${CMAKE_CURRENT_LIST_DIR}/dll/zeph_client.cpp)
set_target_properties(zeph_client_exports PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_link_libraries(zeph_client_exports PUBLIC zeph_node PRIVATE zeph_warnings)

add_library(zeph_client SHARED $<TARGET_OBJECTS:zeph_client_exports>)
target_link_libraries(zeph_client PRIVATE zeph_node zeph_warnings)
set_target_properties(zeph_client PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
if(WIN32)
  # zeph_client.dll: the .def file fixes the names and their ordinals; no
  # "lib" prefix; the C++ runtime linked in, so only system DLLs are imported.
  target_sources(zeph_client PRIVATE ${CMAKE_CURRENT_LIST_DIR}/zeph_client.def)
  set_target_properties(zeph_client PROPERTIES PREFIX "")
  target_link_options(zeph_client PRIVATE -static -Wl,--no-undefined)
else()
  set_target_properties(zeph_client PROPERTIES LINK_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/zeph_client.map)
  target_link_options(zeph_client PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/zeph_client.map -Wl,--no-undefined)
endif()
# The ThreadSanitizer build makes only what its tests need.
add_dependencies(tsan_tests zeph_client)
