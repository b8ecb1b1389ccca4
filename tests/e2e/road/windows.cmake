# The road with the Windows node, a case of the win32 tree: zeph_road and
# localnet are Linux programs, taken from the Linux tree ZEPH_LINUX_BUILD
# (./test.sh builds build/asan first); zeph_host.exe loads zeph_client.dll
# under Wine.
set(ZEPH_LINUX_BUILD ${CMAKE_SOURCE_DIR}/build/asan CACHE PATH
  "Linux build tree whose zeph_road and localnet drive the Windows road")
add_test(NAME Road.TheWindowsNodeUnderWine
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/road_windows.sh ${ZEPH_LINUX_BUILD} ${CMAKE_BINARY_DIR} --temp
          --size-a 64 --size-b 16 --fetches 2)
set_tests_properties(Road.TheWindowsNodeUnderWine PROPERTIES LABELS "e2e" TIMEOUT 600)
