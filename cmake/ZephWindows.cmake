# What the Windows build makes besides the node library: the node's host
# program and the node's suites, each test program run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
add_subdirectory(tools/zeph_host)
# localnet's library, linked in-process by the suites (its program stays Linux's).
add_subdirectory(localnet)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/localnet)
  add_subdirectory(tests/node)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/road/windows.cmake)
endif()
