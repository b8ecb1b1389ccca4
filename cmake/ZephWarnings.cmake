# Project code builds with every warning as an error; third-party headers are
# reached as system includes so their warnings never count.
add_library(zeph_warnings INTERFACE)
target_compile_options(zeph_warnings INTERFACE -Wall -Wextra -Werror)
# GCC 12 at -O2 and above reports std::basic_string copies inside libstdc++ as
# overlapping (a known false positive of -Wrestrict); it would fail every
# optimised build of code that appends to strings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zeph_warnings INTERFACE -Wno-restrict)
endif()
