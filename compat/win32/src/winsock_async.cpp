// WSAAsyncSelect and WSAAsyncGetHostByName over the thread message queues.
// A registered socket is a descriptor watch on its window's owner thread; its
// callback turns readiness into the Winsock notifications and lowers its poll
// events until the program acts (recv re-arms FD_READ, a blocked send arms
// FD_WRITE). Every notification carries its registration's generation and is
// dropped at retrieval when the socket has been closed or registered again
// since: Linux hands the same number to the next socket at once.
#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kqwin32/winsock.h"
#include "message_queue.h"
#include "winsock_async.h"
#include "winsock_posix.h"

namespace {

// Any bit of lEvent outside this set makes WSAAsyncSelect fail with WSAEINVAL before the socket is
// touched.
constexpr long kKnownEvents = FD_READ | FD_WRITE | FD_OOB | FD_ACCEPT | FD_CONNECT | FD_CLOSE;
// Longer names are refused with WSAEINVAL before any task is queued.
constexpr size_t kMaxHostName = 255;
// A request made while this many workers run is only queued: each worker keeps taking tasks until
// the queue is empty, so a running worker picks it up.
constexpr int kMaxLookupThreads = 8;

// One per registered descriptor, kept in SelectState and changed only under its mutex. A fresh
// registration is read-armed; it is write-armed only if the socket was already connected when
// registered.
struct Registration {
    HWND hwnd = nullptr;
    UINT msg = 0;
    long events = 0;
    // Copied into the watch callback and into every posted message's hook; a mismatch marks them
    // as belonging to an earlier registration of the same number.
    uint64_t generation = 0;
    // Zero until WSAAsyncSelect stores the watch; update leaves the poll events alone while it is
    // zero.
    uint64_t watch = 0;
    // Set by registered_connect on EINPROGRESS or EINTR, cleared by connect_finished.
    bool connecting = false;
    bool connected = false;
    // Cleared when FD_READ or FD_CLOSE is posted; after_recv sets it again unless the socket is
    // finished.
    bool read_armed = true;
    // Cleared once FD_WRITE is posted; after_would_block sets it again.
    bool write_armed = false;
    bool finished = false;  // FD_CLOSE posted, or the connect failed
};

struct SelectState {
    std::mutex mutex;
    std::map<int, Registration> sockets;
    uint64_t next_generation = 1;
};

// Built once on first use and never freed, so hooks and callbacks that run late in process exit
// still find it.
SelectState &select_state() {
    static SelectState *s = new SelectState;
    return *s;
}

// The poll events a registration waits for now.
short wanted_events(const Registration &r) {
    if (r.finished) {
        return 0;
    }
    if (r.connecting) {
        return POLLOUT;
    }
    if (!r.connected) {
        return 0;  // an unconnected socket polls as hung up
    }
    short events = 0;
    // FD_CLOSE alone also needs POLLIN: the peer's end is found by reading. Example: connected,
    // events FD_READ|FD_WRITE, read armed, write not armed gives POLLIN|POLLRDHUP only.
    if (r.read_armed && (r.events & (FD_READ | FD_CLOSE)) != 0) {
        events |= POLLIN | POLLRDHUP;
    }
    if (r.write_armed && (r.events & FD_WRITE) != 0) {
        events |= POLLOUT;
    }
    return events;
}

// Packed by WSAMAKESELECTREPLY into the message's lParam, with the descriptor as wParam.
struct Notice {
    WORD event;
    WORD error;
};

// Posts one message per notice in the given order, all tagged with the same generation.
void post_notices(int fd, HWND hwnd, UINT msg, uint64_t generation,
                  const std::vector<Notice> &notices) {
    for (const Notice &n : notices) {
        compat::winmsg::post_message_with_hook(
            hwnd, msg, static_cast<WPARAM>(fd), WSAMAKESELECTREPLY(n.event, n.error),
            [fd, generation](MSG &) {
                // Runs when the message is retrieved: it is delivered only while fd is still
                // registered under this generation, so forget or a new WSAAsyncSelect drops
                // notices already queued.
                SelectState &s = select_state();
                std::lock_guard<std::mutex> lock(s.mutex);
                auto it = s.sockets.find(fd);
                return it != s.sockets.end() && it->second.generation == generation;
            });
    }
}

// Applies a change to fd's registration, then updates its watch and posts
// what the change produced, outside the lock.
template <class Change>
void update(int fd, Change change) {
    SelectState &s = select_state();
    std::vector<Notice> notices;
    uint64_t watch = 0, generation = 0;
    HWND hwnd = nullptr;
    UINT msg = 0;
    short events = 0;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.sockets.find(fd);
        if (it == s.sockets.end()) {
            return;
        }
        Registration &r = it->second;
        // The change may queue notices; they are posted only after the lock is released, because
        // each retrieval hook takes this same mutex.
        change(r, &notices);
        watch = r.watch;
        generation = r.generation;
        hwnd = r.hwnd;
        msg = r.msg;
        // Poll events are computed from the changed state while still under the lock, so they
        // match the notices.
        events = wanted_events(r);
    }
    if (watch != 0) {
        compat::winmsg::set_descriptor_events(watch, events);
    }
    post_notices(fd, hwnd, msg, generation, notices);
}

