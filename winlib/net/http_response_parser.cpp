/*
 * Parses one HTTP response as it arrives. feed buffers bytes until the head's blank line,
 * read_head parses the status line and headers and picks the body framing, and take_body passes
 * body bytes out through piece. Chunked bodies go through the decoder member; otherwise a
 * Content-Length caps the body, and without one every byte is body and the result stays
 * http_need_more. headers_done_, complete_ and surplus_ carry state between calls, so one instance
 * serves one response.
 */
#include "net/http_response_parser.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "net/http_codes.h"
#include "net/http_header_lines.h"
#include "net/http_number.h"
#include "net/http_url.h"

namespace kq::win32::net {

namespace {

// A head of this many bytes without its end is refused.
constexpr size_t head_limit = 8193;

// Allows spaces and tabs around the digits and caps the value at INT64_MAX, so it fits the signed
// field where -1 means no length.
bool parse_length(std::string_view text, int64_t *out) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    uint64_t value = 0;
    if (!parse_decimal(text, INT64_MAX, &value)) {
        return false;
    }
    *out = static_cast<int64_t>(value);
    return true;
}

}  // namespace

int32_t parse_response_head(std::string_view head, http_response *response) {
    size_t line_end = head.find("\r\n");
    if (line_end == std::string_view::npos) {
        return http_bad_header;
    }
    std::string_view line = head.substr(0, line_end);
    size_t space = line.find(' ');
    if (space == std::string_view::npos || space == 0) {
        return http_bad_header;
    }
    std::string_view version = line.substr(0, space);
    std::string_view rest = line.substr(space + 1);
    size_t code_end = rest.find(' ');
    std::string_view code = rest.substr(0, code_end);
    std::string_view reason =
        code_end == std::string_view::npos ? std::string_view() : rest.substr(code_end + 1);
    // At most three digits, so the status is 1..999 once zero is refused below.
    if (code.empty() || code.size() > 3) {
        return http_bad_header;
    }
    int32_t status = 0;
    for (char c : code) {
        if (c < '0' || c > '9') {
            return http_bad_header;
        }
        status = status * 10 + (c - '0');
    }
    if (status == 0 || reason.find('\0') != std::string_view::npos ||
        version.find('\0') != std::string_view::npos) {
        return http_bad_header;
    }
    http_header_list headers;
    // Headers go into a local list so the response is changed only after the whole head parses.
    if (!parse_header_lines(head.substr(line_end + 2), &headers)) {
        return http_bad_header;
    }
    response->version = std::string(version);
    response->status = status;
    response->reason = std::string(reason);
    response->headers = std::move(headers);
    return http_ok;
}

int32_t http_response_parser::feed(const char *data, size_t size, http_response *response,
                                   std::string *piece) {
    if (data == nullptr || size == 0) {
        return http_no_data;
    }
    if (complete_) {
        surplus_ = true;
        return http_unexpected_data;
    }
    if (headers_done_) {
        return take_body(data, size, response, piece);
    }
    buffer_.append(data, size);
    int32_t result = read_head(response);
    if (result != http_ok) {
        return result;
    }
    // A head-only response, such as a 204 or Content-Length: 0, completes here. Any bytes that
    // came with its head are dropped and noted as surplus.
    if (complete_) {
        surplus_ = !buffer_.empty();
        buffer_.clear();
        return http_ok;
    }
    // Bytes past the head are the start of the body. buffer_ is emptied because body bytes are
    // never buffered again.
    std::string rest = std::move(buffer_);
    buffer_.clear();
    if (rest.empty()) {
        return http_need_more;
    }
    return take_body(rest.data(), rest.size(), response, piece);
}

int32_t http_response_parser::read_head(http_response *response) {
    size_t end = buffer_.find("\r\n\r\n");
    if (end == std::string::npos) {
        // Until the end marker arrives, up to 8192 bytes wait for more; a buffer of 8193 or more
        // without it fails.
        return buffer_.size() < head_limit ? http_need_more : http_malformed_message;
    }
    if (end + 4 > head_limit) {
        return http_malformed_message;
    }
    int32_t result = parse_response_head(std::string_view(buffer_).substr(0, end + 4), response);
    if (result != http_ok) {
        return result;
    }
    buffer_.erase(0, end + 4);
    headers_done_ = true;
    int32_t status = response->status;
    // These statuses never carry a body, whatever the headers say.
    if (status == 204 || status == 205 || status == 304) {
        content_length_ = 0;
    } else if (starts_with_nocase(response->headers.get("Transfer-Encoding"), "chunked")) {
        chunked_ = true;
    } else {
        for (const auto &[name, value] : response->headers.entries()) {
            if (!header_name_equals(name, "Content-Length")) {
                continue;
            }
            int64_t length = 0;
            // Every Content-Length header must parse and agree: "10" and "10" pass, while "10" and
            // "12" fail.
            if (!parse_length(value, &length) ||
                (content_length_ >= 0 && content_length_ != length)) {
                return http_bad_header;
            }
            content_length_ = length;
        }
    }
    if (content_length_ == 0) {
        complete_ = true;
    }
    return http_ok;
}

int32_t http_response_parser::take_body(const char *data, size_t size, http_response *response,
                                        std::string *piece) {
    if (chunked_) {
        size_t before = piece->size();
        size_t used = 0;
        int32_t result = decoder_.feed(data, size, response, piece, &used);
        // Counts only the decoded bytes this call appended, not the chunk framing.
        body_received_ += piece->size() - before;
        if (result == http_ok) {
            complete_ = true;
            surplus_ = used < size;
        }
        return result;
    }
    size_t take = size;
    if (content_length_ >= 0) {
        // The subtraction is the bytes still owed. With length 100 and 90 received, a 30-byte
        // block gives 10, and the remaining 20 mark surplus.
        take = static_cast<size_t>(
            std::min<uint64_t>(size, static_cast<uint64_t>(content_length_) - body_received_));
    }
    piece->append(data, take);
    body_received_ += take;
    if (content_length_ >= 0 && body_received_ >= static_cast<uint64_t>(content_length_)) {
        complete_ = true;
        surplus_ = take < size;
        return http_ok;
    }
    return http_need_more;
}

}  // namespace kq::win32::net
