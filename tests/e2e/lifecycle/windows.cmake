# The product's whole life on Windows under Wine, a case of the win32 tree:
# dist/KQVelmoraSetup.exe installs through its window, the client signs in
# from its window and serves a deployed content, the updater replaces it and
# the uninstaller removes the product through its window, every screen's
# control texts checked. The road's driver and localnet are Linux programs
# from the Linux tree ZEPH_LINUX_BUILD (tests/e2e/road/windows.cmake); the
# windows go to the test run's Xvfb. The screens' PNGs stay in
# lifecycle-windows/ of this tree.
add_test(NAME Lifecycle.TheWholeLifeOnWindows
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/road_programs_windows.sh ${ZEPH_LINUX_BUILD} ${CMAKE_BINARY_DIR}
          ${CMAKE_BINARY_DIR}/lifecycle-windows)
set_tests_properties(Lifecycle.TheWholeLifeOnWindows PROPERTIES LABELS "e2e;lifecycle;display"
  TIMEOUT 300 FIXTURES_REQUIRED xvfb
  ENVIRONMENT "ZEPH_XVFB_STATE=${CMAKE_BINARY_DIR}/xvfb.state")