// Reports FD_CONNECT with the Winsock error (0 on success). Example: events FD_CONNECT|FD_WRITE
// and error 0 queue FD_CONNECT then FD_WRITE. A failure marks the registration finished, so it
// polls for nothing more.
void connect_finished(Registration &r, int winsock_error, std::vector<Notice> *notices) {
    r.connecting = false;
    if ((r.events & FD_CONNECT) != 0) {
        notices->push_back({static_cast<WORD>(FD_CONNECT), static_cast<WORD>(winsock_error)});
    }
    if (winsock_error != 0) {
        r.finished = true;
        return;
    }
    r.connected = true;
    if ((r.events & FD_WRITE) != 0) {
        notices->push_back({static_cast<WORD>(FD_WRITE), 0});
    }
}

// On the owner thread, from its message wait.
void on_ready(int fd, uint64_t generation, short revents) {
    update(fd, [&](Registration &r, std::vector<Notice> *notices) {
        // Readiness from a watch of an earlier registration, or after FD_CLOSE or a failed
        // connect, is ignored.
        if (r.generation != generation || r.finished) {
            return;
        }
        if (r.connecting) {
            int err = 0;
            // SO_ERROR holds the outcome of the non-blocking connect; reading it also clears it.
            compat::net::pending_error(fd, &err);
            connect_finished(r, err == 0 ? 0 : compat::winsock_error_from_errno(err), notices);
            return;
        }
        // FD_WRITE is reported once, then stays off until a send would block again.
        if (r.write_armed && (revents & POLLOUT) != 0) {
            r.write_armed = false;
            notices->push_back({static_cast<WORD>(FD_WRITE), 0});
        }
        // Hang-up and error wake the read path too, so a dead socket reaches FD_CLOSE even without
        // POLLIN.
        if (!r.read_armed || (revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) == 0) {
            return;
        }
        int count = 0;
        compat::net::readable_bytes(fd, &count);
        if (count > 0) {
            // Data first: FD_CLOSE waits until it has been read.
            r.read_armed = false;
            if ((r.events & FD_READ) != 0) {
                notices->push_back({static_cast<WORD>(FD_READ), 0});
            }
            return;
        }
        // Nothing buffered: a one-byte peek tells the peer's end (0) from a failure (-1). EAGAIN
        // means the wake-up had nothing behind it, so the socket stays armed.
        ssize_t n = compat::net::peek_now(fd);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        r.read_armed = false;
        r.finished = true;
        if ((r.events & FD_CLOSE) != 0) {
            // Error 0 for an orderly end, else the peek's errno in Winsock terms.
            WORD error = n == 0 ? 0 : static_cast<WORD>(compat::winsock_error_from_errno(errno));
            notices->push_back({static_cast<WORD>(FD_CLOSE), error});
        }
    });
}

// --- look-ups ---

struct LookupTask {
    // The value returned as the request's handle; ids start at 1, so no handle is null, the
    // failure return.
    uintptr_t id = 0;
    HWND hwnd = nullptr;
    UINT msg = 0;
    std::string name;
    // The caller's buffer, written only in the retrieval hook on the owner thread.
    char *buf = nullptr;
    int buflen = 0;
    bool cancelled = false;  // guarded by the lookup mutex
    // Set under the lookup mutex when the result is delivered; cancelling fails from then on.
    bool retrieved = false;
    // Written by the worker outside the lock, read by the hook only after the message is posted.
    int error = 0;
    std::vector<uint32_t> addresses;
};

