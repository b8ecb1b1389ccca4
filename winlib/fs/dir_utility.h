#pragma once

#include <string>

namespace kq {

// Paths are NUL-terminated Windows paths; a null path counts as empty. Only
// is_dir, set_current_working_directory and delete_dir_tree set 20100001
// for an empty path; the others just fail.

bool is_dir(const char16_t *path);
// True when the folder holds nothing but names beginning with ".".
bool is_empty_directory(const char16_t *path);
// "" on failure; no length limit.
std::u16string get_current_working_directory();
bool set_current_working_directory(const char16_t *path);
// Removes an empty folder.
bool delete_dir(const char16_t *path);
// Removes the folder and everything in it; links inside (and a link given as
// the path) are removed as links, never followed. True when the folder is
// gone afterwards.
bool delete_dir_tree(const char16_t *path);
bool make_dir(const char16_t *path);
// Creates the folder and its missing parents; true when it exists afterwards.
bool make_dir_tree(const char16_t *path);

}  // namespace kq
