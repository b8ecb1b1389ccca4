# Project code builds with every warning as an error; third-party headers are
# reached as system includes so their warnings never count.
add_library(zeph_warnings INTERFACE)
target_compile_options(zeph_warnings INTERFACE -Wall -Wextra -Werror)