// The queue owns tasks until a worker takes them; pending holds weak references by id so a cancel
// can find a live task without keeping it alive.
struct LookupState {
    std::mutex mutex;
    std::deque<std::shared_ptr<LookupTask>> queue;
    std::map<uintptr_t, std::weak_ptr<LookupTask>> pending;
    // Live worker threads, changed only under the mutex.
    int threads = 0;
    uintptr_t next_id = 1;
};

LookupState &lookup_state() {
    static LookupState *s = new LookupState;
    return *s;
}

// Writes the result into the caller's buffer, on the owner thread, unless the
// task was cancelled first.
bool complete_on_retrieval(const std::shared_ptr<LookupTask> &task, MSG &msg) {
    {
        LookupState &s = lookup_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (task->cancelled) {
            return false;
        }
        task->retrieved = true;
        // Delivered: the handle can no longer be cancelled.
        s.pending.erase(task->id);
    }
    if (task->error != 0) {
        // On failure the reply carries length 0 and the Winsock error.
        msg.lParam = WSAMAKEASYNCREPLY(0, static_cast<WORD>(task->error));
        return true;
    }
    int needed = compat::build_hostent(task->name, task->addresses, task->buf, task->buflen);
    // The hostent's size is compared with the buffer. Example: 64 bytes needed, buflen 32 gives a
    // reply of length 64 with WSAENOBUFS, so the caller learns the size it needs.
    WORD error = needed > task->buflen ? static_cast<WORD>(WSAENOBUFS) : 0;
    msg.lParam = WSAMAKEASYNCREPLY(static_cast<WORD>(needed), error);
    return true;
}

void lookup_worker() {
    LookupState &s = lookup_state();
    for (;;) {
        std::shared_ptr<LookupTask> task;
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (s.queue.empty()) {
                // The count drops under the same lock as the empty check, so a request queued
                // right after sees room and starts a new worker.
                --s.threads;
                return;
            }
            task = std::move(s.queue.front());
            s.queue.pop_front();
            if (task->cancelled) {
                // Cancelled before it started: no look-up is made.
                continue;
            }
        }
        // The look-up runs without the lock, so a cancel can happen meanwhile.
        task->error = compat::net::lookup_host(task->name, &task->addresses);
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            // Checked again so a task cancelled during its look-up posts nothing.
            if (task->cancelled) {
                continue;
            }
        }
        // The task reaches the owner thread inside the message; a window gone
        // by then drops it unwritten.
        if (!compat::winmsg::post_message_with_hook(
                task->hwnd, task->msg, static_cast<WPARAM>(task->id), 0,
                [task](MSG &msg) { return complete_on_retrieval(task, msg); })) {
            // The post failed: the id leaves pending, so a later cancel fails with WSAEINVAL.
            std::lock_guard<std::mutex> lock(s.mutex);
            s.pending.erase(task->id);
        }
    }
}

}  // namespace

namespace compat::net {

bool is_registered(int fd) {
    SelectState &s = select_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.sockets.count(fd) != 0;
}

int registered_connect(int fd, int err) {
    bool immediate = false;
    // Example: EINPROGRESS marks the socket connecting and returns WSAEWOULDBLOCK. ECONNREFUSED
    // queues FD_CONNECT with its error and also returns WSAEWOULDBLOCK. Any other errno is
    // returned at once and leaves the registration unchanged.
    update(fd, [&](Registration &r, std::vector<Notice> *notices) {
        if (err == EINPROGRESS || err == EINTR) {
            r.connecting = true;
        } else if (err == 0 || err == ECONNREFUSED || err == ETIMEDOUT || err == ENETUNREACH ||
                   err == EHOSTUNREACH) {
            // Windows reports every outcome of a non-blocking connect later.
            connect_finished(r, err == 0 ? 0 : winsock_error_from_errno(err), notices);
        } else {
            immediate = true;
        }
    });
    return immediate ? winsock_error_from_errno(err) : WSAEWOULDBLOCK;
}

void after_recv(int fd) {
    update(fd, [](Registration &r, std::vector<Notice> *) {
        // A finished socket stays disarmed, so FD_CLOSE is never posted twice.
        if (!r.finished) {
            r.read_armed = true;
        }
    });
}

void after_would_block(int fd) {
    // wanted_events still asks for POLLOUT only for a connected socket with FD_WRITE selected.
    update(fd, [](Registration &r, std::vector<Notice> *) { r.write_armed = true; });
}

void forget(int fd) {
    uint64_t watch = 0;
    {
        SelectState &s = select_state();
        std::lock_guard<std::mutex> lock(s.mutex);
        auto it = s.sockets.find(fd);
        if (it == s.sockets.end()) {
            return;
        }
        watch = it->second.watch;
        // Erased before the unwatch, so hooks of messages still queued find no entry and drop
        // them.
        s.sockets.erase(it);
    }
    // Outside the lock: this waits for a callback running on the owner thread.
    compat::winmsg::unwatch_descriptor(watch);
}

}  // namespace compat::net

