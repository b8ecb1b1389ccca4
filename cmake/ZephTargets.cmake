# Helpers that keep each folder's CMakeLists.txt short and let new module
# folders join the build without editing their parent.

# Adds every direct child folder that holds a CMakeLists.txt, in name order.
function(zeph_add_subdirectories_except)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt
       AND NOT child IN_LIST ARGN
       AND NOT child MATCHES "^(build|\\.)")
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

function(zeph_add_subdirectories)
  zeph_add_subdirectories_except()
endfunction()

# The thread sanitizer build and the fuzz build compile only what their
# tests need: these two targets collect it.
add_custom_target(tsan_tests)
add_custom_target(fuzz_targets)

# zeph_add_gtest(NAME name LABELS l... SOURCES s... LIBS l... [TIMEOUT seconds]
#                [DISPLAY] [PREFIX fresh|netns])
# One GoogleTest program; each test case becomes one ctest test with the labels.
# DISPLAY and PREFIX matter in the Windows build only (see below).
function(zeph_add_gtest)
  cmake_parse_arguments(T "DISPLAY" "NAME;TIMEOUT;PREFIX" "LABELS;SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} zeph_warnings GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(extra_properties)
  if(WIN32)
    # Under Wine: DISPLAY, the test run's Xvfb; PREFIX fresh or netns, a
    # copy of the prepared Wine prefix for each test (netns: in a network
    # namespace of its own).
    if(T_DISPLAY)
      list(APPEND extra_properties FIXTURES_REQUIRED xvfb)
    endif()
    if(T_PREFIX)
      set_target_properties(${T_NAME} PROPERTIES
        CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-${T_PREFIX})
    endif()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${extra_properties})
  # gtest_discover_tests flattens a list-valued LABELS property, so the labels
  # are set by a ctest include that runs after discovery, from the list of
  # test names the discovery step defines.
  set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  file(WRITE ${labels_file}
    "if(DEFINED ${T_NAME}_TESTS)\n"
    "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES LABELS \"${T_LABELS}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(tsan_tests ${T_NAME})
  endif()
endfunction()

# zeph_add_fuzzer(NAME name SOURCES s... LIBS l... [SECONDS n])
# One libFuzzer program, run by ctest (label fuzz) over its seed corpus in
# fuzz/corpus/<name> and then for a short bounded time.
function(zeph_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 10)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} zeph_warnings)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz_targets ${F_NAME})
  add_test(NAME fuzz.${F_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/fuzz/run_fuzzer.sh $<TARGET_FILE:${F_NAME}>
            ${CMAKE_SOURCE_DIR}/fuzz/corpus/${F_NAME} ${F_SECONDS})
  set_tests_properties(fuzz.${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
endfunction()

# zeph_add_benchmark(NAME name SOURCES s... LIBS l...)
function(zeph_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} zeph_warnings benchmark::benchmark Threads::Threads)
endfunction()
