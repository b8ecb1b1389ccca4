// Thread message queues: posts, sends, the retrieval order, timers and the
// poll every wait of the owner thread goes through. The state mutex guards all
// of it but the posted messages and wake flags, which have the queue's own
// mutex; procedures, hooks and descriptor callbacks always run without either.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <optional>

#include "kqwin32/errors.h"
#include "winmsg_state.h"

namespace compat {

DWORD current_thread_id() {
    return static_cast<DWORD>(::gettid());
}

}  // namespace compat

namespace compat::winmsg {

namespace {

// The calling thread's queue; its destructor runs at thread end.
struct QueueHolder {
    std::shared_ptr<Queue> queue;
    ~QueueHolder();
};
thread_local QueueHolder t_holder;

// The procedure of the window of the last message GetMessageW returned, valid
// while the window epoch stays the same: dispatching it needs no lock.
struct DispatchCache {
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    uint64_t epoch = 0;
};
thread_local DispatchCache t_dispatch;

// The window this thread last posted to and its owner's queue, valid while
// the window epoch stays the same: a run of posts skips the table's mutex.
// Holding the queue keeps it alive even if its thread ends meanwhile.
struct PostCache {
    HWND hwnd = nullptr;
    std::shared_ptr<Queue> queue;
    uint64_t epoch = 0;
};
thread_local PostCache t_post;

// Spins briefly before sleeping: the holders keep it for a few hundred
// cycles, so most collisions are spared a futex round trip. Only before
// first use.
void make_adaptive(std::mutex &mu) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(mu.native_handle(), &attr);
    pthread_mutexattr_destroy(&attr);
}

int make_event_fd() {
    return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void write_event(int fd) {
    uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void drain_event(int fd) {
    uint64_t value;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

// Process exit: every sender still waiting wakes and returns 0; later sends
// return 0 at once. Queues and the state stay allocated for threads that run
// on while the process ends.
void release_senders_at_exit() {
    State &s = state();
    std::lock_guard lk(s.mu);
    s.exiting = true;
    for (auto &[tid, q] : s.queues) {
        std::lock_guard ql(q->mu);
        if (!q->dead && q->event_fd >= 0) {
            q->signaled = true;
            write_event(q->event_fd);
            q->wake.notify_all();
        }
    }
}

// The own queue's mutex too: the child pumps that queue, and a poster of the
// parent holding it at the fork would leave it locked there for good.
void lock_before_fork() {
    state().mu.lock();
    if (t_holder.queue) {
        t_holder.queue->mu.lock();
    }
}

void unlock_after_fork() {
    if (t_holder.queue) {
        t_holder.queue->mu.unlock();
    }
    state().mu.unlock();
}

// Only the forking thread lives on in the child: its queue gets its own event
// descriptor and identity, every other queue is dead, and nothing published by
// the parent is touched.
void reset_after_fork() {
    State &s = state();
    Queue *mine = t_holder.queue.get();
    for (auto &[h, w] : s.windows) {
        if (w->record_fd >= 0) {
            ::close(w->record_fd);
            w->record_fd = -1;
            w->record_path.clear();
        }
    }
    std::map<DWORD, std::shared_ptr<Queue>> queues;
    for (auto &[tid, q] : s.queues) {
        close_channel_locked(*q);
        q->sent.clear();
        if (q.get() == mine) {
            ::close(q->event_fd);
            q->event_fd = make_event_fd();
            q->waiting = false;
            q->signaled = false;
            q->thread_id = current_thread_id();
            queues[q->thread_id] = q;
        } else {
            q->dead = true;
        }
    }
    s.queues = std::move(queues);
    s.window_epoch.fetch_add(1, std::memory_order_release);
    for (auto it = s.windows.begin(); it != s.windows.end();) {
        it = it->second->queue.get() == mine ? std::next(it) : s.windows.erase(it);
    }
    unlock_after_fork();
}

bool in_filter(const MSG &m, HWND filter, UINT min, UINT max) {
    if (filter != nullptr && m.hwnd != filter) {
        return false;
    }
    return (min == 0 && max == 0) || (m.message >= min && m.message <= max);
}

DWORD tick(int64_t ms) {
    return static_cast<DWORD>(ms);
}

// Handles the oldest message sent to this thread. Lock held on entry and exit.
bool handle_one_sent(std::unique_lock<std::mutex> &lk, Queue &q) {
    if (q.sent.empty()) {
        return false;
    }
    std::shared_ptr<SendSlot> slot = std::move(q.sent.front());
    q.sent.pop_front();
    Window *w = find_window_locked(slot->hwnd);
    if (w == nullptr || w->queue.get() != &q) {
        fail_send_locked(*slot);
        return true;
    }
    lk.unlock();
    LRESULT result = call_procedure(slot->hwnd, slot->message, slot->wparam, slot->lparam);
    lk.lock();
    slot->result = result;
    slot->done = true;
    if (slot->sender) {
        signal_locked(*slot->sender);
    }
    return true;
}

constexpr int kSpinUs = 5;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// One poll of the queue's descriptors; the lock is released while polling
// and while callbacks run. Descriptor watches join only message retrieval.
void poll_queue(std::unique_lock<std::mutex> &lk, Queue &q, int timeout_ms, bool with_watches,
                int extra_fd = -1, const std::function<void(short)> *on_extra = nullptr) {
    std::vector<pollfd> fds;
    fds.push_back({q.event_fd, POLLIN, 0});
    remote_poll_fds_locked(q, fds);
    size_t watches_at = fds.size();
    std::vector<uint64_t> watch_ids;
    if (with_watches) {
        for (auto &[id, watch] : q.watches) {
            if (watch.events != 0) {
                fds.push_back({watch.fd, watch.events, 0});
                watch_ids.push_back(id);
            }
        }
    }
    size_t extra_at = fds.size();
    if (extra_fd >= 0) {
        fds.push_back({extra_fd, POLLIN, 0});
    }
    // waiting is set before the state mutex goes, so whatever changes under
    // it from here signals; posters take only q.mu, hence the count check.
    std::unique_lock ql(q.mu);
    if (with_watches && q.pushes != q.scanned_pushes) {
        timeout_ms = 0;  // posted since the owner looked: look again
    }
    if (fds.size() == 1) {
        // Only wakes to wait for; anything that adds a descriptor signals.
        q.waiting = true;
        q.on_cv = true;
        lk.unlock();
        auto woken = [&] { return q.signaled; };
        if (timeout_ms != 0 && !q.signaled) {
            // A reply or the next post often comes within microseconds:
            // watching for it briefly spares both sides a futex sleep and wake.
            q.spin_wake.store(false, std::memory_order_relaxed);
            ql.unlock();
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSpinUs);
            do {
                for (int i = 0; i < 64 && !q.spin_wake.load(std::memory_order_acquire); ++i) {
                    cpu_relax();
                }
            } while (!q.spin_wake.load(std::memory_order_acquire) &&
                     std::chrono::steady_clock::now() < until);
            ql.lock();
        }
        if (timeout_ms < 0) {
            q.wake.wait(ql, woken);
        } else if (timeout_ms > 0) {
            q.wake.wait_for(ql, std::chrono::milliseconds(timeout_ms), woken);
        }
        q.waiting = false;
        q.on_cv = false;
        q.signaled = false;
        ql.unlock();
        lk.lock();
        return;
    }
    q.waiting = true;
    ql.unlock();
    lk.unlock();
    int n;
    do {
        n = ::poll(fds.data(), fds.size(), timeout_ms);
    } while (n < 0 && errno == EINTR);
    lk.lock();
    ql.lock();
    q.waiting = false;
    if (n <= 0) {
        return;
    }
    if (fds[0].revents & POLLIN) {
        drain_event(q.event_fd);
        q.signaled = false;
    }
    ql.unlock();
    lk.unlock();
    serve_remote(q, std::vector<pollfd>(fds.begin() + 1, fds.begin() + watches_at));
    State &s = state();
    for (size_t i = 0; i < watch_ids.size(); ++i) {
        short revents = fds[watches_at + i].revents;
        if (revents == 0) {
            continue;
        }
        lk.lock();
        auto it = q.watches.find(watch_ids[i]);
        if (it == q.watches.end()) {
            lk.unlock();
            continue;
        }
        auto callback = it->second.on_ready;
        int fd = it->second.fd;
        q.running_watch = watch_ids[i];
        lk.unlock();
        (*callback)(fd, revents);
        lk.lock();
        q.running_watch = 0;
        lk.unlock();
        s.watch_done.notify_all();
    }
    if (extra_fd >= 0 && fds[extra_at].revents != 0) {
        (*on_extra)(fds[extra_at].revents);
    }
    lk.lock();
}

int next_timer_wait(const Queue &q, HWND filter, int64_t now) {
    int64_t wait = -1;
    for (const Timer &t : q.timers) {
        if (filter != nullptr && t.hwnd != filter) {
            continue;
        }
        int64_t left = std::max<int64_t>(0, t.due_ms - now);
        wait = wait < 0 ? left : std::min(wait, left);
    }
    return static_cast<int>(std::min<int64_t>(wait, 0x7FFFFFFF));
}

enum class Found { none, message, quit };

// Nearly every retrieval takes the head; the general deque erase costs far more.
void erase_held(Queue &q, size_t i) {
    if (i == 0) {
        q.held.pop_front();
    } else {
        q.held.erase(q.held.begin() + static_cast<ptrdiff_t>(i));
    }
    q.held_count.store(q.held.size(), std::memory_order_relaxed);
}

// Moves the posters' messages behind the held ones. False when none came.
bool collect_posted(Queue &q) {
    std::lock_guard ql(q.mu);
    q.scanned_pushes = q.pushes;
    bool any = !q.posted.empty();
    if (q.held.empty()) {
        q.held.swap(q.posted);
    } else {
        std::move(q.posted.begin(), q.posted.end(), std::back_inserter(q.held));
        q.posted.clear();
    }
    q.collected = q.held.size();
    q.held_count.store(q.held.size(), std::memory_order_relaxed);
    return any;
}

// Looks for the next message in Windows order: sent (handled in place),
// posted, WM_QUIT, due timers. Lock held on entry and exit.
Found take_next(std::unique_lock<std::mutex> &lk, Queue &q, MSG *out, HWND filter, UINT min,
                UINT max, bool remove) {
    for (;;) {
        while (handle_one_sent(lk, q)) {
        }
        bool rescan = false;
        bool collected = false;
        for (size_t i = 0;;) {
            // Held messages are older than any a poster queues now, so a match
            // among them needs no look at posted.
            if (i == q.held.size()) {
                if (collected || !collect_posted(q)) {
                    break;
                }
                collected = true;
                continue;
            }
            Posted &p = q.held[i];
            if (p.msg.hwnd != nullptr && find_window_locked(p.msg.hwnd) == nullptr) {
                erase_held(q, i);
                continue;
            }
            if (!in_filter(p.msg, filter, min, max)) {
                ++i;
                continue;
            }
            Found kind = p.msg.message == WM_QUIT ? Found::quit : Found::message;
            if (!p.on_retrieve && !remove) {
                *out = p.msg;
                return kind;
            }
            Posted taken = std::move(p);
            erase_held(q, i);
            if (taken.on_retrieve) {
                lk.unlock();
                bool keep = taken.on_retrieve(taken.msg);
                lk.lock();
                taken.on_retrieve = nullptr;
                if (!keep) {
                    rescan = true;
                    break;
                }
            }
            *out = taken.msg;
            if (!remove) {
                // Only the owner touches held, so the index still names the same place.
                size_t at = std::min(i, q.held.size());
                q.held.insert(q.held.begin() + static_cast<ptrdiff_t>(at), std::move(taken));
                q.held_count.store(q.held.size(), std::memory_order_relaxed);
            }
            return kind;
        }
        if (rescan) {
            continue;
        }
        if (q.quit) {
            *out = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0, tick(now_ms()), {}};
            if (remove) {
                q.quit = false;
            }
            return Found::quit;
        }
        {
            int64_t now = now_ms();
            Timer *best = nullptr;
            bool timer_in_range = (min == 0 && max == 0) || (WM_TIMER >= min && WM_TIMER <= max);
            for (Timer &t : q.timers) {
                if (!timer_in_range || (filter != nullptr && t.hwnd != filter) || t.due_ms > now) {
                    continue;
                }
                if (best == nullptr || t.due_ms < best->due_ms) {
                    best = &t;
                }
            }
            if (best != nullptr) {
                *out = MSG{best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc),
                           tick(now),  {}};
                if (remove) {
                    best->due_ms = now + best->interval_ms;
                }
                return Found::message;
            }
        }
        return Found::none;
    }
}

bool valid_filter_locked(HWND filter) {
    return filter == nullptr || find_window_locked(filter) != nullptr;
}

}  // namespace

