/*
 * Runs one asyn_http_file download on a worker thread with its own message loop and hands the
 * result back through a message-only window. That window's procedure runs on the thread that
 * created it. The worker's on_ready or on_error stores the outcome, posts a message tagged with
 * the request's serial to the window and posts a quit to end its own loop. window_proc looks up
 * the serial, joins the worker, clears running_ and calls the plain function callback with the
 * user pointer. close and the destructor drop the serial first, so a result already posted is
 * discarded.
 */
#include "net/asyn_http_file_in_thread.h"

#include <future>
#include <map>
#include <mutex>

#include "base/errors.h"

namespace kq::win32::net {

namespace {

// Thread messages to a worker.
constexpr UINT worker_close = WM_APP + 1;
// worker_stop only ends the loop, while worker_close closes the download first. In both cases the
// download is closed after the loop.
constexpr UINT worker_stop = WM_APP + 2;

// Messages carry the request's serial, never an address: a closed request,
// an object that is gone or a new one at the same address must not receive
// an old result.
struct registry {
    std::mutex mutex;
    std::map<uint64_t, asyn_http_file_in_thread *> objects;
    uint64_t next_serial = 1;
    HWND window = nullptr;
};

// A function-local static, built on first use and shared by every object.
registry &objects() {
    static registry r;
    return r;
}

}  // namespace

asyn_http_file_in_thread::asyn_http_file_in_thread()
    : file_(std::make_unique<asyn_http_file>(this)) {
    registry &r = objects();
    std::lock_guard lock(r.mutex);
    // The first object creates the window, and it is created again if it was destroyed. The result
    // of registering the class is not checked.
    if (r.window == nullptr || !::IsWindow(r.window)) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = &asyn_http_file_in_thread::window_proc;
        wc.hInstance = compat::program_instance();
        wc.lpszClassName = u"AsynHttpFileWnd";
        ::RegisterClassW(&wc);
        r.window = ::CreateWindowExW(0, u"AsynHttpFileWnd", u"MessageWnd", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, compat::program_instance(), nullptr);
    }
}

asyn_http_file_in_thread::~asyn_http_file_in_thread() {
    // The serial is dropped before the worker is joined, so a result that is already queued finds
    // no object.
    forget_request();
    stop_worker();
    file_->close();
}

void asyn_http_file_in_thread::forget_request() {
    registry &r = objects();
    std::lock_guard lock(r.mutex);
    r.objects.erase(serial_);
}

void asyn_http_file_in_thread::stop_worker() {
    // Nothing to do when no worker was started or it was already joined.
    if (!worker_.joinable()) {
        return;
    }
    ::PostThreadMessageW(worker_thread_, worker_stop, 0, 0);
    worker_.join();
    worker_thread_ = 0;
}

bool asyn_http_file_in_thread::request_file(int32_t id, const std::string &url,
                                            const http_header_list &headers,
                                            const std::u16string &path,
                                            asyn_http_file_ready_fn ready,
                                            asyn_http_file_error_fn error, void *user) {
    // running_ is cleared only by window_proc or by close.
    if (running_) {
        return false;
    }
    // A finished worker has posted its result and is ending.
    stop_worker();
    id_ = id;
    url_ = url;
    headers_ = headers;
    path_ = path;
    ready_ = ready;
    error_ = error;
    user_ = user;
    {
        registry &r = objects();
        std::lock_guard lock(r.mutex);
        r.objects.erase(serial_);
        // Each request gets a new serial, and the previous one is erased. A queued result of
        // request 1 is therefore ignored once request 2 holds serial 2.
        serial_ = r.next_serial++;
        r.objects[serial_] = this;
    }
    running_ = true;
    std::promise<DWORD> started;
    std::future<DWORD> thread_id = started.get_future();
    // started is captured by reference. This holds because get() below waits for set_value before
    // request_file returns.
    worker_ = std::thread([this, &started] {
        MSG msg;
        ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // makes the queue
        started.set_value(compat::current_thread_id());
        worker_main();
    });
    // Waiting for the id guarantees the worker's queue exists before any PostThreadMessageW
    // targets it.
    worker_thread_ = thread_id.get();
    return true;
}

void asyn_http_file_in_thread::worker_main() {
    // Any failure to start is reported as error_bad_argument, through the same message path as
    // other errors.
    if (!file_->request_file(id_, url_, headers_, path_)) {
        code_ = static_cast<int32_t>(error_bad_argument);
        deliver(WM_ASYN_HTTP_FILE_ERROR);
    } else {
        MSG msg;
        // GetMessageW returns 0 for the quit posted by deliver and -1 on error. Either value ends
        // the loop.
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == worker_stop) {
                break;
            }
            if (msg.hwnd == nullptr && msg.message == worker_close) {
                file_->close();
                break;
            }
            ::DispatchMessageW(&msg);
        }
    }
    // The socket's window belongs to this thread: it goes with it.
    file_->close();
}

void asyn_http_file_in_thread::close() {
    forget_request();
    if (worker_.joinable()) {
        ::PostThreadMessageW(worker_thread_, worker_close, 0, 0);
        worker_.join();
        worker_thread_ = 0;
    }
    running_ = false;
}

std::string asyn_http_file_in_thread::get_response_header(std::string_view name) const {
    return file_->get_response_header(name);
}

// Runs on the worker thread. The quit ends that thread's loop once the current dispatch returns.
void asyn_http_file_in_thread::deliver(UINT message) {
    HWND window = nullptr;
    {
        registry &r = objects();
        std::lock_guard lock(r.mutex);
        window = r.window;
    }
    ::PostMessageW(window, message, 0, static_cast<LPARAM>(serial_));
    ::PostQuitMessage(0);
}

// The results are written on the worker and read by window_proc only after it joins the worker.
int32_t asyn_http_file_in_thread::on_ready(int32_t id, const std::string &url,
                                           const std::u16string &path, int32_t flag) {
    id_ = id;
    url_ = url;
    path_ = path;
    flag_ = flag;
    deliver(WM_ASYN_HTTP_FILE_READY);
    return 0;
}

int32_t asyn_http_file_in_thread::on_error(int32_t id, const std::string &url, int32_t code) {
    id_ = id;
    url_ = url;
    code_ = code;
    deliver(WM_ASYN_HTTP_FILE_ERROR);
    return 0;
}

LRESULT CALLBACK asyn_http_file_in_thread::window_proc(HWND hwnd, UINT message, WPARAM wparam,
                                                       LPARAM lparam) {
    if (message != WM_ASYN_HTTP_FILE_READY && message != WM_ASYN_HTTP_FILE_ERROR) {
        return ::DefWindowProcW(hwnd, message, wparam, lparam);
    }
    asyn_http_file_in_thread *self = nullptr;
    {
        registry &r = objects();
        std::lock_guard lock(r.mutex);
        // The entry is erased on lookup, so a second message with the same serial is ignored.
        auto it = r.objects.find(static_cast<uint64_t>(lparam));
        if (it != r.objects.end()) {
            self = it->second;
            r.objects.erase(it);
        }
    }
    if (self == nullptr) {
        return 0;
    }
    // The worker has posted its quit: end it before the script may start another.
    self->stop_worker();
    // running_ is cleared before the callback, so the callback may start another request.
    self->running_ = false;
    if (message == WM_ASYN_HTTP_FILE_READY) {
        if (self->ready_ != nullptr) {
            self->ready_(self->id_, self->url_, self->path_, self->flag_, self->user_);
        }
    } else if (self->error_ != nullptr) {
        self->error_(self->id_, self->url_, self->code_, self->user_);
    }
    return 0;
}

}  // namespace kq::win32::net
