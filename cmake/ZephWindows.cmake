# What the Windows build makes besides the node library: the node's host
# program and the node's suites, each test program run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run.sh ${CMAKE_BINARY_DIR}/wine)
add_subdirectory(tools/zeph_host)
# localnet's library, linked in-process by the suites (its program stays Linux's).
add_subdirectory(localnet)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/localnet)
  add_subdirectory(tests/node)
endif()
# The installer program's 7z layer over the LZMA SDK's decoder, and its suite;
# resource scripts compiled by windres.
enable_language(RC)
add_subdirectory(installer/bootstrap)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/installer)
endif()
# The 7z layer's benchmark, run by hand under Wine (bench/archive7z).
add_subdirectory(bench/archive7z)
