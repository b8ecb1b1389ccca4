// Shared state of the windowing area: the handle table and the per-thread
// queues, guarded by one mutex, except each queue's posted messages and wake
// flags, which have the queue's own mutex so posters and the owner don't
// collide on the table's. Order: state().mu before any Queue::mu. Everything
// here is reached only through state(), which is made on first use and never
// destroyed, so threads still running at process exit never touch freed
// memory.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "message_queue.h"

namespace compat::winmsg {

struct Queue;

// One pending SendMessageW: the receiver fills result and sets done.
struct SendSlot {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
    LRESULT result = 0;
    DWORD error = 0;
    bool done = false;
    std::shared_ptr<Queue> sender;
};

struct Posted {
    MSG msg{};
    OnRetrieve on_retrieve;
};

struct Timer {
    HWND hwnd = nullptr;
    UINT_PTR id = 0;
    DWORD interval_ms = 0;
    TIMERPROC proc = nullptr;
    int64_t due_ms = 0;  // monotonic
};

struct Watch {
    int fd = -1;
    short events = 0;
    std::shared_ptr<DescriptorReady> on_ready;
};

struct Queue {
    DWORD thread_id = 0;
    int event_fd = -1;
    std::deque<std::shared_ptr<SendSlot>> sent;
    bool quit = false;
    int quit_code = 0;
    std::vector<Timer> timers;
    std::map<uint64_t, Watch> watches;
    uint64_t running_watch = 0;  // the watch whose callback runs now
    // Remote windows: the listening socket and accepted connections.
    int listen_fd = -1;
    std::string channel;  // the name listen_fd is bound to
    std::vector<int> connections;

    // What posters touch, on cache lines of its own. mu guards it all but
    // spin_wake; dead is written under both mutexes.
    alignas(64) std::mutex mu;
    bool waiting = false;   // the owner is (about to be) in poll or on wake
    bool on_cv = false;     // ... and waits on wake rather than in poll
    bool signaled = false;  // event_fd holds an unread wake, or wake was notified
    bool dead = false;
    // With nothing but event_fd to watch the owner sleeps here instead: a
    // futex wake costs far less than an eventfd write, poll and read.
    std::condition_variable wake;
    std::atomic<bool> spin_wake{false};  // set with each notify, read unlocked
    uint64_t pushes = 0;                 // posts ever queued
    uint64_t scanned_pushes = 0;         // pushes when the owner last collected posted
    std::deque<Posted> posted;           // newer than everything in held
    size_t collected = 0;  // held's size at its last collection, held never grows past it

    // The owner's: posts it moved out of posted in one go, so it takes mu once
    // a run of messages rather than once a message. Posters read held_count,
    // its size, only when collected says the quota may be reached, so its
    // line stays with the owner while the queue is far from full.
    alignas(64) std::deque<Posted> held;
    std::atomic<size_t> held_count{0};

    Queue();
    ~Queue();
};

enum class WindowState { alive, destroying };

struct Window {
    HWND hwnd = nullptr;
    std::shared_ptr<Queue> queue;
    WNDPROC proc = nullptr;
    std::u16string class_name;
    std::u16string title;
    DWORD style = 0;
    DWORD ex_style = 0;
    LONG_PTR user_data = 0;
    HWND parent = nullptr;
    bool message_only = false;
    bool top_level = false;
    bool shown = false;
    WindowState state = WindowState::alive;
    INT_PTR dialog_result = 0;
    bool dialog_ended = false;
    void *object = nullptr;  // the message-map object of the ATL layer
    int record_fd = -1;      // the published record in objects/, held with a shared flock
    std::string record_path;
};

// A window of another process of the root, found by FindWindowW.
struct RemoteWindow {
    std::string channel;  // abstract socket name, without the leading NUL
    uint64_t hwnd = 0;    // the handle value in the owner process
    int pid = 0;
    DWORD thread_id = 0;
};

struct Class {
    WNDPROC proc = nullptr;
    std::u16string name;
    ATOM atom = 0;
};

struct State {
    std::mutex mu;
    std::condition_variable watch_done;  // a descriptor callback finished
    uintptr_t next_handle = 0x10010;
    std::map<uintptr_t, std::shared_ptr<Window>> windows;  // by handle value: creation order
    std::map<uintptr_t, RemoteWindow> remotes;
    std::map<std::u16string, Class> classes;  // by folded name
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    uint64_t next_watch = 1;
    uint64_t next_timer_id = 1;
    HWND active = nullptr;
    bool exiting = false;
    // Bumped, under mu, whenever a window goes or its procedure changes, so
    // a procedure looked up at retrieval can be reused at dispatch unlocked.
    std::atomic<uint64_t> window_epoch{0};
};

State &state();

// Helpers for the area's sources; names ending in _locked need state().mu.
constexpr size_t kMaxPosted = 10000;
int64_t now_ms();
Window *find_window_locked(HWND hwnd);
RemoteWindow *find_remote_locked(HWND hwnd);
// The calling thread's queue, made on first use (with the exit handler and
// the thread-end cleanup).
const std::shared_ptr<Queue> &current_queue();
const std::shared_ptr<Queue> &current_queue_locked();
// Wakes the owner out of poll when it waits there (takes q.mu).
void signal_locked(Queue &q);
// Completes a send with 0 and 1400 and wakes its sender.
void fail_send_locked(SendSlot &slot);
// Calls the window's procedure (no lock held).
LRESULT call_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Sends to a local window, from any thread.
LRESULT send_local(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam);
// Queues a posted message under q.mu alone; state().mu may be held or not.
BOOL post_to_queue(Queue &q, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                   OnRetrieve on_retrieve);
// Removes a window without messages (thread end) or after its destroy messages.
void forget_window_locked(HWND hwnd);

// Waits on the calling thread's queue until done() holds, handling sends to
// this thread meanwhile (and remote requests). extra_fd, when not -1, is also
// polled; its revents go to on_extra. False when the process began to exit.
bool wait_for_send(const std::function<bool()> &done, int extra_fd,
                   const std::function<void(short)> &on_extra);

// Remote side (winmsg_remote.cpp). Request kinds travel in remote_codec.h.
enum RemoteKind : uint16_t {
    kRemotePost = 1,
    kRemoteSend = 2,
    kRemoteIsWindow = 3,
    kRemoteShow = 4,
    kRemoteForeground = 5,
};
void publish_window_locked(Window &w);
void unpublish_window_locked(Window &w);
// Accepts and serves remote requests on q's channel (owner thread, no lock).
void serve_remote(Queue &q, const std::vector<struct pollfd> &fds);
// The channel fds of q to poll, appended to fds.
void remote_poll_fds_locked(Queue &q, std::vector<struct pollfd> &fds);
void close_channel_locked(Queue &q);
BOOL remote_post(const RemoteWindow &r, UINT msg, WPARAM wparam, LPARAM lparam);
LRESULT remote_send(const RemoteWindow &r, UINT msg, WPARAM wparam, LPARAM lparam);
LONG_PTR remote_call(const RemoteWindow &r, int kind, WPARAM wparam);
HWND find_remote_window(LPCWSTR class_name, LPCWSTR title);

}  // namespace compat::winmsg
