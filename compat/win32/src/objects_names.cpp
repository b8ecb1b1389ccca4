// Named objects as lock files: objects/<name>.obj carries the kind and a
// shared flock per open handle; objects/<name>.guard serialises create, open
// and the last close of one name across processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/text.h"
#include "objects_internal.h"

namespace compat {

namespace {

// File names stay well below NAME_MAX; longer encodings keep a prefix and a
// hash of the whole name.
constexpr size_t kMaxEncoded = 200;

std::string encode_name(std::string_view utf8) {
    std::string out;
    for (unsigned char c : utf8) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '_' || c == '.';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    if (out.size() > kMaxEncoded) {
        uint64_t h = 14695981039346656037ull;  // FNV-1a over the whole name
        for (unsigned char c : utf8) {
            h = (h ^ c) * 1099511628211ull;
        }
        char tail[20];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(h));
        out = out.substr(0, kMaxEncoded - 17) + tail;
    }
    return out;
}

int retry_flock(int fd, int op) {
    int rc;
    do {
        rc = ::flock(fd, op);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Opens the guard file and holds it exclusively; -1 on failure (errno).
int take_guard(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && retry_flock(fd, LOCK_EX) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

const char *kind_text(ObjectKind kind) {
    return kind == ObjectKind::mutex ? "mutex\n" : "event\n";
}

// One handle's share of a name. The last holder to close removes the file,
// under the guard, so objects/ lists only live names.
class HeldName {
  public:
    HeldName(int fd, std::string object, std::string guard)
        : fd_(fd), object_(std::move(object)), guard_(std::move(guard)) {}
    ~HeldName() {
        int guard = take_guard(guard_);
        ::close(fd_);
        if (guard < 0) {
            return;
        }
        int probe = ::open(object_.c_str(), O_RDWR | O_CLOEXEC);
        if (probe >= 0) {
            if (::flock(probe, LOCK_EX | LOCK_NB) == 0) {
                ::unlink(object_.c_str());
            }
            ::close(probe);
        }
        ::close(guard);
    }
    HeldName(const HeldName &) = delete;
    HeldName &operator=(const HeldName &) = delete;

  private:
    int fd_;
    std::string object_;
    std::string guard_;
};

NameHold failure(DWORD error) {
    return NameHold{error, nullptr};
}

// Under the guard: decides and takes the shared lock on fd.
NameHold claim(int fd, const std::string &object, const std::string &guard, ObjectKind kind,
               bool create) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds the name: whatever the file says is left by a crash.
        if (!create) {
            ::unlink(object.c_str());
            ::close(fd);
            return failure(ERROR_FILE_NOT_FOUND);
        }
        const char *text = kind_text(kind);
        std::string_view view(text);
        if (::ftruncate(fd, 0) != 0 ||
            ::pwrite(fd, view.data(), view.size(), 0) != static_cast<ssize_t>(view.size()) ||
            retry_flock(fd, LOCK_SH) != 0) {
            DWORD error = win32_error_from_errno(errno);
            ::close(fd);
            return failure(error);
        }
        return NameHold{ERROR_SUCCESS, std::make_shared<HeldName>(fd, object, guard)};
    }
    char text[16] = {};
    ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n < 0 || std::string_view(text) != kind_text(kind)) {
        ::close(fd);
        return failure(ERROR_INVALID_HANDLE);
    }
    if (retry_flock(fd, LOCK_SH) != 0) {
        DWORD error = win32_error_from_errno(errno);
        ::close(fd);
        return failure(error);
    }
    return NameHold{create ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS,
                    std::make_shared<HeldName>(fd, object, guard)};
}

}  // namespace

NameHold hold_object_name(std::u16string_view name, ObjectKind kind, bool create) {
    auto root = machine_root();
    if (!root) {
        return failure(ERROR_NOT_READY);
    }
    if (name.size() > MAX_PATH) {
        return failure(ERROR_FILENAME_EXCED_RANGE);
    }
    std::string dir = *root + "/objects";
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        return failure(win32_error_from_errno(errno));
    }
    std::string base = dir + "/" + encode_name(to_utf8(name));
    std::string object = base + ".obj";
    std::string guard_path = base + ".guard";
    int guard = take_guard(guard_path);
    if (guard < 0) {
        return failure(win32_error_from_errno(errno));
    }
    NameHold result;
    int fd = ::open(object.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
    if (fd < 0) {
        result = failure(errno == ENOENT ? ERROR_FILE_NOT_FOUND : win32_error_from_errno(errno));
    } else {
        result = claim(fd, object, guard_path, kind, create);
    }
    ::close(guard);
    return result;
}

}  // namespace compat
