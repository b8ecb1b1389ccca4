# The installer file, target `setup`: dist/KQVelmoraSetup.exe in the build
# tree, the installer program with the engine payload (INSTALLUI 202) and the
# product payload (INSTALL7Z 203) in language 2052, both 7z archives that
# 7zz makes at build time from the built programs, libraries and skins. On
# Linux the payloads join a copy of the program through kqres; on Windows
# windres compiles them into the program as PE resources.
find_program(ZEPH_7ZZ 7zz REQUIRED)
set(ZEPH_DIST ${CMAKE_BINARY_DIR}/dist)
set(ZEPH_SETUP_PACK ${CMAKE_SOURCE_DIR}/cmake/ZephSetupPack.cmake)

# The maker's runtime the copy rows name and we do not build: placeholders.
set(zeph_setup_placeholders atl90.dll libexpat.dll libpng13.dll Microsoft.VC90.ATL.manifest
    Microsoft.VC90.CRT.manifest minizip.dll msvcp90.dll msvcr90.dll RADE.dll zlib1.dll)
set(zeph_setup_ui_engine DIDI ZUVudUzavaru ROZivodid DARAVI)

# zeph_setup_payload(<name> <out-var> <pairs...>): a custom command packing
# the pairs ("relative=generator expression of a file") into
# dist/payloads/<name>.7z; the archive's path in <out-var>.
function(zeph_setup_payload name out)
  set(archive ${ZEPH_DIST}/payloads/${name}.7z)
  set(sources)
  foreach(pair IN LISTS ARGN)
    string(REGEX REPLACE "^[^=]*=" "" source "${pair}")
    if(source)
      list(APPEND sources ${source})
    endif()
  endforeach()
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} -DSTAGE=${ZEPH_DIST}/payloads/${name} "-DFILES=${files}"
            -DARCHIVE=${archive} -DSEVENZIP=${ZEPH_7ZZ} -P ${ZEPH_SETUP_PACK}
    DEPENDS ${sources} ${ZEPH_SETUP_PACK}
    COMMENT "Packing the ${name} payload" VERBATIM)
  set(${out} ${archive} PARENT_SCOPE)
endfunction()

# The engine payload: the engine, the sixteen files the copy rows take (the
# UI engine's libraries, the unzip wrapper, the firewall program's stand-in,
# placeholders for the rest) and the setup skins.
set(engine_files Program/KQVelmoraSetupUI.dll=$<TARGET_FILE:KQVelmoraSetupUI>
    Program/mini_unzip_dll.dll=$<TARGET_FILE:mini_unzip_dll>
    Program/QuillonFW.exe=$<TARGET_FILE:kqstub>
    Skp/BasicControls.skp=${CMAKE_SOURCE_DIR}/skins/BasicControls.skp
    Skp/KQVelmoraSetup.skp=${CMAKE_SOURCE_DIR}/skins/KQVelmoraSetup.skp)
