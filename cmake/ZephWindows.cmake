# What the Windows build makes besides the node library: the node's host
# program and the node's suites, each test program run under Wine.
# One program as the emulator: GoogleTest discovery runs a list-valued one as a
# single path. wine-run uses the shared prefix build/win32/wine; wine-fresh a
# copy for each run of build/win32/wine-clean, a prepared prefix no program
# runs in (a copy of a prefix in use could catch its registry half saved);
# wine-netns such a copy inside a network namespace of its own. All three
# show windows on the test run's Xvfb (the fixture below) when it runs, and
# on no display otherwise.
foreach(mode run fresh netns)
  if(mode STREQUAL run)
    set(wine_flags "")
    set(wine_prefix wine)
  else()
    set(wine_flags "--${mode} ")
    set(wine_prefix wine-clean)
  endif()
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/wine-${mode} @ONLY
       CONTENT "#!/bin/sh\nZEPH_XVFB_STATE=\"\${ZEPH_XVFB_STATE:-@CMAKE_BINARY_DIR@/xvfb.state}\" exec '@CMAKE_SOURCE_DIR@/scripts/wine-run.sh' @wine_flags@'@CMAKE_BINARY_DIR@/@wine_prefix@' \"$@\"\n")
  file(CHMOD ${CMAKE_BINARY_DIR}/wine-${mode} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
# Windows looks for a program's DLLs in its own folder first: a test program
# gets copies of the DLLs it imports (lua51.dll, the UI engine's) beside it.
function(zeph_copy_runtime_dlls target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_RUNTIME_DLLS:${target}>
            $<TARGET_FILE_DIR:${target}>
    COMMAND_EXPAND_LISTS)
endfunction()
# One Xvfb for the whole test run: tests that show windows require the fixture
# "xvfb" (zeph_add_gtest's DISPLAY), and ctest starts it before the first and
# ends it after the last.
if(ZEPH_BUILD_TESTS)
  add_test(NAME Xvfb.Start COMMAND ${CMAKE_SOURCE_DIR}/scripts/xvfb.sh start ${CMAKE_BINARY_DIR}/xvfb.state)
  add_test(NAME Xvfb.Stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/xvfb.sh stop ${CMAKE_BINARY_DIR}/xvfb.state)
  set_tests_properties(Xvfb.Start PROPERTIES FIXTURES_SETUP xvfb LABELS display TIMEOUT 30)
  set_tests_properties(Xvfb.Stop PROPERTIES FIXTURES_CLEANUP xvfb LABELS display TIMEOUT 30)
endif()
# Resource scripts compiled by windres (zeph_add_resources, the installer file).
enable_language(RC)
add_subdirectory(tools/zeph_host)
# The driver of the programs' windows for the Windows lifecycle road.
add_subdirectory(tools/kqdrive)
# localnet's library, linked in-process by the suites (its program stays Linux's).
add_subdirectory(localnet)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/localnet)
  add_subdirectory(tests/node)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/road/windows.cmake)
endif()
# The Win32 subset over the system's own calls, and the helper library on it.
add_subdirectory(compat/win32)
# The UI engine stand-in's four DLLs over lua51.dll, before the helper
# library's script classes that call into it.
add_subdirectory(compat/ui_engine)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/compat/ui_engine/windows)
endif()
add_subdirectory(winlib)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/winlib)
endif()
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/compat/win32_system)
endif()
# The installer program's 7z layer over the LZMA SDK's decoder, and its suite.
add_subdirectory(installer/bootstrap)
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/installer)
endif()
# The 7z layer's benchmark, run by hand under Wine (bench/archive7z).
add_subdirectory(bench/archive7z)
# The maker's stand-ins, then the programs: the installer engine
# KQVelmoraSetupUI.dll, the client, the uninstaller and the updater.
add_subdirectory(compat/programs)
add_subdirectory(installer/engine)
add_subdirectory(client)
add_subdirectory(uninstaller)
add_subdirectory(updater)
# The programs' plain rules, and the programs as a user meets them: the
# installer file's install and uninstall, the client and the updater, and
# the product's whole life driven through its windows.
# tests/uninstaller stays on Linux: each of its suites runs the uninstaller
# in a machine root and reads its recordings.
if(ZEPH_BUILD_TESTS)
  add_subdirectory(tests/client)
  add_subdirectory(tests/updater)
  add_subdirectory(tests/e2e/windows_system)
  add_subdirectory(tests/e2e/windows_install)
  add_subdirectory(tests/e2e/windows_client)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/lifecycle/windows.cmake)
endif()
