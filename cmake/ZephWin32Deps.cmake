# Windows builds of the third-party libraries. Debian has no mingw build of
# SQLite, cJSON, http-parser, Lua, minizip, the LZMA SDK, OpenSSL or
# GoogleTest, so they are compiled here
# from Debian's own sources: the source packages, fetched once into the build
# tree by scripts/debian-sources.sh, and GoogleTest from /usr/src/googletest.
# Nothing else is downloaded, and no third-party source lives in the repository.
set(ZEPH_DEBIAN_SRC ${CMAKE_BINARY_DIR}/_debian)
set(debian_packages sqlite3 cjson http-parser openssl lua5.1 minizip 7zip)
if(ZEPH_BUILD_BENCH)
  # libuv: the reference of the frame's benchmark.
  list(APPEND debian_packages libuv1)
endif()
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/debian-sources.sh ${ZEPH_DEBIAN_SRC} ${debian_packages}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "could not fetch Debian's source packages (see above)")
endif()

# Third-party code keeps its own warnings out of ours: system includes, -w.
function(zeph_third_party target)
  target_compile_options(${target} PRIVATE -w)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(dirs)
    set_target_properties(${target} PROPERTIES INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${dirs}")
  endif()
endfunction()

# cJSON: one C file.
add_library(zeph_cjson STATIC ${ZEPH_DEBIAN_SRC}/cjson/cJSON.c)
target_include_directories(zeph_cjson PUBLIC ${ZEPH_DEBIAN_SRC}/cjson)
# Linked into the node library, which exports only its own names.
target_compile_definitions(zeph_cjson PUBLIC CJSON_HIDE_SYMBOLS)
zeph_third_party(zeph_cjson)
add_library(zeph::cjson ALIAS zeph_cjson)

# http-parser: one C file.
add_library(zeph_http_parser STATIC ${ZEPH_DEBIAN_SRC}/http-parser/http_parser.c)
target_include_directories(zeph_http_parser PUBLIC ${ZEPH_DEBIAN_SRC}/http-parser)
zeph_third_party(zeph_http_parser)
add_library(zeph::http_parser ALIAS zeph_http_parser)

# SQLite: the source package holds SQLite's tree, not the one-file
# amalgamation; SQLite's own makefile generates it with the host's compiler
# and tclsh, once, at configure time.
set(sqlite_gen ${CMAKE_BINARY_DIR}/_deps/sqlite3-gen)
if(NOT EXISTS ${sqlite_gen}/sqlite3.c)
  file(MAKE_DIRECTORY ${sqlite_gen})
  execute_process(
    COMMAND env -u CC -u CFLAGS CC=cc sh ${ZEPH_DEBIAN_SRC}/sqlite3/configure --disable-tcl
    WORKING_DIRECTORY ${sqlite_gen} OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND make sqlite3.c WORKING_DIRECTORY ${sqlite_gen}
      OUTPUT_QUIET ERROR_VARIABLE err RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "generating SQLite's amalgamation failed:\n${err}")
  endif()
endif()
add_library(zeph_sqlite3 STATIC ${sqlite_gen}/sqlite3.c)
target_include_directories(zeph_sqlite3 PUBLIC ${sqlite_gen})
target_compile_definitions(zeph_sqlite3 PRIVATE SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION=1
  SQLITE_DEFAULT_MEMSTATUS=0 SQLITE_SECURE_DELETE=1)
zeph_third_party(zeph_sqlite3)
add_library(SQLite::SQLite3 ALIAS zeph_sqlite3)

# Lua 5.1 as one DLL, lua51.dll: every module of a process that runs
# scripts (the UI engine's DLLs, the helper library) must share one copy.
file(GLOB lua_sources ${ZEPH_DEBIAN_SRC}/lua5.1/src/*.c)
list(FILTER lua_sources EXCLUDE REGEX "/(lua|luac|print)\\.c$")
add_library(zeph_lua51 SHARED ${lua_sources})
set_target_properties(zeph_lua51 PROPERTIES OUTPUT_NAME lua51 PREFIX "")
# Exported when built; its users see plain declarations and call through the
# import library's stubs. Calls through __imp_ pointers (dllimport) would not
# survive a delay-import library on 32-bit Windows: GNU ld leaves those
# pointers null (the uninstaller delay-loads Lua).
target_compile_definitions(zeph_lua51 PRIVATE LUA_BUILD_AS_DLL)
# Debian keeps the C++ header, lua.hpp, in etc/.
target_include_directories(zeph_lua51 PUBLIC ${ZEPH_DEBIAN_SRC}/lua5.1/src ${ZEPH_DEBIAN_SRC}/lua5.1/etc)
target_link_options(zeph_lua51 PRIVATE -static)
zeph_third_party(zeph_lua51)
add_library(zeph::lua51 ALIAS zeph_lua51)

# The LZMA SDK's C 7z decoder, from Debian's 7zip sources: archive database,
# LZMA, LZMA2, PPMd, BCJ, BCJ2, Delta, CRC.
set(lzma_c ${ZEPH_DEBIAN_SRC}/7zip/C)
set(lzma_files 7zAlloc 7zArcIn 7zBuf 7zBuf2 7zCrc 7zCrcOpt 7zDec 7zStream Bcj2 Bra Bra86
  BraIA64 CpuArch Delta Lzma2Dec LzmaDec Ppmd7 Ppmd7Dec)
list(TRANSFORM lzma_files PREPEND ${lzma_c}/)
list(TRANSFORM lzma_files APPEND .c)
add_library(zeph_lzma7z STATIC ${lzma_files})
target_include_directories(zeph_lzma7z PUBLIC ${lzma_c})
target_compile_definitions(zeph_lzma7z PRIVATE Z7_PPMD_SUPPORT)
zeph_third_party(zeph_lzma7z)
add_library(zeph::lzma7z ALIAS zeph_lzma7z)

# zlib: Debian's mingw build, the static archive.
set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

# minizip (the updater's ZIP packages), over zlib.
set(mz ${ZEPH_DEBIAN_SRC}/minizip)
add_library(zeph_minizip STATIC ${mz}/unzip.c ${mz}/zip.c ${mz}/ioapi.c ${mz}/iowin32.c)
target_include_directories(zeph_minizip PUBLIC ${mz})
target_link_libraries(zeph_minizip PUBLIC ZLIB::ZLIB)
zeph_third_party(zeph_minizip)
add_library(zeph::minizip ALIAS zeph_minizip)

# OpenSSL's libcrypto, for the tests and localnet only (the node has its own
# hashes and ciphers): OpenSSL's own build, cross-compiled, no assembly.
include(ExternalProject)
cmake_host_system_information(RESULT ncores QUERY NUMBER_OF_LOGICAL_CORES)
set(ossl_src ${ZEPH_DEBIAN_SRC}/openssl)
set(ossl_bin ${CMAKE_BINARY_DIR}/_deps/openssl)
ExternalProject_Add(zeph_openssl_build
  SOURCE_DIR ${ossl_src}
  BINARY_DIR ${ossl_bin}
  CONFIGURE_COMMAND perl ${ossl_src}/Configure mingw no-shared no-asm no-tests no-engine
    no-module no-dso no-ssl3 --cross-compile-prefix=${ZEPH_MINGW_TRIPLE}-
  BUILD_COMMAND make build_generated COMMAND make -j${ncores} libcrypto.a
  INSTALL_COMMAND ""
  BUILD_BYPRODUCTS ${ossl_bin}/libcrypto.a
  LOG_CONFIGURE TRUE LOG_BUILD TRUE LOG_OUTPUT_ON_FAILURE TRUE)
file(MAKE_DIRECTORY ${ossl_bin}/include)
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION ${ossl_bin}/libcrypto.a
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${ossl_bin}/include;${ossl_src}/include"
  INTERFACE_INCLUDE_DIRECTORIES "${ossl_bin}/include;${ossl_src}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt")
add_dependencies(OpenSSL::Crypto zeph_openssl_build)

# GoogleTest from the sources Debian's googletest package ships.
if(ZEPH_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()
endif()

# libuv for the benchmarks only, static: its portable sources and its Windows
# back end, with the defines its own build gives them.
if(ZEPH_BUILD_BENCH)
  set(uv_src ${ZEPH_DEBIAN_SRC}/libuv1/src)
  file(GLOB uv_sources ${uv_src}/*.c ${uv_src}/win/*.c)
  add_library(zeph_libuv STATIC ${uv_sources})
  target_include_directories(zeph_libuv PUBLIC ${ZEPH_DEBIAN_SRC}/libuv1/include PRIVATE ${uv_src})
  target_compile_definitions(zeph_libuv PRIVATE WIN32_LEAN_AND_MEAN)
  # libuv's Windows code is written for Windows 8's declarations.
  target_compile_options(zeph_libuv PRIVATE -U_WIN32_WINNT -D_WIN32_WINNT=0x0602)
  target_link_libraries(zeph_libuv PUBLIC psapi user32 advapi32 iphlpapi userenv ws2_32)
  zeph_third_party(zeph_libuv)
  add_library(zeph::libuv ALIAS zeph_libuv)
endif()
