/*
 * Handles plain http URLs: splitting host and port, the request path, the Host header value, a
 * ready GET request and redirect targets. Host and port parsing share split_host_port, which
 * defaults to port 80 and refuses an empty host or a port outside 1..65535.
 */
#include "net/http_url.h"

#include "net/http_number.h"

namespace kq::win32::net {

namespace {

constexpr std::string_view scheme = "http://";

bool parse_port(std::string_view text, uint16_t *port) {
    uint64_t value = 0;
    if (!parse_decimal(text, 65535, &value) || value == 0) {
        return false;
    }
    *port = static_cast<uint16_t>(value);
    return true;
}

// host[:port] split at colon (npos: port 80).
bool split_host_port(std::string_view text, size_t colon, std::string *host, uint16_t *port) {
    std::string_view name = text.substr(0, colon);
    uint16_t number = 80;
    // An empty port after the colon, as in "h:", fails in parse_decimal.
    if (colon != std::string_view::npos && !parse_port(text.substr(colon + 1), &number)) {
        return false;
    }
    if (name.empty()) {
        return false;
    }
    *host = std::string(name);
    *port = number;
    return true;
}

}  // namespace

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           header_name_equals(text.substr(0, prefix.size()), prefix);
}

bool parse_http_url(std::string_view url, std::string *host, uint16_t *port) {
    if (url.size() <= scheme.size() || !starts_with_nocase(url, scheme)) {
        return false;
    }
    std::string_view rest = url.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find('/'));
    return split_host_port(authority, authority.rfind(':'), host, port);
}

std::string http_url_path(std::string_view url) {
    std::string_view rest = url.size() >= scheme.size() ? url.substr(scheme.size()) : url;
    size_t slash = rest.find('/');
    return slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash));
}

std::string http_host_value(std::string_view host, uint16_t port) {
    std::string value(host);
    // Port 80 is left implicit: ("h", 80) gives "h" and ("h", 8080) gives "h:8080".
    if (port != 80) {
        value += ":" + std::to_string(port);
    }
    return value;
}

bool build_get_request(std::string_view url, const http_header_list &extra, http_request *out) {
    std::string host;
    uint16_t port = 0;
    if (!parse_http_url(url, &host, &port)) {
        return false;
    }
    http_request request;
    request.uri = http_url_path(url);
    request.headers.add("Host", http_host_value(host, port));
    // Extra headers are appended with add, so a name repeated in extra, or an extra Host, appears
    // twice in the list rather than merged.
    for (const auto &[name, value] : extra.entries()) {
        request.headers.add(name, value);
    }
    *out = std::move(request);
    return true;
}

bool split_host_value(std::string_view value, std::string *host, uint16_t *port) {
    return split_host_port(value, value.find(':'), host, port);
}

std::string join_redirect(std::string_view location, std::string_view host, uint16_t port) {
    if (starts_with_nocase(location, scheme)) {
        return std::string(location);
    }
    // Another scheme ("https://", "ftp:") cannot be followed.
    size_t colon = location.find(':');
    size_t slash = location.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return {};
    }
    std::string url = std::string(scheme) + http_host_value(host, port);
    if (location.empty() || location.front() != '/') {
        url += "/";
    }
    url += location;
    return url;
}

}  // namespace kq::win32::net
