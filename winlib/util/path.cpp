/*
 * Splits paths into pieces by plain text search, without touching the file system, and accepts
 * both backslash and slash as separators. up_to is shared by the folder, root and upper-folder
 * pieces and sets the bad-argument error when the needed separator is absent.
 */
#include "util/path.h"

#include "base/errors.h"

namespace kq {

namespace {

constexpr std::u16string_view separators = u"\\/";

bool is_separator(char16_t c) {
    return c == u'\\' || c == u'/';
}

// The text up to and including the separator at pos, or "" with the error.
std::u16string up_to(std::u16string_view path, size_t pos) {
    // Without this check, npos + 1 would wrap to 0 and give "" with no error set.
    if (pos == path.npos) {
        SetLastError(error_bad_argument);
        return {};
    }
    return std::u16string(path.substr(0, pos + 1));
}

}  // namespace

std::u16string get_file_name(std::u16string_view path) {
    size_t last = path.find_last_of(separators);
    return std::u16string(last == path.npos ? path : path.substr(last + 1));
}

std::u16string get_file_main_name(std::u16string_view path) {
    std::u16string name = get_file_name(path);
    // The last dot counts, so "a\b.tar.gz" gives "b.tar", and ".ini" gives "".
    size_t dot = name.rfind(u'.');
    if (dot != name.npos) {
        name.resize(dot);
    }
    return name;
}

std::u16string get_file_ext(std::u16string_view path) {
    std::u16string name = get_file_name(path);
    size_t dot = name.rfind(u'.');
    return dot == name.npos ? std::u16string() : name.substr(dot + 1);
}

std::u16string get_path_dir(std::u16string_view path) {
    return up_to(path, path.find_last_of(separators));
}

std::u16string get_path_root(std::u16string_view path) {
    // "C:\x\y" gives "C:\"; a relative "dir/f" gives "dir/".
    return up_to(path, path.find_first_of(separators));
}

std::u16string get_upper_dir(std::u16string_view path) {
    // Example: "C:\a\b\" becomes "C:\a\b" and then "C:\a\".
    if (!path.empty() && is_separator(path.back())) {
        path.remove_suffix(1);
    }
    return up_to(path, path.find_last_of(separators));
}

}  // namespace kq
