#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "net/asyn_http_file.h"

namespace kq::win32::net {

inline constexpr UINT WM_ASYN_HTTP_FILE_READY = 2024;
inline constexpr UINT WM_ASYN_HTTP_FILE_ERROR = 2025;

using asyn_http_file_ready_fn = void (*)(int32_t id, const std::string &url,
                                         const std::u16string &path, int32_t flag, void *user);
using asyn_http_file_error_fn = void (*)(int32_t id, const std::string &url, int32_t code,
                                         void *user);

// The file download on a worker thread of its own, one worker per request.
// Results come back through one hidden window per process, made by the
// thread that constructs the first object; the functions run there.
class asyn_http_file_in_thread : public asyn_http_file_event {
  public:
    asyn_http_file_in_thread();
    // Stops and joins a running worker.
    ~asyn_http_file_in_thread() override;
    asyn_http_file_in_thread(const asyn_http_file_in_thread &) = delete;
    asyn_http_file_in_thread &operator=(const asyn_http_file_in_thread &) = delete;

    bool request_file(int32_t id, const std::string &url, const http_header_list &headers,
                      const std::u16string &path, asyn_http_file_ready_fn ready,
                      asyn_http_file_error_fn error, void *user);
    // Ends the worker's download without an event.
    void close();
    bool is_requesting() const { return running_; }
    std::string get_response_header(std::string_view name) const;
    uint64_t get_file_length() const { return file_->get_file_length(); }
    uint64_t get_downloaded_length() const { return file_->get_downloaded_length(); }

    int32_t on_ready(int32_t id, const std::string &url, const std::u16string &path,
                     int32_t flag) override;
    int32_t on_error(int32_t id, const std::string &url, int32_t code) override;

  private:
    static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
    void worker_main();
    void stop_worker();
    void forget_request();
    void deliver(UINT message);

    uint64_t serial_ = 0;
    std::unique_ptr<asyn_http_file> file_;
    int32_t id_ = 0;
    std::string url_;
    http_header_list headers_;
    std::u16string path_;
    int32_t flag_ = 0;
    int32_t code_ = 0;
    asyn_http_file_ready_fn ready_ = nullptr;
    asyn_http_file_error_fn error_ = nullptr;
    void *user_ = nullptr;
    std::thread worker_;
    std::atomic<DWORD> worker_thread_{0};
    std::atomic<bool> running_{false};
};

}  // namespace kq::win32::net
