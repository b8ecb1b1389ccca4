# kq_use_setup_package(target): a test that packs the installer program
# (tests/installer/setup_package.h) or installs the product with it
# (tests/e2e/install/installed_root.h): the built programs and libraries it
# packs, the installer file and its payloads (target setup, cmake/ZephSetup.cmake),
# 7zz and kqres, and a folder of the caller's build tree to pack in.
function(kq_use_setup_package target)
  find_program(KQ_7ZZ_PROGRAM 7zz REQUIRED)
  add_dependencies(${target} KQVelmoraSetup KQVelmoraSetupUI kqstub kqres mini_unzip_dll
                   DIDI ROZivodid DARAVI ZUVudUzavaru setup)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/installer
                             ${PROJECT_SOURCE_DIR}/tests/e2e/install)
  target_compile_definitions(${target} PRIVATE
    KQ_7ZZ="${KQ_7ZZ_PROGRAM}"
    KQ_KQRES="$<TARGET_FILE:kqres>"
    KQ_SETUP_PROGRAM="$<TARGET_FILE:KQVelmoraSetup>"
    KQ_SETUP_FILE="${CMAKE_BINARY_DIR}/dist/KQVelmoraSetup.exe"
    KQ_SETUP_ENGINE_7Z="${CMAKE_BINARY_DIR}/dist/payloads/engine.7z"
    KQ_SETUP_PRODUCT_7Z="${CMAKE_BINARY_DIR}/dist/payloads/product.7z"
    KQ_SETUP_ENGINE_DLL="$<TARGET_FILE:KQVelmoraSetupUI>"
    KQ_UI_ENGINE_DIR="$<TARGET_FILE_DIR:DIDI>"
    KQ_MINI_UNZIP_DLL="$<TARGET_FILE:mini_unzip_dll>"
    KQ_PROJECT_SKINS="${PROJECT_SOURCE_DIR}/skins"
    KQ_PACK_DIR="${CMAKE_CURRENT_BINARY_DIR}")
endfunction()
