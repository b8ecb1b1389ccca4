#pragma once

#include <string>
#include <string_view>
#include <vector>

// The uninstaller's deletions. Links (reparse points) are removed as links,
// never entered, wherever a walk meets them.

// "a|b|c" -> a, b, c; "" -> none.
std::vector<std::u16string> SplitExclusions(std::u16string_view exclusions);

// DeleteFileW; with delay, a file that is still there is scheduled for
// deletion at restart.
void RemoveFileRow(const std::u16string &path, bool delay);

// Walks the folder: files not excluded (by name, without case) are removed
// as file rows, subfolders walked and, with remove_folders, removed; then the
// folder itself when remove_folders is set.
void RemoveFolderRow(const std::u16string &path, const std::vector<std::u16string> &exclusions,
                     bool delay, bool remove_folders);

// True for a path that no recursive deletion may start from: empty,
// relative, a drive root (with or without its backslash), a network root,
// or holding a double quote.
bool IsUnsafeTreeRoot(std::u16string_view path);

// True when path is, or lies below, folder (both normalised: "/" as "\",
// "." and ".." resolved, compared without case).
bool IsSameOrBelow(std::u16string_view path, std::u16string_view folder);

// The path without trailing separators (a lone one stays).
std::u16string TrimTrailingBackslashes(std::u16string path);
