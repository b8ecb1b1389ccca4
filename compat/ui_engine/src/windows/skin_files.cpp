// Skin folders and files on Windows: the search folders are the system's own
// paths (UTF-8 here), read through the wide calls.
#include "../engine.h"
#include "kqwin32/files.h"
#include "kqwin32/handles.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"

namespace kqui {

namespace {

std::u16string wide(const std::string &path) {
    return compat::to_utf16(path);
}

DWORD attributes(const std::string &path) {
    return GetFileAttributesW(wide(path).c_str());
}

}  // namespace

// Names come back in the order the system returns them, which can include "." and "..". A missing
// or unreadable folder yields an empty list, the same as an empty folder.
std::vector<std::string> skin_folder_entries(const std::string &folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(wide(folder + "\\*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        names.push_back(compat::to_utf8(found.cFileName));
    } while (FindNextFileW(find, &found));
    FindClose(find);
    return names;
}

// A path that does not exist makes both this and skin_is_folder return false.
bool skin_is_regular(const std::string &path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool skin_is_folder(const std::string &path) {
    DWORD a = attributes(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Reads in 64 KiB chunks and gives nullopt on an open failure, a read failure, or a total above
// limit. Example: with limit 70000 and a 70000-byte file, the reads return 65536, then 4464 (total
// 70000, allowed), then 0, which returns the text.
std::optional<std::string> skin_read_file(const std::string &path, size_t limit) {
    HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &n, nullptr) || text.size() + n > limit) {
            CloseHandle(file);
            return std::nullopt;
        }
        if (n == 0) {
            CloseHandle(file);
            return text;
        }
        text.append(buffer, n);
    }
}

// Paths of MAX_PATH characters or more fail. Trailing separators are stripped but at least three
// characters are kept, so "C:\skins\\" becomes "C:\skins" while "C:\" stays a root. The result
// carries both the UTF-8 and the wide form.
std::optional<SkinFolder> skin_resolve_folder(const WCHAR *folder) {
    WCHAR full[MAX_PATH];
    DWORD length = GetFullPathNameW(folder, MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) {
        return std::nullopt;
    }
    std::u16string name(full, length);
    while (name.size() > 3 && (name.back() == u'\\' || name.back() == u'/')) {
        name.pop_back();
    }
    return SkinFolder{compat::to_utf8(name), name};
}

std::u16string skin_folder_name(const std::string &path) {
    return compat::to_utf16(path);
}

}  // namespace kqui
