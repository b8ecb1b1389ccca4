#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "net/asyn_http.h"

namespace kq::win32::net {

// Result flags of a finished download.
inline constexpr int32_t http_file_downloaded = 0;
inline constexpr int32_t http_file_not_modified = 1;
inline constexpr int32_t http_file_kept_old = 2;

class asyn_http_file_event {
  public:
    virtual ~asyn_http_file_event() = default;
    virtual int32_t on_ready(int32_t id, const std::string &url, const std::u16string &path,
                             int32_t flag) = 0;
    virtual int32_t on_error(int32_t id, const std::string &url, int32_t code) = 0;
};

// Downloads one URL into a file: asks only for a newer copy when the file
// exists, writes into "<target>.tmp" and replaces the target when complete,
// then gives it the server's Last-Modified time.
class asyn_http_file : public asyn_http_event {
  public:
    explicit asyn_http_file(asyn_http_file_event *receiver);
    ~asyn_http_file() override;
    asyn_http_file(const asyn_http_file &) = delete;
    asyn_http_file &operator=(const asyn_http_file &) = delete;

    bool request_file(int32_t id, const std::string &url, const http_header_list &headers,
                      const std::u16string &path);
    // Abandons the download without an event.
    void close() { reset(); }
    bool is_requesting() const { return !target_.empty(); }
    // From the last response, kept until the next one.
    std::string get_response_header(std::string_view name) const;
    uint64_t get_file_length() const { return file_length_; }
    uint64_t get_downloaded_length() const { return downloaded_; }

    int32_t on_response(int32_t id, http_response *response) override;
    int32_t on_error(int32_t id, int32_t code) override;
    int32_t on_response_piece(int32_t id, http_response *response, const char *bytes,
                              uint32_t length, uint64_t offset, bool *keep) override;

  private:
    void reset();
    int32_t finish(int32_t flag);
    int32_t fail(int32_t code);
    bool replace_target();
    void apply_last_modified(const std::string &value);
    void take_file_length(const http_response &response);

    asyn_http http_;
    asyn_http_file_event *receiver_;
    int32_t id_ = 0;
    std::string url_;
    std::u16string target_;
    std::u16string temporary_;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    // Read by other threads while the download runs.
    std::atomic<uint64_t> downloaded_{0};
    std::atomic<uint64_t> file_length_{0};
    mutable std::mutex headers_mutex_;
    http_header_list last_headers_;
    std::shared_ptr<bool> token_ = std::make_shared<bool>(true);
};

// The If-Modified-Since value for an existing file, "" when it cannot be read.
std::string if_modified_since_value(const std::u16string &path);

}  // namespace kq::win32::net