QueueHolder::~QueueHolder() {
    if (!queue) {
        return;
    }
    // The thread ends: its windows go without messages, senders waiting on it
    // get 0 with 1400, and the queue is dead.
    State &s = state();
    std::deque<Posted> dropped[2];  // their hooks' captures go after the locks
    std::lock_guard lk(s.mu);
    std::vector<HWND> owned;
    for (auto &[h, w] : s.windows) {
        if (w->queue == queue) {
            owned.push_back(w->hwnd);
        }
    }
    for (HWND h : owned) {
        forget_window_locked(h);
    }
    dropped[0].swap(queue->held);
    {
        std::lock_guard ql(queue->mu);
        queue->dead = true;
        dropped[1].swap(queue->posted);
        queue->collected = 0;
        queue->held_count.store(0, std::memory_order_relaxed);
    }
    for (auto &slot : queue->sent) {
        fail_send_locked(*slot);
    }
    queue->sent.clear();
    queue->timers.clear();
    queue->watches.clear();
    close_channel_locked(*queue);
    auto it = s.queues.find(queue->thread_id);
    if (it != s.queues.end() && it->second == queue) {
        s.queues.erase(it);
    }
    queue.reset();
}

Queue::Queue() {
    make_adaptive(mu);  // the poster and the owner meet on it once a message
}

