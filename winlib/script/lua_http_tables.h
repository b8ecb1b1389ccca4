#pragma once

#include <lua.hpp>

#include "net/http_message.h"

namespace kq::script {

// A header table: text names to text or number values (integral numbers as
// plain digits). False for any other key or value type.
bool read_header_table(lua_State *L, int index, kq::win32::net::http_header_list *out);
// A request table: "Request-Line" {"Method", "Request-URI", "HTTP-Version"},
// "Headers" and a text body under any other key. False when malformed.
bool read_request_table(lua_State *L, int index, kq::win32::net::http_request *out);

void push_header_table(lua_State *L, const kq::win32::net::http_header_list &headers);
void push_response_table(lua_State *L, const kq::win32::net::http_response &response);
void push_request_table(lua_State *L, const kq::win32::net::http_request &request);

}  // namespace kq::script
