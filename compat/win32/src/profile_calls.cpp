// The profile functions over files of the machine root.
//
// A write locks the file itself (flock), reads it, and renames a complete new
// copy over it. A writer that waited for the lock may hold the replaced file,
// so after locking it checks that the path still names what it locked.
// Readers take no lock: a rename never shows them half a file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kqwin32/errors.h"
#include "kqwin32/paths.h"
#include "kqwin32/profile.h"
#include "kqwin32/text.h"

namespace {

using compat::IniDocument;

// A name with no folder lives in the Windows folder.
std::u16string profile_path(std::u16string_view name) {
    if (name.find_first_of(u"\\/:") == std::u16string_view::npos) {
        return u"C:\\Windows\\" + std::u16string(name);
    }
    return std::u16string(name);
}

// Reads what remains of fd; false with the last error set.
bool read_all(int fd, const std::string &host, std::string *bytes) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        compat::set_last_error_from_errno(errno, host);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > compat::KQ_PROFILE_MAX_BYTES) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    bytes->clear();
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            compat::set_last_error_from_errno(errno, host);
            return false;
        }
        if (n == 0) {
            return true;
        }
        bytes->append(buffer, static_cast<size_t>(n));
        if (bytes->size() > compat::KQ_PROFILE_MAX_BYTES) {  // grew while read
            SetLastError(ERROR_FILE_TOO_LARGE);
            return false;
        }
    }
}

// The file's document; a missing file reads as an empty one (*missing set).
bool load(const std::u16string &file, IniDocument *doc, bool *missing) {
    auto path = compat::resolve_path(profile_path(file));
    if (!path) {
        return false;
    }
    int fd = ::open(path->host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *missing = errno == ENOENT || errno == ENOTDIR;
        if (!*missing) {
            compat::set_last_error_from_errno(errno, path->host);
        }
        return *missing;
    }
    std::string bytes;
    bool ok = read_all(fd, path->host, &bytes);
    ::close(fd);
    *missing = false;
    if (ok) {
        *doc = IniDocument::decode(bytes);
    }
    return ok;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Writes bytes to a temporary file beside host and renames it over host.
bool replace_file(const std::string &host, std::string_view bytes, mode_t mode) {
    size_t slash = host.rfind('/');
    std::string temp = host.substr(0, slash + 1) + "." + host.substr(slash + 1) + ".XXXXXX";
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        compat::set_last_error_from_errno(errno, host);
        return false;
    }
    bool ok = write_all(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), host.c_str()) == 0) {
        return true;
    }
    err = errno != 0 ? errno : err;
    ::unlink(temp.c_str());
    compat::set_last_error_from_errno(err, host);
    return false;
}

// Opens host locked for a change: the descriptor of the file the path names
// now, holding its lock. Creates the file when create is set.
int open_locked(const std::string &host, bool create) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
        int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        if (fd < 0) {
            compat::set_last_error_from_errno(errno, host);
            return -1;
        }
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        struct stat held;
        struct stat named;
        if (rc == 0 && ::fstat(fd, &held) == 0 && ::stat(host.c_str(), &named) == 0 &&
            held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
            return fd;
        }
        int err = errno;
        ::close(fd);
        if (rc != 0) {
            compat::set_last_error_from_errno(err, host);
            return -1;
        }
        // Replaced (or removed) while this process waited: lock the new one.
    }
    SetLastError(ERROR_SHARING_VIOLATION);
    return -1;
}

// Applies an edit to the file under its lock. A NULL key removes the section,
// a NULL value the key.
BOOL write_profile(const char16_t *section, const char16_t *key, const char16_t *value,
                   const char16_t *file) {
    if (section == nullptr || file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto path = compat::resolve_path(profile_path(file));
    if (!path || compat::refuse_read_only(*path, "WritePrivateProfileStringW")) {
        return FALSE;
    }
    bool removing = key == nullptr || value == nullptr;
    int fd = open_locked(path->host, !removing);
    if (fd < 0) {
        // Removing from a file that does not exist changes nothing.
        return removing && GetLastError() == ERROR_FILE_NOT_FOUND ? TRUE : FALSE;
    }
    std::string bytes;
    struct stat st;
    BOOL ok = FALSE;
    if (::fstat(fd, &st) != 0) {
        compat::set_last_error_from_errno(errno, path->host);
    } else if ((st.st_mode & 0222) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);  // read-only, whoever runs the program
    } else if (read_all(fd, path->host, &bytes)) {
        IniDocument doc = IniDocument::decode(bytes);
        bool changed = key == nullptr     ? doc.remove_section(section)
                       : value == nullptr ? doc.remove_key(section, key)
                                          : doc.set(section, key, value);
        // A file just created is saved even unchanged, so it exists whole.
        if (!changed && !bytes.empty()) {
            ok = TRUE;
        } else if ((bytes = doc.encode()).size() > compat::KQ_PROFILE_MAX_BYTES) {
            SetLastError(ERROR_FILE_TOO_LARGE);
        } else {
            ok = replace_file(path->host, bytes, st.st_mode & 07777) ? TRUE : FALSE;
        }
    }
    ::close(fd);
    if (ok) {
        SetLastError(ERROR_SUCCESS);
    }
    return ok;
}