Queue::~Queue() {
    if (event_fd >= 0) {
        ::close(event_fd);
    }
    if (listen_fd >= 0) {
        ::close(listen_fd);
    }
    for (int fd : connections) {
        ::close(fd);
    }
}

State &state() {
    // Adaptive before the first lock, so nothing depends on the default kind.
    static State *s = [] {
        auto *made = new State;
        make_adaptive(made->mu);
        return made;
    }();
    return *s;
}

int64_t now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Window *find_window_locked(HWND hwnd) {
    auto &windows = state().windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == windows.end() ? nullptr : it->second.get();
}

RemoteWindow *find_remote_locked(HWND hwnd) {
    auto &remotes = state().remotes;
    auto it = remotes.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == remotes.end() ? nullptr : &it->second;
}

const std::shared_ptr<Queue> &current_queue_locked() {
    if (t_holder.queue) {
        return t_holder.queue;
    }
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(release_senders_at_exit);
        ::pthread_atfork(lock_before_fork, unlock_after_fork, reset_after_fork);
    });
    auto q = std::make_shared<Queue>();
    q->thread_id = current_thread_id();
    q->event_fd = make_event_fd();
    state().queues[q->thread_id] = q;
    t_holder.queue = std::move(q);
    return t_holder.queue;
}

