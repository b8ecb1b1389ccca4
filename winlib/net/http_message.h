#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/http_header_list.h"

namespace kq::win32::net {

struct http_request {
    std::string method = "GET";
    std::string uri = "/";
    std::string version = "HTTP/1.1";
    http_header_list headers;
    std::string body;
};

struct http_chunk {
    uint32_t size = 0;
    std::vector<std::pair<std::string, std::string>> extensions;
};

struct http_response {
    std::string version = "HTTP/1.1";
    int32_t status = 200;
    std::string reason = "OK";
    http_header_list headers;
    std::string body;
    std::vector<http_chunk> chunks;
    http_header_list trailers;
};

// The request's bytes on the wire; Content-Length is added only when it is
// missing and there is a body. Empty when a field carries CR, LF or NUL,
// which would start lines of its own.
std::string serialize_http_request(const http_request &request);

}  // namespace kq::win32::net
