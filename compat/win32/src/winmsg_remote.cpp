// Windows of other processes of the root. A titled top-level window publishes
// a record in objects/windows/, held with a shared flock for as long as the
// window lives, so a record whose lock can be taken belongs to a dead process
// and is swept. Calls reach the owner thread over its seqpacket channel, an
// abstract socket named after the root's device and inode, the pid and the
// thread id; the owner serves them only while it waits for messages.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/record.h"
#include "kqwin32/text.h"
#include "remote_codec.h"
#include "winmsg_state.h"

namespace compat::winmsg {

namespace {

// Cap on the connections a queue keeps accepted at once. When a new accept would go past it,
// serve_remote closes the oldest connection first.
constexpr size_t kMaxConnections = 64;

// Device and inode of the machine root folder. They go into each channel name, and receive_request
// compares them with the descriptor a requester passes, so processes of different roots never talk
// to each other.
struct RootId {
    dev_t dev;
    ino_t ino;
};

// Nothing when the root is unknown or cannot be stat'ed. Callers then skip publishing, or refuse
// the request.
std::optional<RootId> root_id() {
    auto root = machine_root();
    struct stat st {};
    if (!root || ::stat(root->c_str(), &st) != 0) {
        return std::nullopt;
    }
    return RootId{st.st_dev, st.st_ino};
}

// Example: dev 2049, ino 131, pid 700 and thread 12 give "kqwin32.2049.131.700.12". parse_record
// accepts only channels with the "kqwin32." prefix.
std::string channel_name(const RootId &id, DWORD thread_id) {
    return "kqwin32." + std::to_string(id.dev) + "." + std::to_string(id.ino) + "." +
           std::to_string(::getpid()) + "." + std::to_string(thread_id);
}

// Builds a Linux abstract address: sun_path starts with a NUL byte and the name follows it. The
// returned length counts only the used bytes, because trailing zeros would become part of the
// name. A name longer than sun_path less one byte is cut off.
socklen_t abstract_address(const std::string &name, sockaddr_un *addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    size_t n = std::min(name.size(), sizeof addr->sun_path - 1);
    std::memcpy(addr->sun_path + 1, name.data(), n);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// Sets the field to -1 after closing, so a second call on the same field does nothing.
void close_fd(int &fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The channel of q for the current root, made when missing or stale.
bool ensure_channel_locked(Queue &q, const RootId &id) {
    std::string name = channel_name(id, q.thread_id);
    // A listener already bound to the same name is reused. Otherwise the old listener and every
    // connection accepted on it are closed before a new one is bound.
    if (q.listen_fd >= 0 && q.channel == name) {
        return true;
    }
    close_channel_locked(q);
    // Nonblocking, so the accept loop in serve_remote ends on EAGAIN instead of stalling the owner
    // thread.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    sockaddr_un addr;
    socklen_t len = abstract_address(name, &addr);
    // Bind fails when some socket already holds this abstract name. The queue is then left without
    // a channel and false is returned.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), len) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    q.listen_fd = fd;
    q.channel = name;
    // The owner may be in poll already: let it add the new descriptor.
    signal_locked(q);
    return true;
}

// Empty when the root has no objects path. publish_window_locked and find_remote_window then do
// nothing.
std::string windows_dir() {
    auto objects = root_file("objects");
    return objects ? *objects + "/windows" : std::string();
}

// Holds objects/windows/.lock exclusively while records are made, read or swept.
class GuardLock {
  public:
    // Creates objects/ and objects/windows/ when missing, ignoring mkdir errors. It then blocks
    // until the exclusive lock is held, retrying when a signal interrupts flock. If open fails,
    // held() is false and callers give up.
    explicit GuardLock(const std::string &dir) {
        ::mkdir((dir.substr(0, dir.rfind('/'))).c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        fd_ = ::open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    // Closing the descriptor also drops the flock.
    ~GuardLock() { close_fd(fd_); }
    GuardLock(const GuardLock &) = delete;
    GuardLock &operator=(const GuardLock &) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// One record file after parsing; its fields come in the same order as format_record's lines.
struct Record {
    std::u16string class_name;
    std::u16string title;
    int pid = 0;
    DWORD thread_id = 0;
    uint64_t hwnd = 0;
    std::string channel;
};

// Writes six newline-terminated lines. Escaping keeps a newline inside a class name or title from
// adding lines, which would make parse_record reject the record by its line count.
std::string format_record(const Window &w, const std::string &channel) {
    return escape_log_field(to_utf8(w.class_name)) + "\n" + escape_log_field(to_utf8(w.title)) +
           "\n" + std::to_string(::getpid()) + "\n" + std::to_string(w.queue->thread_id) + "\n" +
           std::to_string(reinterpret_cast<uintptr_t>(w.hwnd)) + "\n" + channel + "\n";
}

std::optional<Record> parse_record(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Only lines ending in '\n' are kept, so a record without its final newline has five lines and
    // is rejected.
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(text.substr(start, nl - start));
    }
    if (lines.size() != 6) {
        return std::nullopt;
    }
    Record r;
    r.class_name = to_utf16(unescape_log_field(lines[0]));
    r.title = to_utf16(unescape_log_field(lines[1]));
    char *end = nullptr;
    r.pid = static_cast<int>(std::strtol(lines[2].c_str(), &end, 10));
    r.thread_id = static_cast<DWORD>(std::strtoul(lines[3].c_str(), &end, 10));
    r.hwnd = std::strtoull(lines[4].c_str(), &end, 10);
    r.channel = lines[5];
    // A number that fails to parse becomes 0. That is caught here for the pid and handle, not for
    // the thread id.
    if (r.pid <= 0 || r.hwnd == 0 || r.channel.rfind("kqwin32.", 0) != 0) {
        return std::nullopt;
    }
    return r;
}

std::string read_all(int fd) {
    std::string text;
    char buf[1024];
    ssize_t n;
    // Reads until end of file or an error. Reading also stops after the read that brings the text
    // to 65536 bytes or more.
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) {
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// A null name matches anything, as FindWindowW's null arguments do. Otherwise names are compared
// without case.
bool name_matches(LPCWSTR wanted, const std::u16string &have) {
    return wanted == nullptr || equal_without_case(wanted, have);
}

int connect_channel(const std::string &channel) {
    // Unlike the listener, this socket is blocking. connect is retried on EINTR; any other
    // failure, such as no process bound to the name, gives -1.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un addr;
    socklen_t len = abstract_address(channel, &addr);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), len);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request with a descriptor of our root folder, which proves to the
// receiver that we live in the same root.
bool send_request(int fd, const RemoteRequest &request) {
    auto root = machine_root();
    if (!root) {
        return false;
    }
    // The root is opened as a directory and passed with SCM_RIGHTS. Our copy is closed once
    // sendmsg returns.
    int root_fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) {
        return false;
    }
    uint8_t bytes[kRemoteRequestSize];
    encode_remote_request(request, bytes);
    iovec iov{bytes, sizeof bytes};
    // Aligned so that CMSG_FIRSTHDR and CMSG_DATA can address the buffer as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &root_fd, sizeof(int));
    ssize_t n;
    do {
        n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ::close(root_fd);
    // A seqpacket send is all or nothing. Anything short of the whole request counts as failure.
    return n == static_cast<ssize_t>(sizeof bytes);
}

// Reads one request; closes every passed descriptor. Nothing when the bytes
// are malformed or the peer is not of this user and this root.
std::optional<RemoteRequest> receive_request(int fd) {
    // One byte larger than a request, so an oversized packet fails decode's exact-size check. The
    // control buffer takes up to four descriptors, and all of them are closed below.
    uint8_t bytes[kRemoteRequestSize + 1];
    iovec iov{bytes, sizeof bytes};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        // MSG_DONTWAIT keeps the owner's loop from blocking when no packet is queued.
        // MSG_CMSG_CLOEXEC marks received descriptors close-on-exec as they arrive.
        n = ::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    std::vector<int> passed;
    for (cmsghdr *c = n >= 0 ? CMSG_FIRSTHDR(&msg) : nullptr; c != nullptr;
         c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed_fd;
                std::memcpy(&passed_fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                passed.push_back(passed_fd);
            }
        }
    }
    bool same_root = false;
    // The same-root test needs exactly one passed descriptor, matching in device and inode.
    if (passed.size() == 1) {
        struct stat st {};
        auto id = root_id();
        same_root =
            id && ::fstat(passed[0], &st) == 0 && st.st_dev == id->dev && st.st_ino == id->ino;
    }
    // Every received descriptor is closed whatever the outcome, so none stay open in the owner
    // process.
    for (int p : passed) {
        ::close(p);
    }
    ucred cred{};
    socklen_t cred_len = sizeof cred;
    // SO_PEERCRED gives the credentials of the connecting process. Requests from another user are
    // refused.
    bool same_user = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) == 0 &&
                     cred.uid == ::getuid() && cred.pid > 0;
    RemoteRequest request;
    // A zero-byte read (the peer closed without sending) reaches decode with size 0, and decode
    // rejects it.
    if (n < 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || !same_root || !same_user ||
        !decode_remote_request(bytes, static_cast<size_t>(n), &request)) {
        return std::nullopt;
    }
    return request;
}

void send_reply(int fd, const RemoteReply &reply) {
    uint8_t bytes[kRemoteReplySize];
    encode_remote_reply(reply, bytes);
    // Best effort: the reply is sent without waiting, and errors other than EINTR, such as a
    // requester that has gone, are ignored.
    while (::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EINTR) {
    }
}

// Runs a request against a window of this thread.
RemoteReply handle_request(const RemoteRequest &request) {
    auto hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(request.hwnd));
    auto wparam = static_cast<WPARAM>(request.wparam);
    auto lparam = static_cast<LPARAM>(request.lparam);
    {
        // Lookup and posting happen under state().mu. Send, show and foreground run after the lock
        // is dropped, because they reach window procedures, which run with no lock held.
        std::lock_guard lk(state().mu);
        Window *w = find_window_locked(hwnd);
        // The window must exist and belong to the calling thread, which serves this channel.
        // IsWindow then answers result 0 with no error; every other kind gets
        // ERROR_INVALID_WINDOW_HANDLE.
        if (w == nullptr || w->queue->thread_id != current_thread_id()) {
            return RemoteReply{request.kind == kRemoteIsWindow ? 0 : ERROR_INVALID_WINDOW_HANDLE,
                               0};
        }
        if (request.kind == kRemotePost) {
            BOOL ok = post_to_queue(*w->queue, hwnd, request.message, wparam, lparam, nullptr);
            return RemoteReply{ok ? 0 : ERROR_NOT_ENOUGH_QUOTA, ok};
        }
    }
    switch (request.kind) {
        case kRemoteSend:
            return RemoteReply{0, send_local(hwnd, request.message, wparam, lparam)};
        case kRemoteIsWindow:
            return RemoteReply{0, 1};
        case kRemoteShow:
            return RemoteReply{0, ShowWindow(hwnd, static_cast<int>(wparam))};
        // Only kRemoteForeground gets here, since decode_remote_request rejects every other kind.
        default:
            return RemoteReply{0, SetForegroundWindow(hwnd)};
    }
}

// One request and, when it asks for one, its reply. Nothing for a post.
std::optional<RemoteReply> exchange(const RemoteWindow &r, const RemoteRequest &request,
                                    bool wait_reply) {
    int fd = connect_channel(r.channel);
    // When connect or send fails, an error reply comes back even for a post. remote_post reads
    // that value as failure.
    if (fd < 0 || !send_request(fd, request)) {
        close_fd(fd);
        return RemoteReply{ERROR_INVALID_WINDOW_HANDLE, 0};
    }
    if (!wait_reply) {
        ::close(fd);
        // For a post, nullopt means the request went out.
        return std::nullopt;
    }
    std::optional<RemoteReply> reply;
    bool closed = false;
    // While waiting, this thread handles sends to itself, so two processes
    // sending to each other never deadlock.
    bool in_time = wait_for_send(
        [&] { return reply.has_value() || closed; }, fd,
        [&](short) {
            // One byte over the reply size, so an oversized reply fails decode's exact-size check.
            uint8_t bytes[kRemoteReplySize + 1];
            ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
            // The wait goes on after EAGAIN or EINTR. A decodable reply ends it; so do zero bytes,
            // another error or garbage, all taken as the owner closing without an answer.
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                return;
            }
            RemoteReply decoded;
            if (n > 0 && decode_remote_reply(bytes, static_cast<size_t>(n), &decoded)) {
                reply = decoded;
            } else {
                closed = true;
            }
        });
    ::close(fd);
    if (!in_time) {
        // The process began to exit: result 0, with no error for the caller to set.
        return RemoteReply{0, 0};
    }
    // Closed without a reply, for instance after receive_request refused the request: reported as
    // an invalid handle.
    return reply ? *reply : RemoteReply{ERROR_INVALID_WINDOW_HANDLE, 0};
}

}  // namespace

void close_channel_locked(Queue &q) {
    // Leaves the queue with no channel, so the next ensure_channel_locked binds a fresh listener.
    close_fd(q.listen_fd);
    q.channel.clear();
    for (int &fd : q.connections) {
        close_fd(fd);
    }
    q.connections.clear();
}

void publish_window_locked(Window &w) {
    // Only titled top-level windows that are not message-only get a record, and only once. Other
    // windows cannot be found from other processes.
    if (!w.top_level || w.message_only || w.title.empty() || w.record_fd >= 0) {
        return;
    }
    auto id = root_id();
    std::string dir = windows_dir();
    if (!id || dir.empty() || !ensure_channel_locked(*w.queue, *id)) {
        return;
    }
    // Without the guard, a search could take LOCK_EX on the new, still empty file before this
    // process takes LOCK_SH. It would then unlink the file as dead.
    GuardLock guard(dir);
    if (!guard.held()) {
        return;
    }
    // The file name is "<pid>.<handle>", for example "700.65552". The pid prefix lets
    // find_remote_window skip this process's own records.
    std::string path = dir + "/" + std::to_string(::getpid()) + "." +
                       std::to_string(reinterpret_cast<uintptr_t>(w.hwnd));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    std::string text = format_record(w, w.queue->channel);
    // record_fd keeps the shared lock for the window's whole life. If the lock or the full write
    // fails, the file is removed.
    if (::flock(fd, LOCK_SH) != 0 ||
        ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ::close(fd);
        ::unlink(path.c_str());
        return;
    }
    w.record_fd = fd;
    w.record_path = path;
}

void unpublish_window_locked(Window &w) {
    if (w.record_fd < 0) {
        return;
    }
    {
        // The file is unlinked under the guard so no search is midway through it. Closing
        // record_fd afterwards drops the shared lock.
        GuardLock guard(w.record_path.substr(0, w.record_path.rfind('/')));
        ::unlink(w.record_path.c_str());
    }
    close_fd(w.record_fd);
    w.record_path.clear();
}

void remote_poll_fds_locked(Queue &q, std::vector<pollfd> &fds) {
    // The listener comes first, then each connection, all for readability. serve_remote later
    // matches the poll results by descriptor.
    if (q.listen_fd >= 0) {
        fds.push_back({q.listen_fd, POLLIN, 0});
    }
    for (int fd : q.connections) {
        fds.push_back({fd, POLLIN, 0});
    }
}

void serve_remote(Queue &q, const std::vector<pollfd> &fds) {
    for (const pollfd &p : fds) {
        if (p.revents == 0) {
            continue;
        }
        // state().mu is taken again for each ready descriptor, not once for the whole pass.
        std::unique_lock lk(state().mu);
        if (p.fd == q.listen_fd) {
            int conn;
            // Accepts until the nonblocking listener has nothing left.
            while ((conn = ::accept4(q.listen_fd, nullptr, nullptr,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                if (q.connections.size() >= kMaxConnections) {
                    ::close(q.connections.front());
                    q.connections.erase(q.connections.begin());
                }
                q.connections.push_back(conn);
            }
            continue;
        }
        auto it = std::find(q.connections.begin(), q.connections.end(), p.fd);
        if (it == q.connections.end()) {
            continue;
        }
        // Taken off the list first: a nested wait must not serve it again.
        q.connections.erase(it);
        // Reading and handling run unlocked, since handling can run window procedures and nested
        // waits that take state().mu.
        lk.unlock();
        // A refused request gets no reply. Closing the connection makes the sender's exchange
        // report ERROR_INVALID_WINDOW_HANDLE.
        if (auto request = receive_request(p.fd)) {
            RemoteReply reply = handle_request(*request);
            if (request->kind != kRemotePost) {
                send_reply(p.fd, reply);
            }
        }
        ::close(p.fd);
    }
}

BOOL remote_post(const RemoteWindow &r, UINT msg, WPARAM wparam, LPARAM lparam) {
    // Checked before connecting; the receiver applies the same rule in decode_remote_request.
    if (!remote_message_allowed(msg)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    RemoteRequest request{kRemotePost, msg, r.hwnd, wparam, lparam};
    auto failed = exchange(r, request, false);
    if (failed) {
        SetLastError(failed->error);
        return FALSE;
    }
    return TRUE;
}

LRESULT remote_send(const RemoteWindow &r, UINT msg, WPARAM wparam, LPARAM lparam) {
    if (!remote_message_allowed(msg)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // With wait_reply true, exchange returns a reply on every path, so the dereference never sees
    // an empty optional.
    RemoteReply reply = *exchange(r, RemoteRequest{kRemoteSend, msg, r.hwnd, wparam, lparam}, true);
    // Last error is set only for a nonzero error. After an exit (0, 0) it stays as it was.
    if (reply.error != 0) {
        SetLastError(reply.error);
    }
    return static_cast<LRESULT>(reply.result);
}

LONG_PTR remote_call(const RemoteWindow &r, int kind, WPARAM wparam) {
    // The message is 0, as decode requires for IsWindow, Show and Foreground. wparam carries the
    // show command for kRemoteShow.
    RemoteRequest request{static_cast<uint16_t>(kind), 0, r.hwnd, wparam, 0};
    RemoteReply reply = *exchange(r, request, true);
    if (reply.error != 0) {
        SetLastError(reply.error);
    }
    return static_cast<LONG_PTR>(reply.result);
}

HWND find_remote_window(LPCWSTR class_name, LPCWSTR title) {
    std::string dir = windows_dir();
    if (dir.empty()) {
        return nullptr;
    }
    std::optional<Record> found;
    {
        GuardLock guard(dir);
        if (!guard.held()) {
            return nullptr;
        }
        std::vector<std::string> names;
        if (DIR *d = ::opendir(dir.c_str())) {
            while (dirent *e = ::readdir(d)) {
                // Skips .lock and the dot entries.
                if (e->d_name[0] != '.') {
                    names.emplace_back(e->d_name);
                }
            }
            ::closedir(d);
        }
        // Sorted so the first match doesn't depend on the order readdir returns names in.
        std::sort(names.begin(), names.end());
        std::string own = std::to_string(::getpid()) + ".";
        for (const std::string &name : names) {
            if (name.rfind(own, 0) == 0) {
                continue;
            }
            std::string path = dir + "/" + name;
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            // Every live owner holds LOCK_SH, so this nonblocking exclusive lock succeeds only
            // when no process holds the record.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // Nobody holds it: its process is gone.
                ::unlink(path.c_str());
                ::close(fd);
                continue;
            }
            auto record = parse_record(read_all(fd));
            ::close(fd);
            if (record && name_matches(class_name, record->class_name) &&
                name_matches(title, record->title)) {
                found = std::move(record);
                break;
            }
        }
    }
    if (!found) {
        return nullptr;
    }
    State &s = state();
    std::lock_guard lk(s.mu);
    // A remote window found again gets the pseudo-handle it was given before, so the handle stays
    // the same across calls.
    for (auto &[h, r] : s.remotes) {
        if (r.channel == found->channel && r.hwnd == found->hwnd) {
            return reinterpret_cast<HWND>(h);
        }
    }
    // Pseudo-handles come from State::next_handle in steps of 4.
    uintptr_t h = s.next_handle;
    s.next_handle += 4;
    s.remotes[h] = RemoteWindow{found->channel, found->hwnd, found->pid, found->thread_id};
    return reinterpret_cast<HWND>(h);
}

}  // namespace compat::winmsg

using namespace compat::winmsg;

HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    {
        std::lock_guard lk(state().mu);
        // Local windows come first, in handle order. They must be top-level, not message-only and
        // alive; only after them are the records of other processes searched.
        for (auto &[h, w] : state().windows) {
            if (w->top_level && !w->message_only && w->state == WindowState::alive &&
                name_matches(lpClassName, w->class_name) && name_matches(lpWindowName, w->title)) {
                return w->hwnd;
            }
        }
    }
    return find_remote_window(lpClassName, lpWindowName);
}