const std::shared_ptr<Queue> &current_queue() {
    if (t_holder.queue) {
        return t_holder.queue;  // only this thread sets it
    }
    std::lock_guard lk(state().mu);
    return current_queue_locked();
}

namespace {

// signal_locked with q.mu held.
void signal_held(Queue &q) {
    if (q.dead || !q.waiting || q.signaled) {
        return;
    }
    q.signaled = true;
    if (q.on_cv) {
        q.spin_wake.store(true, std::memory_order_release);
        q.wake.notify_one();
    } else {
        write_event(q.event_fd);
    }
}

}  // namespace

void signal_locked(Queue &q) {
    std::lock_guard ql(q.mu);
    signal_held(q);
}

void fail_send_locked(SendSlot &slot) {
    slot.result = 0;
    slot.error = ERROR_INVALID_WINDOW_HANDLE;
    slot.done = true;
    if (slot.sender) {
        signal_locked(*slot.sender);
    }
}

LRESULT call_procedure(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    WNDPROC proc = nullptr;
    {
        std::lock_guard lk(state().mu);
        if (Window *w = find_window_locked(hwnd)) {
            proc = w->proc;
        }
    }
    return proc != nullptr ? proc(hwnd, msg, wparam, lparam) : 0;
}

BOOL post_to_queue(Queue &q, HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                   OnRetrieve on_retrieve) {
    Posted posted{MSG{hwnd, msg, wparam, lparam, tick(now_ms()), {}}, std::move(on_retrieve)};
    std::lock_guard ql(q.mu);
    if (q.dead) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (q.posted.size() + q.collected >= kMaxPosted &&
        q.posted.size() + q.held_count.load(std::memory_order_relaxed) >= kMaxPosted) {
        SetLastError(ERROR_NOT_ENOUGH_QUOTA);
        return FALSE;
    }
    q.posted.push_back(std::move(posted));
    ++q.pushes;
    signal_held(q);
    return TRUE;
}

