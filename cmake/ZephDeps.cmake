# The third-party libraries, one imported name each for both platforms:
#   zeph::cjson, zeph::http_parser, SQLite::SQLite3, ZLIB::ZLIB, OpenSSL::Crypto
#   (tests and localnet only), GTest::gtest/gmock/gtest_main (tests only).
# Linux takes Debian's -dev packages; Windows builds Debian's source packages
# (ZephWin32Deps.cmake), except zlib, which Debian ships built for mingw.
if(WIN32)
  include(ZephWin32Deps)
  return()
endif()

find_package(PkgConfig REQUIRED)
pkg_check_modules(ZEPH_CJSON REQUIRED IMPORTED_TARGET GLOBAL libcjson)
add_library(zeph::cjson ALIAS PkgConfig::ZEPH_CJSON)

find_library(ZEPH_HTTP_PARSER_LIBRARY http_parser REQUIRED)
add_library(zeph::http_parser UNKNOWN IMPORTED GLOBAL)
set_target_properties(zeph::http_parser PROPERTIES IMPORTED_LOCATION ${ZEPH_HTTP_PARSER_LIBRARY})

find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
if(ZEPH_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
