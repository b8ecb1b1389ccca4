// The shell's path-string functions. They work on text only (except the two
// existence tests), know '\' as the only separator, and fail rather than write
// past MAX_PATH characters.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"

namespace {

using compat::u16len;

bool is_alpha(char16_t c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

// Any letter then a colon counts, so "C:a" has a drive prefix too.
bool starts_with_drive(std::u16string_view p) {
    return p.size() >= 2 && is_alpha(p[0]) && p[1] == u':';
}

bool is_unc(std::u16string_view p) {
    return p.size() >= 2 && p[0] == u'\\' && p[1] == u'\\';
}

// Length of the root: "C:\" 3, "C:" 2, "\\server\share\" through the share's
// backslash, "\" 1, otherwise 0.
size_t root_length(std::u16string_view p) {
    if (starts_with_drive(p)) {
        return p.size() >= 3 && p[2] == u'\\' ? 3 : 2;
    }
    if (is_unc(p)) {
        // For "\\srv\sh\x" the server ends at 5 and the share at 8, giving a root of 9; without
        // the share's backslash the whole path is root.
        size_t server_end = p.find(u'\\', 2);
        if (server_end == std::u16string_view::npos) {
            return p.size();
        }
        size_t share_end = p.find(u'\\', server_end + 1);
        return share_end == std::u16string_view::npos ? p.size() : share_end + 1;
    }
    return !p.empty() && p[0] == u'\\' ? 1 : 0;
}

// "." dropped, ".." removes the previous name without climbing above the root;
// a trailing backslash is kept; a bare drive gains its backslash.
std::u16string canonicalize(std::u16string_view path) {
    // Only the part after the root is split, so ".." never removes any of the drive or share:
    // "C:\a\.\b\..\c" collects a and b, pops b, adds c, and gives "C:\a\c".
    size_t root = root_length(path);
    std::u16string out(path.substr(0, root));
    if (root == 2 && starts_with_drive(path)) {
        out.push_back(u'\\');
    }
    std::vector<std::u16string_view> names;
    std::u16string_view rest = path.substr(root);
    bool trailing = !rest.empty() && rest.back() == u'\\';
    size_t i = 0;
    // The bound includes rest.size() so a last name with no closing backslash is still read.
    while (i <= rest.size()) {
        size_t end = rest.find(u'\\', i);
        if (end == std::u16string_view::npos) {
            end = rest.size();
        }
        std::u16string_view name = rest.substr(i, end - i);
        if (name == u"..") {
            if (!names.empty()) {
                names.pop_back();
            }
            // Either dot form clears the kept trailing backslash, so "a\b\..\" gives "a".
            trailing = false;
        } else if (name == u".") {
            trailing = false;
        } else if (!name.empty()) {
            names.push_back(name);
        }
        i = end + 1;
    }
    for (size_t n = 0; n < names.size(); ++n) {
        if (n > 0) {
            out.push_back(u'\\');
        }
        out.append(names[n]);
    }
    if (trailing && !names.empty()) {
        out.push_back(u'\\');
    }
    if (out.empty()) {
        out = u"\\";
    }
    return out;
}

// dest must hold MAX_PATH characters; longer text is refused and dest emptied, so the terminator
// always fits.
bool store(LPWSTR dest, const std::u16string &text) {
    if (text.size() >= MAX_PATH) {
        dest[0] = 0;
        return false;
    }
    std::copy(text.begin(), text.end(), dest);
    dest[text.size()] = 0;
    return true;
}

}  // namespace

LPWSTR PathCombineW(LPWSTR pszDest, LPCWSTR pszDir, LPCWSTR pszFile) {
    if (pszDest == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (pszDir == nullptr && pszFile == nullptr) {
        pszDest[0] = 0;
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string_view dir = pszDir != nullptr ? pszDir : u"";
    std::u16string_view file = pszFile != nullptr ? pszFile : u"";
    // Over-long inputs fail before any work, as the fixed buffers would.
    if (dir.size() >= MAX_PATH || file.size() >= MAX_PATH) {
        pszDest[0] = 0;
        return nullptr;
    }
    std::u16string combined;
    // A file with a drive or share, or an empty directory, stands alone; a rooted file joins the
    // directory's root; otherwise the two join with one backslash.
    if (file.empty()) {
        combined = dir;
    } else if (dir.empty() || starts_with_drive(file) || is_unc(file)) {
        combined = file;
    } else if (file[0] == u'\\') {
        // A rooted name joins the directory's drive or share.
        size_t root = root_length(dir);
        // For dir "C:\x" and file "\y" the root "C:\" loses its backslash, giving "C:\y"; a dir
        // without a root gives "\y".
        combined =
            std::u16string(dir.substr(0, root > 0 && dir[root - 1] == u'\\' ? root - 1 : root)) +
            std::u16string(file);
    } else {
        combined = std::u16string(dir);
        if (combined.back() != u'\\') {
            combined.push_back(u'\\');
        }
        combined += file;
    }
    // The raw join is measured before canonicalizing, so a join that ".." would shorten still
    // fails when too long.
    if (combined.size() >= MAX_PATH || !store(pszDest, canonicalize(combined))) {
        pszDest[0] = 0;
        return nullptr;
    }
    return pszDest;
}

BOOL PathAppendW(LPWSTR pszPath, LPCWSTR pszMore) {
    if (pszPath == nullptr || pszMore == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string_view more(pszMore);
    // Leading backslashes are stripped so "\b" appends as a relative name rather than replacing
    // everything after the root; drive and share names still replace the whole path. pszPath needs
    // room for MAX_PATH characters for the copy back.
    if (!starts_with_drive(more) && !is_unc(more)) {
        while (!more.empty() && more[0] == u'\\') {
            more.remove_prefix(1);
        }
    }
    std::u16string more_text(more);
    WCHAR combined[MAX_PATH];
    if (PathCombineW(combined, pszPath, more_text.c_str()) == nullptr) {
        return FALSE;
    }
    compat::u16cpy_s(pszPath, MAX_PATH, combined);
    return TRUE;
}

BOOL PathRemoveFileSpecW(LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return FALSE;
    }
    std::u16string_view path(pszPath, compat::u16nlen(pszPath, MAX_PATH));
    size_t prefix = starts_with_drive(path) ? 2 : 0;
    size_t last = path.find_last_of(u'\\');
    // With no backslash after the drive, all past it goes: "C:a" becomes "C:" and "a" becomes
    // empty, while "C:" and "" give FALSE.
    if (last == std::u16string_view::npos || last < prefix) {
        if (path.size() == prefix) {
            return FALSE;
        }
        pszPath[prefix] = 0;
        return TRUE;
    }
    // The root's own backslash stays: "C:\a" gives "C:\", "\a" gives "\".
    bool root_separator = last == prefix || (is_unc(path) && last == 1);
    if (root_separator) {
        // A lone root such as "C:\" has nothing to remove and gives FALSE.
        if (last + 1 == path.size()) {
            return FALSE;
        }
        pszPath[last + 1] = 0;
        return TRUE;
    }
    pszPath[last] = 0;
    return TRUE;
}

// The name starts after the last '\', '/' or ':' followed by a real character, so "C:\a\b\" gives
// "b\" and "C:" gives itself; the result points into the caller's text.
LPWSTR PathFindFileNameW(LPCWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    const char16_t *name = pszPath;
    for (const char16_t *p = pszPath; *p != 0; ++p) {
        bool separator = *p == u'\\' || *p == u'/' || *p == u':';
        if (separator && p[1] != 0 && p[1] != u'\\' && p[1] != u'/') {
            name = p + 1;
        }
    }
    return const_cast<LPWSTR>(name);
}

// Returns the terminating NUL's address, past any added backslash; an empty string gains none, and
// a path that would reach MAX_PATH gives nullptr, unchanged.
LPWSTR PathAddBackslashW(LPWSTR pszPath) {
    if (pszPath == nullptr) {
        return nullptr;
    }
    size_t length = compat::u16nlen(pszPath, MAX_PATH);
    if (length >= MAX_PATH) {
        return nullptr;
    }
    if (length > 0 && pszPath[length - 1] != u'\\') {
        if (length + 1 >= MAX_PATH) {
            return nullptr;
        }
        pszPath[length++] = u'\\';
        pszPath[length] = 0;
    }
    return pszPath + length;
}

// Roots need the same length and must match ignoring case: "C:\x" and "c:\y" do, "C:x" and "C:\y"
// don't, and a rootless path never does.
BOOL PathIsSameRootW(LPCWSTR pszPath1, LPCWSTR pszPath2) {
    if (pszPath1 == nullptr || pszPath2 == nullptr) {
        return FALSE;
    }
    std::u16string_view a(pszPath1);
    std::u16string_view b(pszPath2);
    size_t root = root_length(a);
    if (root == 0 || b.size() < root || root_length(b) != root) {
        return FALSE;
    }
    return compat::equal_without_case(a.substr(0, root), b.substr(0, root)) ? TRUE : FALSE;
}

BOOL PathFileExistsW(LPCWSTR pszPath) {
    struct stat st;
    return pszPath != nullptr && compat::stat_path(pszPath, &st, false) ? TRUE : FALSE;
}

BOOL PathIsDirectoryW(LPCWSTR pszPath) {
    // FILE_ATTRIBUTE_DIRECTORY, as the shell returns it.
    constexpr BOOL kDirectory = 0x10;
    struct stat st;
    if (pszPath == nullptr || !compat::stat_path(pszPath, &st)) {
        return FALSE;
    }
    // Callers should test for non-zero, not compare with TRUE.
    return S_ISDIR(st.st_mode) ? kDirectory : FALSE;
}