namespace {

// The owner queue of a local window to post to, without the state mutex
// while the cache holds: a window that goes after the epoch was read is like
// one destroyed just after the post, whose message retrieval drops. Null with
// 1400 when hwnd is no local window; *remote is then filled if it names a
// window of another process and want_remote.
Queue *post_target(HWND hwnd, bool want_remote, std::optional<RemoteWindow> *remote) {
    State &s = state();
    if (hwnd == t_post.hwnd && t_post.queue &&
        s.window_epoch.load(std::memory_order_acquire) == t_post.epoch) {
        return t_post.queue.get();
    }
    std::lock_guard lk(s.mu);
    t_post = PostCache{};  // lets a dead thread's queue go
    if (want_remote) {
        if (RemoteWindow *r = find_remote_locked(hwnd)) {
            *remote = *r;
            return nullptr;
        }
    }
    Window *w = find_window_locked(hwnd);
    if (w == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    t_post = PostCache{hwnd, w->queue, s.window_epoch.load(std::memory_order_relaxed)};
    return t_post.queue.get();
}

}  // namespace

bool wait_for_send(const std::function<bool()> &done, int extra_fd,
                   const std::function<void(short)> &on_extra) {
    State &s = state();
    std::unique_lock lk(s.mu);
    Queue &q = *current_queue_locked();
    for (;;) {
        if (done()) {
            return true;
        }
        if (s.exiting) {
            return false;
        }
        if (handle_one_sent(lk, q)) {
            continue;
        }
        poll_queue(lk, q, -1, false, extra_fd, &on_extra);
    }
}

LRESULT send_local(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    State &s = state();
    std::unique_lock lk(s.mu);
    Window *w = find_window_locked(hwnd);
    if (w == nullptr) {
        lk.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (w->queue->thread_id == current_thread_id() && !w->queue->dead) {
        lk.unlock();
        return call_procedure(hwnd, msg, wparam, lparam);
    }
    if (s.exiting) {
        return 0;
    }
    if (w->queue->dead) {
        lk.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    auto slot = std::make_shared<SendSlot>();
    slot->hwnd = hwnd;
    slot->message = msg;
    slot->wparam = wparam;
    slot->lparam = lparam;
    slot->sender = current_queue_locked();
    w->queue->sent.push_back(slot);
    signal_locked(*w->queue);
    lk.unlock();
    wait_for_send([&] { return slot->done; }, -1, {});
    lk.lock();
    if (!slot->done) {
        return 0;
    }
    DWORD error = slot->error;
    LRESULT result = slot->result;
    lk.unlock();
    if (error != 0) {
        SetLastError(error);
    }
    return result;
}

uint64_t watch_descriptor(HWND hwnd, int fd, short events, DescriptorReady on_ready) {
    State &s = state();
    std::lock_guard lk(s.mu);
    Window *w = find_window_locked(hwnd);
    if (w == nullptr || w->queue->dead) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    uint64_t id = s.next_watch++;
    w->queue->watches[id] =
        Watch{fd, events, std::make_shared<DescriptorReady>(std::move(on_ready))};
    signal_locked(*w->queue);
    return id;
}

namespace {

Queue *queue_of_watch_locked(uint64_t watch) {
    for (auto &[tid, q] : state().queues) {
        if (q->watches.count(watch) != 0) {
            return q.get();
        }
    }
    return nullptr;
}

}  // namespace

bool set_descriptor_events(uint64_t watch, short events) {
    std::lock_guard lk(state().mu);
    Queue *q = queue_of_watch_locked(watch);
    if (q == nullptr) {
        return false;
    }
    q->watches[watch].events = events;
    signal_locked(*q);
    return true;
}

void unwatch_descriptor(uint64_t watch) {
    State &s = state();
    std::unique_lock lk(s.mu);
    Queue *q = queue_of_watch_locked(watch);
    if (q == nullptr) {
        return;
    }
    q->watches.erase(watch);
    signal_locked(*q);
    if (q->thread_id != current_thread_id()) {
        s.watch_done.wait(lk, [&] { return q->running_watch != watch; });
    }
}

void wake_thread_queue(DWORD thread_id) {
    std::lock_guard lk(state().mu);
    auto it = state().queues.find(thread_id);
    if (it != state().queues.end()) {
        signal_locked(*it->second);
    }
}

void wake_queue(HWND hwnd) {
    std::lock_guard lk(state().mu);
    if (Window *w = find_window_locked(hwnd)) {
        signal_locked(*w->queue);
    }
}

BOOL post_message_with_hook(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam,
                            OnRetrieve on_retrieve) {
    Queue *q = post_target(hwnd, false, nullptr);
    if (q == nullptr) {
        return FALSE;
    }
    return post_to_queue(*q, hwnd, msg, wparam, lparam, std::move(on_retrieve));
}

}  // namespace compat::winmsg

using namespace compat::winmsg;

BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    if (hWnd == nullptr) {
        return post_to_queue(*current_queue(), nullptr, Msg, wParam, lParam, nullptr);
    }
    std::optional<RemoteWindow> remote;
    Queue *q = post_target(hWnd, true, &remote);
    if (remote) {
        return remote_post(*remote, Msg, wParam, lParam);
    }
    if (q == nullptr) {
        return FALSE;
    }
    return post_to_queue(*q, hWnd, Msg, wParam, lParam, nullptr);
}

BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam) {
    State &s = state();
    std::lock_guard lk(s.mu);
    auto it = s.queues.find(idThread);
    if (it == s.queues.end() || it->second->dead) {
        SetLastError(ERROR_INVALID_THREAD_ID);
        return FALSE;
    }
    return post_to_queue(*it->second, nullptr, Msg, wParam, lParam, nullptr);
}

