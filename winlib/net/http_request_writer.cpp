/*
 * Builds a request's wire text in this order: the request line, a Content-Length when needed, the
 * headers in stored order, a blank line and the body. Any field that could break the line
 * structure makes the whole result empty.
 */
#include "net/http_message.h"

#include <string_view>

namespace kq::win32::net {

namespace {

bool injects_lines(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

}  // namespace

std::string serialize_http_request(const http_request &request) {
    if (injects_lines(request.method) || injects_lines(request.uri) ||
        injects_lines(request.version) || request.method.empty() || request.uri.empty() ||
        request.version.empty()) {
        return {};
    }
    std::string out = request.method + " " + request.uri + " " + request.version + "\r\n";
    // A 5-byte body with no Content-Length in any case gives "Content-Length: 5", placed before
    // every listed header.
    if (!request.body.empty() && !request.headers.has("Content-Length")) {
        out += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    for (const auto &[name, value] : request.headers.entries()) {
        if (name.empty() || injects_lines(name) || injects_lines(value) ||
            name.find(':') != std::string::npos) {
            return {};
        }
        out += name + ": " + value + "\r\n";
    }
    out += "\r\n";
    out += request.body;
    return out;
}

}  // namespace kq::win32::net