if(WIN32)
  # An empty zlib1.dll beside the programs would hide the system's: Wine's
  # own user32.dll loads zlib1.dll, and no program would start. Debian's
  # mingw zlib stands in for the maker's.
  find_file(ZEPH_ZLIB1_DLL zlib1.dll PATHS /usr/i686-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
  list(REMOVE_ITEM zeph_setup_placeholders zlib1.dll)
  list(APPEND engine_files Program/zlib1.dll=${ZEPH_ZLIB1_DLL})
endif()
foreach(name IN LISTS zeph_setup_placeholders)
  list(APPEND engine_files Program/${name}=)
endforeach()
foreach(dll IN LISTS zeph_setup_ui_engine)
  list(APPEND engine_files Program/$<TARGET_FILE_NAME:${dll}>=$<TARGET_FILE:${dll}>)
endforeach()

# The product payload, moved into the install folder: the uninstaller, the
# client with the node library and the libraries beside it, the updater,
# the UI engine's libraries, the maker's stand-ins and the client's skins.
set(product_files uninstall.exe=$<TARGET_FILE:Uninstall>
    Program/KQVelmora.exe=$<TARGET_FILE:kqvelmora>
    Program/KQUpdate.exe=$<TARGET_FILE:KQUpdate>
    Program/$<TARGET_FILE_NAME:zeph_client>=$<TARGET_FILE:zeph_client>
    Program/mini_unzip_dll.dll=$<TARGET_FILE:mini_unzip_dll>
    Program/$<TARGET_FILE_NAME:ZEDudUdadaza>=$<TARGET_FILE:ZEDudUdadaza>)
foreach(dll IN LISTS zeph_setup_ui_engine)
  list(APPEND product_files Program/$<TARGET_FILE_NAME:${dll}>=$<TARGET_FILE:${dll}>)
endforeach()
foreach(skin BasicControls KQVelmoraSetup MarvaneOrvant LiveUpdate)
  list(APPEND product_files SKP/${skin}.skp=${CMAKE_SOURCE_DIR}/skins/${skin}.skp)
endforeach()
if(NOT WIN32)
  # The emulated system the programs link, beside them as a DLL would be.
  list(APPEND product_files Program/$<TARGET_FILE_NAME:kqwin32>=$<TARGET_FILE:kqwin32>)
else()
  # Lua is the system's library on Linux; on Windows lua51.dll goes beside
  # the engine and the programs that import it.
  list(APPEND engine_files Program/lua51.dll=$<TARGET_FILE:zeph_lua51>)
  list(APPEND product_files Program/lua51.dll=$<TARGET_FILE:zeph_lua51>)
  # uninstall.exe in the install folder imports the script runtime and Lua,
  # and Windows looks for them beside the program only: without these it
  # does not start, and so never relaunches from its temporary copy.
  list(APPEND product_files ZUVudUzavaru.dll=$<TARGET_FILE:ZUVudUzavaru>
       lua51.dll=$<TARGET_FILE:zeph_lua51>)
endif()

zeph_setup_payload(engine ZEPH_SETUP_ENGINE_7Z ${engine_files})
zeph_setup_payload(product ZEPH_SETUP_PRODUCT_7Z ${product_files})

set(ZEPH_SETUP_FILE ${ZEPH_DIST}/KQVelmoraSetup.exe)
if(WIN32)
  # The installer program again, the payloads compiled in by windres.
  configure_file(${CMAKE_SOURCE_DIR}/installer/bootstrap/setup_payloads.rc.in
                 ${ZEPH_DIST}/setup_payloads.rc @ONLY)
  add_executable(KQVelmoraSetup_dist WIN32 ${CMAKE_SOURCE_DIR}/installer/bootstrap/bootstrap_main.cpp
                 ${ZEPH_DIST}/setup_payloads.rc)
  set_target_properties(KQVelmoraSetup_dist PROPERTIES OUTPUT_NAME KQVelmoraSetup
                        RUNTIME_OUTPUT_DIRECTORY ${ZEPH_DIST})
  set_source_files_properties(${ZEPH_DIST}/setup_payloads.rc PROPERTIES
    OBJECT_DEPENDS "${ZEPH_SETUP_ENGINE_7Z};${ZEPH_SETUP_PRODUCT_7Z}")
  target_link_libraries(KQVelmoraSetup_dist PRIVATE kqsetup_bootstrap kqwin32_winmain
                        zeph_warnings)
  add_custom_target(setup DEPENDS KQVelmoraSetup_dist)
else()
  add_custom_command(OUTPUT ${ZEPH_SETUP_FILE}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:KQVelmoraSetup> ${ZEPH_SETUP_FILE}
    COMMAND $<TARGET_FILE:kqres> add ${ZEPH_SETUP_FILE} INSTALLUI 202 ${ZEPH_SETUP_ENGINE_7Z} 2052
    COMMAND $<TARGET_FILE:kqres> add ${ZEPH_SETUP_FILE} INSTALL7Z 203 ${ZEPH_SETUP_PRODUCT_7Z} 2052
    DEPENDS KQVelmoraSetup kqres ${ZEPH_SETUP_ENGINE_7Z} ${ZEPH_SETUP_PRODUCT_7Z}
    COMMENT "Packing dist/KQVelmoraSetup.exe" VERBATIM)
  add_custom_target(setup DEPENDS ${ZEPH_SETUP_FILE})
endif()
