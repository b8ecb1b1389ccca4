/*
 * Converts between Lua tables and the HTTP request, response and header types. The read_*
 * functions walk a table with lua_next and take only string keys. On the first unexpected type
 * they return false after popping what they pushed, so the stack is back to where it started. The
 * push_* functions build nested tables keyed by message part (Request-Line or Status-Line,
 * Headers, Body) and leave exactly one new table on top. Relative indexes are made absolute before
 * a walk, because pushing keys would shift them.
 */
#include "script/lua_http_tables.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace kq::script {

namespace {

using kq::win32::net::http_header_list;
using kq::win32::net::http_request;
using kq::win32::net::http_response;

// Uses the length from lua_tolstring, so embedded zero bytes survive. Callers pass only slots
// already checked to be strings.
std::string text_at(lua_State *L, int index) {
    size_t size = 0;
    const char *text = lua_tolstring(L, index, &size);
    return std::string(text, size);
}

// Numbers are written without converting the value in place, which would
// upset lua_next.
std::string number_text(lua_Number value) {
    char text[64];
    // A finite whole value under 9.2e18 in magnitude, within long long range, is written as an
    // integer: 200.0 becomes "200". Any other value uses %.14g: 0.5 becomes "0.5".
    if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 9.2e18) {
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    } else {
        std::snprintf(text, sizeof text, "%.14g", value);
    }
    return text;
}

// Expects the target table on top; after the key and value are pushed it sits at -3.
void set_text(lua_State *L, const char *key, const std::string &value) {
    lua_pushstring(L, key);
    lua_pushlstring(L, value.data(), value.size());
    lua_settable(L, -3);
}

// Only Method, Request-URI and HTTP-Version are accepted; any other key or any non-string value
// fails.
bool read_request_line(lua_State *L, int index, http_request *out) {
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING || lua_type(L, -1) != LUA_TSTRING) {
            lua_pop(L, 2);
            return false;
        }
        std::string key = text_at(L, -2);
        std::string value = text_at(L, -1);
        // The value is popped and the key left for lua_next. On an unknown key, the second pop
        // removes the key.
        lua_pop(L, 1);
        if (key == "Method") {
            out->method = value;
        } else if (key == "Request-URI") {
            out->uri = value;
        } else if (key == "HTTP-Version") {
            out->version = value;
        } else {
            lua_pop(L, 1);
            return false;
        }
    }
    return true;
}

}  // namespace

bool read_header_table(lua_State *L, int index, http_header_list *out) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return false;
    }
    // A negative index that is not a pseudo-index becomes absolute. For example, a table at -1
    // with a top of 5 becomes 5, which stays right after the key and value are pushed.
    index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        int value_type = lua_type(L, -1);
        if (lua_type(L, -2) != LUA_TSTRING ||
            (value_type != LUA_TSTRING && value_type != LUA_TNUMBER)) {
            lua_pop(L, 2);
            return false;
        }
        std::string value =
            value_type == LUA_TNUMBER ? number_text(lua_tonumber(L, -1)) : text_at(L, -1);
        // Entries are added as they are read, so on false the list may already hold earlier ones.
        out->add(text_at(L, -2), value);
        lua_pop(L, 1);
    }
    return true;
}

bool read_request_table(lua_State *L, int index, http_request *out) {
    if (lua_type(L, index) != LUA_TTABLE) {
        return false;
    }
    index = index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
    // The request is built locally and moved into out only on success, so out is left unchanged on
    // failure.
    http_request request;
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        if (lua_type(L, -2) != LUA_TSTRING) {
            lua_pop(L, 2);
            return false;
        }
        std::string key = text_at(L, -2);
        // Absolute index of the value; its key sits just below it.
        int value = lua_gettop(L);
        bool ok = true;
        if (key == "Request-Line") {
            ok = lua_type(L, value) == LUA_TTABLE && read_request_line(L, value, &request);
        } else if (key == "Headers") {
            ok = read_header_table(L, value, &request.headers);
        } else if (lua_type(L, value) == LUA_TSTRING) {
            request.body = text_at(L, value);
        } else if (lua_type(L, value) == LUA_TTABLE) {
            ok = false;
        }
        if (!ok) {
            // Dropping to value - 2 removes both the key and the value, leaving the stack as it
            // was on entry.
            lua_settop(L, value - 2);
            return false;
        }
        lua_pop(L, 1);
    }
    *out = std::move(request);
    return true;
}

void push_header_table(lua_State *L, const http_header_list &headers) {
    // The table is presized for the header count.
    lua_createtable(L, 0, static_cast<int>(headers.size()));
    for (const auto &[name, value] : headers.entries()) {
        set_text(L, name.c_str(), value);  // a later duplicate wins
    }
}

// "Headers" and "Body" of the message table on top.
static void set_headers_and_body(lua_State *L, const http_header_list &headers,
                                 const std::string &body) {
    // Both fields are set on the message table that the caller left on top.
    lua_pushstring(L, "Headers");
    push_header_table(L, headers);
    lua_settable(L, -3);
    set_text(L, "Body", body);
}

// Status-Code is stored as an integer; the other Status-Line fields are strings. The finished
// table stays on the stack.
void push_response_table(lua_State *L, const http_response &response) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, "Status-Line");
    lua_createtable(L, 0, 3);
    set_text(L, "HTTP-Version", response.version);
    lua_pushstring(L, "Status-Code");
    lua_pushinteger(L, response.status);
    lua_settable(L, -3);
    set_text(L, "Reason-Phrase", response.reason);
    lua_settable(L, -3);
    set_headers_and_body(L, response.headers, response.body);
}

// Mirrors push_response_table, with Method, Request-URI and HTTP-Version in Request-Line.
void push_request_table(lua_State *L, const http_request &request) {
    lua_createtable(L, 0, 3);
    lua_pushstring(L, "Request-Line");
    lua_createtable(L, 0, 3);
    set_text(L, "Method", request.method);
    set_text(L, "Request-URI", request.uri);
    set_text(L, "HTTP-Version", request.version);
    lua_settable(L, -3);
    set_headers_and_body(L, request.headers, request.body);
}

}  // namespace kq::script