void PostQuitMessage(int nExitCode) {
    std::lock_guard lk(state().mu);
    auto q = current_queue_locked();
    q->quit = true;
    q->quit_code = nExitCode;
}

LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    {
        std::unique_lock lk(state().mu);
        if (RemoteWindow *r = find_remote_locked(hWnd)) {
            RemoteWindow remote = *r;
            lk.unlock();
            return remote_send(remote, Msg, wParam, lParam);
        }
    }
    return send_local(hWnd, Msg, wParam, lParam);
}

BOOL GetMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax) {
    if (lpMsg == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    State &s = state();
    std::unique_lock lk(s.mu);
    if (!valid_filter_locked(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return -1;
    }
    Queue &q = *current_queue_locked();
    for (;;) {
        Found found = take_next(lk, q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, true);
        if (found != Found::none) {
            if (found == Found::message && lpMsg->hwnd != nullptr) {
                Window *w = find_window_locked(lpMsg->hwnd);
                t_dispatch = {lpMsg->hwnd, w != nullptr ? w->proc : nullptr,
                              s.window_epoch.load(std::memory_order_relaxed)};
            }
            return found == Found::quit ? 0 : 1;
        }
        if (!valid_filter_locked(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        poll_queue(lk, q, next_timer_wait(q, hWnd, now_ms()), true);
    }
}

BOOL PeekMessageW(LPMSG lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax, UINT wRemoveMsg) {
    if (lpMsg == nullptr || (wRemoveMsg & ~(PM_REMOVE | PM_NOYIELD)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    State &s = state();
    std::unique_lock lk(s.mu);
    if (!valid_filter_locked(hWnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Queue &q = *current_queue_locked();
    poll_queue(lk, q, 0, true);
    Found found =
        take_next(lk, q, lpMsg, hWnd, wMsgFilterMin, wMsgFilterMax, (wRemoveMsg & PM_REMOVE) != 0);
    return found != Found::none ? TRUE : FALSE;
}

BOOL TranslateMessage(const MSG *) {
    return FALSE;
}

LRESULT DispatchMessageW(const MSG *lpMsg) {
    if (lpMsg == nullptr) {
        return 0;
    }
    if (lpMsg->message == WM_TIMER && lpMsg->lParam != 0) {
        auto proc = reinterpret_cast<TIMERPROC>(lpMsg->lParam);
        proc(lpMsg->hwnd, WM_TIMER, lpMsg->wParam, tick(now_ms()));
        return 0;
    }
    if (lpMsg->hwnd == nullptr) {
        return 0;
    }
    if (lpMsg->hwnd == t_dispatch.hwnd &&
        state().window_epoch.load(std::memory_order_acquire) == t_dispatch.epoch) {
        WNDPROC proc = t_dispatch.proc;
        return proc != nullptr ? proc(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam)
                               : 0;
    }
    return call_procedure(lpMsg->hwnd, lpMsg->message, lpMsg->wParam, lpMsg->lParam);
}

UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    State &s = state();
    std::lock_guard lk(s.mu);
    std::shared_ptr<Queue> q;
    if (hWnd != nullptr) {
        Window *w = find_window_locked(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return 0;
        }
        if (w->queue->thread_id != compat::current_thread_id()) {
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        q = w->queue;
    } else {
        q = current_queue_locked();
    }
    DWORD interval = std::clamp<UINT>(uElapse, 10, 0x7FFFFFFF);
    int64_t due = now_ms() + interval;
    auto same = [&](const Timer &t) {
        return t.hwnd == hWnd && t.id == nIDEvent && (hWnd != nullptr || nIDEvent != 0);
    };
    auto it = std::find_if(q->timers.begin(), q->timers.end(), same);
    if (it != q->timers.end()) {
        it->interval_ms = interval;
        it->proc = lpTimerFunc;
        it->due_ms = due;
        return hWnd != nullptr && nIDEvent == 0 ? 1 : nIDEvent;
    }
    UINT_PTR id = nIDEvent;
    if (hWnd == nullptr) {
        // A thread timer gets a fresh id, never one in use on this queue.
        do {
            id = s.next_timer_id++;
        } while (id == 0 || std::any_of(q->timers.begin(), q->timers.end(), [&](const Timer &t) {
                     return t.hwnd == nullptr && t.id == id;
                 }));
    }
    q->timers.push_back(Timer{hWnd, id, interval, lpTimerFunc, due});
    return hWnd != nullptr && id == 0 ? 1 : id;
}

BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    std::lock_guard lk(state().mu);
    std::shared_ptr<Queue> q;
    if (hWnd != nullptr) {
        Window *w = find_window_locked(hWnd);
        if (w == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        q = w->queue;
    } else {
        q = current_queue_locked();
    }
    auto before = q->timers.size();
    std::erase_if(q->timers, [&](const Timer &t) { return t.hwnd == hWnd && t.id == uIDEvent; });
    if (q->timers.size() == before) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
