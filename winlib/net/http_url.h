#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/http_header_list.h"
#include "net/http_message.h"

namespace kq::win32::net {

// "http://" (any case) URLs only. False for another scheme, an empty host,
// or a port that is empty, not decimal, 0 or above 65535.
bool parse_http_url(std::string_view url, std::string *host, uint16_t *port);
// The request-URI: from the first "/" after the scheme, "/" when none.
std::string http_url_path(std::string_view url);
// The "Host" value: the host, with ":port" unless the port is 80.
std::string http_host_value(std::string_view host, uint16_t port);
// GET of url with "Host" first and extra after it; false for a bad URL.
bool build_get_request(std::string_view url, const http_header_list &extra, http_request *out);
// Splits a "Host" value at its first ":"; false for an empty host or a bad
// or zero port.
bool split_host_value(std::string_view value, std::string *host, uint16_t *port);
// The absolute URL a Location leads to from host:port; "" when the Location
// names another scheme.
std::string join_redirect(std::string_view location, std::string_view host, uint16_t port);
// True when text begins with prefix, ignoring ASCII case.
bool starts_with_nocase(std::string_view text, std::string_view prefix);

}  // namespace kq::win32::net
