# What the Windows build makes besides the node library: the node's host
# program and the node's suites, each test program run under Wine.
# One program as the emulator: GoogleTest discovery runs a list-valued one as a
# single path.
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-run @ONLY
     CONTENT "#!/bin/sh\nexec '@CMAKE_SOURCE_DIR@/scripts/wine-run.sh' '@CMAKE_BINARY_DIR@/wine' \"$@\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/wine-run PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
     GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
add_subdirectory(tools/zeph_host)
# localnet's library, linked in-process by the suites (its program stays Linux's).
add_subdirectory(localnet)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/localnet)
  add_subdirectory(tests/node)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/road/windows.cmake)
endif()
# The Win32 subset over the system's own calls, and the helper library on it.
add_subdirectory(compat/win32)
add_subdirectory(winlib)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/winlib)
endif()
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/compat/win32_system)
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