// A read: one string, or a list of names (NULL section or key).
struct Answer {
    bool list = false;
    std::vector<std::u16string> items;
};

Answer read_profile(const char16_t *section, const char16_t *key, const char16_t *fallback,
                    const char16_t *file) {
    Answer answer;
    answer.list = section == nullptr || key == nullptr;
    IniDocument doc;
    bool missing = false;
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
    } else if (load(file, &doc, &missing)) {
        SetLastError(missing ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS);
        if (section == nullptr) {
            answer.items = doc.section_names();
            return answer;
        }
        if (key == nullptr) {
            answer.items = doc.key_names(section);
            return answer;
        }
        if (auto value = doc.value(section, key)) {
            answer.items.push_back(std::move(*value));
            return answer;
        }
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    if (!answer.list) {
        // The default loses trailing blanks.
        std::u16string text = fallback != nullptr ? fallback : u"";
        while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) {
            text.pop_back();
        }
        answer.items.push_back(std::move(text));
    }
    return answer;
}

// Copies an answer into the caller's buffer of size units: a string keeps
// size - 1 units and a terminator; a list, each item and its terminator, then
// one more, giving size - 2 when cut.
template <class Char, class Text>
DWORD hand_out(const Answer &answer, const std::vector<Text> &items, Char *buffer, DWORD size) {
    if (buffer == nullptr || size == 0) {
        return 0;
    }
    if (!answer.list) {
        const Text &text = items.front();
        size_t n = text.size() < size ? text.size() : size - 1;
        text.copy(buffer, n);
        buffer[n] = 0;
        return static_cast<DWORD>(n);
    }
    Text all;
    for (const Text &item : items) {
        all += item;
        all.push_back(0);
    }
    if (all.size() + 1 <= size) {
        all.copy(buffer, all.size());
        buffer[all.size()] = 0;
        return static_cast<DWORD>(all.size());
    }
    if (size < 2) {
        buffer[0] = 0;
        return 0;
    }
    all.copy(buffer, size - 2);
    buffer[size - 2] = 0;
    buffer[size - 1] = 0;
    return size - 2;
}

// ANSI arguments in the machine's code page; NULL stays NULL.
struct Wide {
    explicit Wide(const char *ansi) : null(ansi == nullptr) {
        if (ansi != nullptr) {
            text = compat::ansi_to_utf16(ansi);
        }
    }
    const char16_t *get() const { return null ? nullptr : text.c_str(); }
    bool null;
    std::u16string text;
};

UINT read_int(const char16_t *section, const char16_t *key, INT fallback, const char16_t *file) {
    if (section == nullptr || key == nullptr) {
        return static_cast<UINT>(fallback);
    }
    Answer answer = read_profile(section, key, nullptr, file);
    if (GetLastError() != ERROR_SUCCESS) {
        return static_cast<UINT>(fallback);
    }
    return compat::profile_int(answer.items.front());
}

}  // namespace

DWORD GetPrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpDefault,
                               LPWSTR lpReturnedString, DWORD nSize, LPCWSTR lpFileName) {
    Answer answer = read_profile(lpAppName, lpKeyName, lpDefault, lpFileName);
    return hand_out(answer, answer.items, lpReturnedString, nSize);
}

DWORD GetPrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpDefault,
                               LPSTR lpReturnedString, DWORD nSize, LPCSTR lpFileName) {
    Answer answer = read_profile(Wide(lpAppName).get(), Wide(lpKeyName).get(),
                                 Wide(lpDefault).get(), Wide(lpFileName).get());
    std::vector<std::string> items;
    for (const auto &item : answer.items) {
        items.push_back(compat::utf16_to_ansi(item));
    }
    return hand_out(answer, items, lpReturnedString, nSize);
}

UINT GetPrivateProfileIntW(LPCWSTR lpAppName, LPCWSTR lpKeyName, INT nDefault, LPCWSTR lpFileName) {
    return read_int(lpAppName, lpKeyName, nDefault, lpFileName);
}

UINT GetPrivateProfileIntA(LPCSTR lpAppName, LPCSTR lpKeyName, INT nDefault, LPCSTR lpFileName) {
    return read_int(Wide(lpAppName).get(), Wide(lpKeyName).get(), nDefault, Wide(lpFileName).get());
}

BOOL WritePrivateProfileStringW(LPCWSTR lpAppName, LPCWSTR lpKeyName, LPCWSTR lpString,
                                LPCWSTR lpFileName) {
    return write_profile(lpAppName, lpKeyName, lpString, lpFileName);
}

BOOL WritePrivateProfileStringA(LPCSTR lpAppName, LPCSTR lpKeyName, LPCSTR lpString,
                                LPCSTR lpFileName) {
    return write_profile(Wide(lpAppName).get(), Wide(lpKeyName).get(), Wide(lpString).get(),
                         Wide(lpFileName).get());
}
