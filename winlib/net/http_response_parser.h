#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_chunk_decoder.h"
#include "net/http_message.h"

namespace kq::win32::net {

// Reads one HTTP response incrementally: status line and headers (at most
// 8193 bytes), then a body framed by chunked coding, Content-Length or the
// peer's close. Every fed byte counts as consumed; bytes after the end are
// dropped and noted.
class http_response_parser {
  public:
    // 0 when the response is complete, http_need_more, or a failure code.
    // Body bytes of this block are appended to *piece.
    int32_t feed(const char *data, size_t size, http_response *response, std::string *piece);

    bool headers_done() const { return headers_done_; }
    bool complete() const { return complete_; }
    bool chunked() const { return chunked_; }
    int64_t content_length() const { return content_length_; }
    uint64_t body_received() const { return body_received_; }
    // Bytes arrived after the response was complete.
    bool surplus() const { return surplus_; }

  private:
    int32_t read_head(http_response *response);
    int32_t take_body(const char *data, size_t size, http_response *response, std::string *piece);

    std::string buffer_;
    bool headers_done_ = false;
    bool chunked_ = false;
    int64_t content_length_ = -1;
    uint64_t body_received_ = 0;
    bool complete_ = false;
    bool surplus_ = false;
    http_chunk_decoder decoder_;
};

// Reads the status line and header lines of a head ending in "\r\n\r\n".
// 0 or http_bad_header.
int32_t parse_response_head(std::string_view head, http_response *response);

}  // namespace kq::win32::net