int WSAAsyncSelect(SOCKET s, HWND hWnd, unsigned int wMsg, long lEvent) {
    // A SOCKET above INT32_MAX cannot be a descriptor.
    if (s > static_cast<SOCKET>(INT32_MAX) || !compat::net::is_socket(static_cast<int>(s))) {
        WSASetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    int fd = static_cast<int>(s);
    // A nonzero event set needs a nonzero message.
    if ((lEvent & ~kKnownEvents) != 0 || (lEvent != 0 && wMsg == 0)) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // Any earlier registration goes first, along with its queued notices; the new one gets a fresh
    // generation.
    compat::net::forget(fd);
    if (lEvent == 0) {
        return 0;  // the socket stays non-blocking, as on Windows
    }
    if (compat::net::set_nonblocking(fd, true) != 0) {
        WSASetLastError(compat::winsock_error_from_errno(errno));
        return SOCKET_ERROR;
    }
    Registration r;
    r.hwnd = hWnd;
    r.msg = wMsg;
    r.events = lEvent;
    uint32_t address;
    uint16_t port;
    // A peer address means the socket is already connected; it is then write-armed, so its first
    // writable poll posts FD_WRITE.
    r.connected = compat::net::socket_address(fd, true, &address, &port) == 0;
    r.write_armed = r.connected;
    SelectState &state = select_state();
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        generation = r.generation = state.next_generation++;
        state.sockets[fd] = r;
    }
    // The watch is made outside the lock, so the descriptor may be forgotten or registered again
    // meanwhile; hence the lookup and generation check after it.
    uint64_t watch = compat::winmsg::watch_descriptor(
        hWnd, fd, wanted_events(r),
        [generation](int ready_fd, short revents) { on_ready(ready_fd, generation, revents); });
    std::lock_guard<std::mutex> lock(state.mutex);
    auto it = state.sockets.find(fd);
    bool current = it != state.sockets.end() && it->second.generation == generation;
    if (watch == 0) {
        // Only a registration that is still this call's own is removed.
        if (current) {
            state.sockets.erase(it);
        }
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    if (current) {
        it->second.watch = watch;
    }
    return 0;
}

HANDLE WSAAsyncGetHostByName(HWND hWnd, unsigned int wMsg, const char *name, char *buf,
                             int buflen) {
    // A null buffer is accepted when buflen is 0.
    if (name == nullptr || (buf == nullptr && buflen > 0) || buflen < 0) {
        WSASetLastError(WSAEFAULT);
        return nullptr;
    }
    std::string host(name);
    if (host.size() > kMaxHostName) {
        WSASetLastError(WSAEINVAL);
        return nullptr;
    }
    auto task = std::make_shared<LookupTask>();
    task->hwnd = hWnd;
    task->msg = wMsg;
    task->name = std::move(host);
    task->buf = buf;
    task->buflen = buflen;
    LookupState &s = lookup_state();
    bool start_thread = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        task->id = s.next_id++;
        // Entries whose tasks no one holds any more are pruned on each request.
        std::erase_if(s.pending, [](const auto &entry) { return entry.second.expired(); });
        s.pending[task->id] = task;
        s.queue.push_back(task);
        if (s.threads < kMaxLookupThreads) {
            ++s.threads;
            start_thread = true;
        }
    }
    if (start_thread) {
        // Detached: the worker ends itself once the queue is empty.
        std::thread(lookup_worker).detach();
    }
    return reinterpret_cast<HANDLE>(task->id);
}

int WSACancelAsyncRequest(HANDLE hAsyncTaskHandle) {
    LookupState &s = lookup_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.pending.find(reinterpret_cast<uintptr_t>(hAsyncTaskHandle));
    auto task = it != s.pending.end() ? it->second.lock() : nullptr;
    // Unknown, expired and already delivered requests all fail with WSAEINVAL.
    if (!task || task->retrieved) {
        WSASetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    // The worker skips a task with this flag set, or drops its result after the look-up, and the
    // retrieval hook refuses to deliver it.
    task->cancelled = true;
    s.pending.erase(it);
    return 0;
}
