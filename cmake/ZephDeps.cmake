# The third-party libraries, one imported name each for both platforms:
#   zeph::cjson, zeph::http_parser, zeph::lua51, zeph::minizip, SQLite::SQLite3,
#   ZLIB::ZLIB, OpenSSL::Crypto (tests and localnet only),
#   GTest::gtest/gmock/gtest_main (tests only); zeph::lzma7z (the LZMA SDK's
#   7z decoder) on Windows, where libarchive is not built.
# Linux takes Debian's -dev packages; Windows builds Debian's source packages
# (ZephWin32Deps.cmake), except zlib, which Debian ships built for mingw.
if(WIN32)
  include(ZephWin32Deps)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEPH_CJSON REQUIRED IMPORTED_TARGET GLOBAL libcjson)
add_library(zeph::cjson ALIAS PkgConfig::ZEPH_CJSON)

pkg_check_modules(ZEPH_LUA51 REQUIRED IMPORTED_TARGET GLOBAL lua5.1)
add_library(zeph::lua51 ALIAS PkgConfig::ZEPH_LUA51)
pkg_check_modules(ZEPH_MINIZIP REQUIRED IMPORTED_TARGET GLOBAL minizip)
add_library(zeph::minizip ALIAS PkgConfig::ZEPH_MINIZIP)

find_library(ZEPH_HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(zeph::http_parser UNKNOWN IMPORTED GLOBAL)
set_target_properties(zeph::http_parser PROPERTIES IMPORTED_LOCATION ${ZEPH_HTTP_PARSER_LIBRARY})

find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
if(ZEPH_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
