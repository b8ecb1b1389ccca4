// What the platform layer's tests need from the system itself, on either
// system: scratch folders, plain files, the stack size, and the system's
// own codes for the failures the tests provoke.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vx_test {

// The system's error codes, as the layer passes them on.
extern const int kErrFileNotFound;  // opening or deleting a missing file
extern const int kErrPathNotFound;  // a folder of the path is missing
extern const int kErrBadHandle;     // a handle that was never opened
extern const int kErrNotWritable;   // writing through a read-only handle
extern const int kErrIsFolder;      // opening a folder as a file
extern const int kErrConnRefused;
extern const int kErrMsgSize;   // a datagram longer than the buffer
extern const int kErrNoAccess;  // any error the tests provoke by hand

// A failure of the system's resolver and the code vx_resolve makes of it.
struct resolver_case {
    int code;         // the resolver's answer
    int saved_errno;  // errno left by it
    int expected;
};
std::vector<resolver_case> resolver_failure_cases();

// Makes closing s reset its connection (a zero linger time).
bool set_reset_on_close(int32_t s);
// True for the codes a send on a reset connection may give.
bool is_reset_error(int rc);

// A new empty folder; removed with everything in it by remove_tree.
std::string make_temp_dir();
void remove_tree(const std::string &path);
// Writes bytes to path, replacing it; false on failure.
bool write_file(const std::string &path, const void *bytes, size_t n);
bool is_folder(const std::string &path);
// The calling thread's stack size.
size_t current_stack_size();

}  // namespace vx_test
