/*
 * Downloads one URL into a file as the receiver of an owned asyn_http. request_file adds
 * If-Modified-Since from the file's write time. Each 200 body piece is written to "<path>.tmp"
 * instead of being kept in memory. On the final response, a 200 moves the temporary file over the
 * target and stamps Last-Modified on it, a 304 reports "not modified", and any other status fails.
 * finish and fail clear all state before they call the receiver and then check the weak token,
 * because the receiver may destroy this object.
 */
#include "net/asyn_http_file.h"

#include "base/errors.h"
#include "net/http_date.h"
#include "net/http_number.h"

namespace kq::win32::net {

namespace {

bool alive(const std::weak_ptr<bool> &token) {
    auto held = token.lock();
    return held != nullptr && *held;
}

// The fallback keeps a failure from being reported as code 0.
DWORD last_error_or(DWORD fallback) {
    DWORD code = ::GetLastError();
    return code != 0 ? code : fallback;
}

}  // namespace

// Reads the file's last write time and formats it as an HTTP date. The sharing flags let it open a
// file that others hold open for writing.
std::string if_modified_since_value(const std::u16string &path) {
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    FILETIME written{};
    bool read = ::GetFileTime(file, nullptr, nullptr, &written) != FALSE;
    ::CloseHandle(file);
    system_time time;
    if (!read || !file_time_to_system_time(written, &time)) {
        return {};
    }
    return format_http_date(time);
}

asyn_http_file::asyn_http_file(asyn_http_file_event *receiver) : http_(this), receiver_(receiver) {}

asyn_http_file::~asyn_http_file() {
    *token_ = false;
    reset();
}

// Refused while a download runs, which is whenever target_ is set.
bool asyn_http_file::request_file(int32_t id, const std::string &url,
                                  const http_header_list &headers, const std::u16string &path) {
    if (path.empty() || url.empty()) {
        ::SetLastError(kq::error_bad_argument);
        return false;
    }
    if (is_requesting()) {
        return false;
    }
    http_header_list extra = headers;
    std::string since = if_modified_since_value(path);
    if (!since.empty()) {
        extra.add("If-Modified-Since", since);
    }
    // Set first: a kept-alive connection may report progress inside request.
    id_ = id;
    url_ = url;
    target_ = path;
    // For example, the target "C:\\data\\list.xml" is written first as "C:\\data\\list.xml.tmp".
    temporary_ = path + u".tmp";
    downloaded_ = 0;
    file_length_ = 0;
    // On failure the fields are rolled back, so is_requesting() is false again.
    if (!http_.request(id, url, extra)) {
        id_ = 0;
        url_.clear();
        target_.clear();
        temporary_.clear();
        return false;
    }
    return true;
}

std::string asyn_http_file::get_response_header(std::string_view name) const {
    std::lock_guard lock(headers_mutex_);
    return last_headers_.get(name);
}

// The first non-zero length sticks. A missing or unreadable Content-Length leaves 0, meaning the
// length is unknown.
void asyn_http_file::take_file_length(const http_response &response) {
    if (file_length_ != 0) {
        return;
    }
    uint64_t length = 0;
    if (parse_decimal(response.headers.get("Content-Length"), UINT64_MAX, &length)) {
        file_length_ = length;
    }
}

int32_t asyn_http_file::on_response_piece(int32_t, http_response *response, const char *bytes,
                                          uint32_t length, uint64_t, bool *keep) {
    // Only bodies of status 200 go to the file. Other bodies, such as error pages, keep the
    // default and collect in the response.
    if (response->status != 200 || length == 0) {
        return 0;
    }
    take_file_length(*response);
    *keep = false;
    downloaded_ += length;
    // The temporary file is created on the first piece without sharing. CREATE_ALWAYS empties any
    // copy left from earlier.
    if (file_ == INVALID_HANDLE_VALUE) {
        file_ = ::CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    DWORD written = 0;
    if (file_ == INVALID_HANDLE_VALUE || !::WriteFile(file_, bytes, length, &written, nullptr) ||
        written != length) {
        // The reset inside fail closes and deletes the partly written temporary file.
        fail(static_cast<int32_t>(last_error_or(ERROR_DISK_FULL)));
        // The download was reset inside this call.
        return http_client_gone;
    }
    return 0;
}

bool asyn_http_file::replace_target() {
    if (file_ == INVALID_HANDLE_VALUE) {
        // An empty body still replaces the file.
        file_ = ::CreateFileW(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file_ == INVALID_HANDLE_VALUE) {
            return false;
        }
    }
    ::CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    // One replacing move: the old file stays until the new one takes its place.
    return ::MoveFileExW(temporary_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

// A missing or unreadable Last-Modified value is skipped without any error. It runs before finish
// because finish clears target_.
void asyn_http_file::apply_last_modified(const std::string &value) {
    system_time time;
    FILETIME stamp{};
    if (value.empty() || target_.empty() || !parse_http_date(value, &time) ||
        !system_time_to_file_time(time, &stamp)) {
        return;
    }
    HANDLE file = ::CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    ::SetFileTime(file, nullptr, nullptr, &stamp);
    ::CloseHandle(file);
}

int32_t asyn_http_file::on_response(int32_t, http_response *response) {
    {
        // The mutex guards the copy because get_response_header may read it from other threads.
        std::lock_guard lock(headers_mutex_);
        last_headers_ = response->headers;
    }
    if (response->status == 200) {
        take_file_length(*response);
        if (!replace_target()) {
            // When the move fails, the old target stays in place, and the reset inside fail
            // deletes the temporary file.
            return fail(static_cast<int32_t>(last_error_or(ERROR_ACCESS_DENIED)));
        }
        apply_last_modified(response->headers.get("Last-Modified"));
        return finish(http_file_downloaded);
    }
    if (response->status == 304) {
        return finish(http_file_not_modified);
    }
    // Any other status, such as 404, fails with the status as its code, even when an older file
    // exists.
    return fail(response->status);
}

int32_t asyn_http_file::on_error(int32_t, int32_t code) {
    // A transport error while an older copy of the target exists counts as success with
    // http_file_kept_old.
    if (!target_.empty() && ::GetFileAttributesW(target_.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return finish(http_file_kept_old);
    }
    return fail(code);
}

// Drops the connection without events and deletes the temporary file. The target file itself is
// never touched here.
void asyn_http_file::reset() {
    http_.close();
    id_ = 0;
    url_.clear();
    downloaded_ = 0;
    file_length_ = 0;
    if (file_ != INVALID_HANDLE_VALUE) {
        ::CloseHandle(file_);
        file_ = INVALID_HANDLE_VALUE;
    }
    if (!temporary_.empty()) {
        ::DeleteFileW(temporary_.c_str());
    }
    target_.clear();
    temporary_.clear();
}

// id, URL and path are copied because reset clears them. Since all state is clear before on_ready,
// the receiver can start the next download from inside it.
int32_t asyn_http_file::finish(int32_t flag) {
    int32_t id = id_;
    std::string url = url_;
    std::u16string path = target_;
    reset();
    std::weak_ptr<bool> token = token_;
    receiver_->on_ready(id, url, path, flag);
    return alive(token) ? 0 : http_client_gone;
}

int32_t asyn_http_file::fail(int32_t code) {
    int32_t id = id_;
    std::string url = url_;
    reset();
    std::weak_ptr<bool> token = token_;
    receiver_->on_error(id, url, code);
    return alive(token) ? 0 : http_client_gone;
}

}  // namespace kq::win32::net
