// FindFirstFileW / FindNextFileW: a snapshot of the folder taken at the first
// call, "." and ".." first (not at a drive's root), then the names in
// case-folded order, filtered by a pattern matched without case.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "files_internal.h"
#include "kqwin32/errors.h"
#include "kqwin32/text.h"

namespace compat::files {

namespace {

// name keeps the UTF-16 name for sorting; data is what FindFirstFileW and FindNextFileW copy out.
struct Entry {
    std::u16string name;
    WIN32_FIND_DATAW data;
};

// Holds the whole listing made by FindFirstFileW. next is the index of the entry the following
// FindNextFileW returns, so changes made in the folder later are not seen.
class FindObject : public KernelObject {
  public:
    std::vector<Entry> entries;
    size_t next = 0;
};

// '*' any run, '?' one character; "*.*" matches every name, as on Windows.
bool matches(std::u16string_view pattern, std::u16string_view name) {
    // This lets names without a dot, such as "README", match "*.*".
    if (pattern == u"*.*") {
        pattern = u"*";
    }
    // Greedy match that backtracks to the last '*': star is the position of that '*' in the
    // pattern, and resume is how far into the name it currently reaches. For "a*c" against "abxc",
    // '*' first takes nothing; 'c' then fails on 'b' and on 'x', and each failure moves resume on
    // by one, until 'c' meets 'c'.
    size_t p = 0, n = 0, star = std::u16string_view::npos, resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() &&
            (pattern[p] == u'?' || fold_case(pattern[p]) == fold_case(name[n]))) {
            ++p, ++n;
        } else if (p < pattern.size() && pattern[p] == u'*') {
            star = p++;
            resume = n;
        } else if (star != std::u16string_view::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Stars left at the end match the empty rest, so "ab*" matches "ab".
    while (p < pattern.size() && pattern[p] == u'*') {
        ++p;
    }
    return p == pattern.size();
}

// Fails for names of MAX_PATH or more UTF-16 units, because cFileName needs room for the
// terminating zero left by the zeroing below. It also fails for entries lstat cannot read, and
// either way the entry is skipped. lstat describes a link itself, not its target.
bool fill(const ResolvedPath &folder, std::u16string name, const std::string &host, Entry *out) {
    if (name.size() >= MAX_PATH) {
        return false;
    }
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
        return false;
    }
    ResolvedPath entry = folder;
    entry.host = host;
    // Adds a separator unless the folder already ends in one, as the drive root "C:\" does.
    entry.win += (entry.win.back() == u'\\' ? u"" : u"\\") + name;
    WIN32_FIND_DATAW &d = out->data;
    d = WIN32_FIND_DATAW{};
    d.dwFileAttributes = attributes_of(entry, st);
    d.ftCreationTime = filetime_from_timespec(st.st_ctim);
    d.ftLastAccessTime = filetime_from_timespec(st.st_atim);
    d.ftLastWriteTime = filetime_from_timespec(st.st_mtim);
    // Only regular files report a size; folders, links and other kinds report 0.
    uint64_t size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    d.nFileSizeHigh = static_cast<DWORD>(size >> 32);
    d.nFileSizeLow = static_cast<DWORD>(size);
    std::copy(name.begin(), name.end(), d.cFileName);
    out->name = std::move(name);
    return true;
}

}  // namespace

}  // namespace compat::files

using compat::files::fail;
using compat::files::FindObject;

HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    if (lpFindFileData == nullptr) {
        fail(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // The last part of the path may hold wildcards. It becomes the pattern, and the rest names the
    // folder to list.
    auto path = compat::resolve_path(lpFileName, compat::kPathWildcardLeaf);
    if (!path) {
        return INVALID_HANDLE_VALUE;
    }
    if (path->win.size() == 3) {  // "C:\" itself names no entry
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::u16string pattern(path->leaf());
    compat::ResolvedPath folder = *path;
    // Cuts the pattern off the Windows path. "C:\data\*.txt" becomes "C:\data\" and then
    // "C:\data"; "C:\*.txt" stays "C:\", because only the 3-character root keeps its backslash.
    folder.win.resize(folder.win.size() - pattern.size());
    if (folder.win.size() > 3) {
        folder.win.pop_back();
    }
    // The host path keeps everything before its last '/'; an empty result means the host root.
    folder.host.resize(folder.host.find_last_of('/'));
    DIR *dir = ::opendir(folder.host.empty() ? "/" : folder.host.c_str());
    if (dir == nullptr) {
        // errno is read before fail runs, so the mapping sees the error from opendir.
        fail(errno == ENOTDIR || errno == ENOENT ? ERROR_PATH_NOT_FOUND
                                                 : compat::win32_error_from_errno(errno));
        return INVALID_HANDLE_VALUE;
    }
    auto find = std::make_shared<FindObject>();
    std::vector<compat::files::Entry> names;
    bool at_root = folder.win.size() == 3;
    // Entries that fail the pattern or fill, such as one removed between readdir and lstat, are
    // dropped without an error.
    while (struct dirent *d = ::readdir(dir)) {
        std::string_view raw(d->d_name);
        bool dots = raw == "." || raw == "..";
        if (dots && at_root) {
            continue;
        }
        std::u16string name = compat::to_utf16(raw);
        compat::files::Entry entry;
        if (compat::files::matches(pattern, name) &&
            compat::files::fill(folder, name, folder.host + "/" + std::string(raw), &entry)) {
            (dots ? find->entries : names).push_back(std::move(entry));
        }
    }
    ::closedir(dir);
    // Sorting by length puts "." before "..".
    std::sort(find->entries.begin(), find->entries.end(),
              [](const auto &a, const auto &b) { return a.name.size() < b.name.size(); });
    std::sort(names.begin(), names.end(), [](const auto &a, const auto &b) {
        return compat::fold_case(a.name) < compat::fold_case(b.name);
    });
    for (auto &e : names) {
        find->entries.push_back(std::move(e));
    }
    // The handle is inserted only after a result is found, so a failure leaves no object behind.
    if (find->entries.empty()) {
        fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    *lpFindFileData = find->entries[0].data;
    find->next = 1;
    SetLastError(ERROR_SUCCESS);
    return compat::insert_handle(find);
}

BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    auto find = compat::lookup_handle_as<FindObject>(hFindFile);
    if (!find) {
        return FALSE;
    }
    if (lpFindFileData == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (find->next >= find->entries.size()) {
        return fail(ERROR_NO_MORE_FILES);
    }
    *lpFindFileData = find->entries[find->next++].data;
    return TRUE;
}

BOOL FindClose(HANDLE hFindFile) {
    if (!compat::lookup_handle_as<FindObject>(hFindFile)) {
        return FALSE;
    }
    return compat::remove_handle(hFindFile) ? TRUE : FALSE;
}
