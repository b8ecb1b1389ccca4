/*
 * Deletes files and folder trees for the uninstaller, and checks paths before a recursive deletion
 * starts. RemoveFolderRow walks a folder with FindFirstFileW/FindNextFileW. It hands each file to
 * RemoveFileRow and recurses into real subfolders, while reparse points are removed as links
 * without being entered. IsUnsafeTreeRoot and IsSameOrBelow both work on NormalisedParts, which
 * turns a path into case-folded segments with "." and ".." resolved, so separators, case and dot
 * segments do not change their answers. SplitExclusions builds the name list that RemoveFolderRow
 * matches against.
 */
#include "file_removal.h"

#include "kqwin32/windows.h"

namespace {

// Matches exactly "." and "..". The walk skips these so it never re-enters the folder or climbs to
// its parent.
bool IsDotName(const char16_t *name) {
    return (name[0] == u'.' && name[1] == 0) ||
           (name[0] == u'.' && name[1] == u'.' && name[2] == 0);
}

std::u16string WithBackslash(std::u16string path) {
    // A separator is added only when missing, so "C:\Data" and "C:\Data\" both become "C:\Data\",
    // and an empty path becomes "\".
    if (path.empty() || path.back() != u'\\') {
        path.push_back(u'\\');
    }
    return path;
}

// Splits at "\" and "/", resolving "." and "..", upper-cased for comparison.
std::vector<std::u16string> NormalisedParts(std::u16string_view path) {
    std::vector<std::u16string> parts;
    std::u16string part;
    auto flush = [&] {
        if (part == u"..") {
            // ".." never removes the first part, so the drive or server name survives: "C:\..\X"
            // gives C:, X.
            if (parts.size() > 1) {
                parts.pop_back();
            }
        } else if (!part.empty() && part != u".") {
            parts.push_back(compat::fold_case(part));
        }
        part.clear();
    };
    for (char16_t c : path) {
        if (c == u'\\' || c == u'/') {
            flush();
        } else {
            part.push_back(c);
        }
    }
    flush();
    return parts;
}

}  // namespace

std::vector<std::u16string> SplitExclusions(std::u16string_view exclusions) {
    std::vector<std::u16string> names;
    if (exclusions.empty()) {
        return names;
    }
    size_t start = 0;
    for (;;) {
        size_t bar = exclusions.find(u'|', start);
        // When no bar is left, bar is npos and the huge count is clamped by substr to the rest of
        // the text. Empty pieces are kept: "a||b" gives a, "", b.
        names.emplace_back(exclusions.substr(start, bar - start));
        if (bar == std::u16string_view::npos) {
            return names;
        }
        start = bar + 1;
    }
}

void RemoveFileRow(const std::u16string &path, bool delay) {
    DeleteFileW(path.c_str());
    // DeleteFileW's result is not used. Whether the file is still present decides the scheduling,
    // so a file that is already gone is not scheduled.
    if (delay && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
}

void RemoveFolderRow(const std::u16string &path, const std::vector<std::u16string> &exclusions,
                     bool delay, bool remove_folders) {
    const std::u16string folder = WithBackslash(path);
    WIN32_FIND_DATAW found{};
    HANDLE find = FindFirstFileW((folder + u"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (IsDotName(found.cFileName)) {
                continue;
            }
            const std::u16string child = folder + found.cFileName;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
                // A link goes by itself; what it points at stays.
                if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    RemoveDirectoryW(child.c_str());
                } else {
                    RemoveFileRow(child, delay);
                }
            } else if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                // The child's own walk runs with remove_folders false. The child is then removed
                // here, which RemoveDirectoryW does only once it is empty.
                RemoveFolderRow(child, exclusions, delay, false);
                if (remove_folders) {
                    RemoveDirectoryW(child.c_str());
                }
            } else {
                bool excluded = false;
                // Exclusions match the bare file name at any depth, never a folder name or a path.
                for (const std::u16string &name : exclusions) {
                    if (compat::equal_without_case(name, found.cFileName)) {
                        excluded = true;
                        break;
                    }
                }
                if (!excluded) {
                    RemoveFileRow(child, delay);
                }
            }
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    if (remove_folders) {
        RemoveDirectoryW(path.c_str());
    }
}

bool IsUnsafeTreeRoot(std::u16string_view path) {
    if (path.empty() || path.find(u'"') != std::u16string_view::npos) {
        return true;
    }
    bool drive = path.size() >= 2 && path[1] == u':' &&
                 ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
    bool network = path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
                   (path[1] == u'\\' || path[1] == u'/');
    if (!drive && !network) {
        return true;  // relative, or rooted on the current drive
    }
    if (drive && (path.size() == 2 || (path[2] != u'\\' && path[2] != u'/'))) {
        return true;  // "D:" or "D:relative"
    }
    // At least one named folder below the drive (two below a network root).
    size_t depth = NormalisedParts(path).size();
    // Example: "C:\" gives parts C: only, depth 1, unsafe; "C:\Data" gives depth 2, accepted.
    // "\\srv\share" gives depth 2, unsafe, while "\\srv\share\dir" gives 3. "C:\Data\.." resolves
    // back to depth 1.
    return drive ? depth < 2 : depth < 3;
}

bool IsSameOrBelow(std::u16string_view path, std::u16string_view folder) {
    std::vector<std::u16string> p = NormalisedParts(path);
    std::vector<std::u16string> f = NormalisedParts(folder);
    // An empty folder list, from "" or "\", matches nothing. Example: "c:/Data/./Logs" against
    // "C:\data" compares C: and DATA, both equal, so true.
    if (f.empty() || p.size() < f.size()) {
        return false;
    }
    for (size_t i = 0; i < f.size(); ++i) {
        if (p[i] != f[i]) {
            return false;
        }
    }
    return true;
}

std::u16string TrimTrailingBackslashes(std::u16string path) {
    // At least one character is kept: "C:\" becomes "C:", and "\\" becomes "\".
    while (path.size() > 1 && (path.back() == u'\\' || path.back() == u'/')) {
        path.pop_back();
    }
    return path;
}
