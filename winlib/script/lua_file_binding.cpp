/*
 * Connects the script methods of the download classes to a lua_file_binding. Each free function
 * looks up the instance of the named class, and most run through on_binding, which gives nil when
 * there is none. request_file starts a transfer and marks the binding running on success. Script
 * functions attached under the two event names live in lua_event_slot members. When a download
 * ends, ready or failed ends the run, calls the matching slot with the event's arguments, and then
 * finishes through after_final_event. __gc clears the instance and releases the binding.
 */
#include "script/lua_file_binding.h"

#include "script/lua_http_tables.h"
#include "script/lua_values.h"
#include "util/lua_text.h"

namespace kq::script {

namespace {

lua_file_binding *instance(lua_State *L, const char *class_name) {
    return static_cast<lua_file_binding *>(check_instance(L, class_name));
}

// Runs body on the instance, or gives nil without one.
template <class Body>
int on_binding(lua_State *L, lua_file_binding *self, Body body) {
    // Every value returned to the script goes through guarded's results, so a missing instance
    // yields a single nil and body never sees a null binding.
    return guarded(L, [&](results &out) {
        if (self == nullptr) {
            out.nil();
            return;
        }
        body(*self, out);
    });
}

}  // namespace

// Only these two event names map to a slot. Any other name gives null, so attach_event and
// detach_event both report false for it.
lua_event_slot *lua_file_binding::slot(const std::string &name) {
    if (name == "on_asyn_http_file_ready") {
        return &ready_;
    }
    if (name == "on_asyn_http_file_error") {
        return &error_;
    }
    return nullptr;
}

int32_t lua_file_binding::ready(int32_t id, const std::string &url, const std::u16string &path,
                                int32_t flag) {
    // The run is ended and its earlier state kept before the call guard is taken. Both values are
    // handed to after_final_event once the script returns. The script's result is not used.
    bool was_running = end_run();
    guard g = before_call();
    // An unattached slot is not called, since call returns false at once, but after_final_event
    // still runs. Arguments: id, URL as bytes, path as wide text, flag, so 4 values.
    ready_.call([&](lua_State *L) {
        lua_pushinteger(L, id);
        lua_pushlstring(L, url.data(), url.size());
        kq::lua_push_wstring(L, path);
        lua_pushinteger(L, flag);
        return 4;
    });
    return after_final_event(this, g, was_running);
}

int32_t lua_file_binding::failed(int32_t id, const std::string &url, int32_t code) {
    bool was_running = end_run();
    guard g = before_call();
    // Arguments: id, URL, error code, so 3 values.
    error_.call([&](lua_State *L) {
        lua_pushinteger(L, id);
        lua_pushlstring(L, url.data(), url.size());
        lua_pushinteger(L, code);
        return 3;
    });
    return after_final_event(this, g, was_running);
}

void lua_file_binding::release_slots() {
    ready_.release();
    error_.release();
}

// Arguments: 2 id, 3 URL, 4 header table (absent or nil means none), 5 path. A header table that
// fails to read gives nil rather than false. start_running is called only after start reports
// success.
int file_request(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    return on_binding(L, self, [&](lua_file_binding &b, results &out) {
        kq::win32::net::http_header_list headers;
        // No header table at all means no extra headers.
        if (!lua_isnoneornil(L, 4) && !read_header_table(L, 4, &headers)) {
            out.nil();
            return;
        }
        bool started = b.start(to_i32(L, 2), kq::lua_to_string_or_empty(L, 3), headers,
                               kq::lua_to_wstring(L, 5));
        if (started) {
            b.start_running();
        }
        out.boolean(started);
    });
}

int file_is_requesting(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    return on_binding(L, self,
                      [&](lua_file_binding &b, results &out) { out.boolean(b.requesting()); });
}

int file_close(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    // close returns no values, with or without an instance.
    return guarded(L, [&](results &) {
        if (self != nullptr) {
            self->close();
        }
    });
}

// The slot's reference is taken before the result is gathered: it may
// raise.
int file_attach_event(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    return on_binding(L, self, [&](lua_file_binding &b, results &out) {
        // The function is taken from the top of the stack, so it is the last argument whatever the
        // count. argument_count must also be at least 2.
        int function = lua_gettop(L);
        lua_event_slot *slot = b.slot(kq::lua_to_string_or_empty(L, 2));
        bool ok =
            slot != nullptr && argument_count(L) >= 2 && lua_type(L, function) == LUA_TFUNCTION;
        if (ok) {
            slot->attach(L, function);  // replaces and unrefs an earlier one
        }
        out.boolean(ok);
    });
}

int file_detach_event(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    // Returns true only when a function was attached; releasing it drops its registry reference.
    return on_binding(L, self, [&](lua_file_binding &b, results &out) {
        lua_event_slot *slot = b.slot(kq::lua_to_string_or_empty(L, 2));
        bool had = slot != nullptr && slot->attached();
        if (had) {
            slot->release();
        }
        out.boolean(had);
    });
}

int file_get_response_header(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    // The header name is read from argument 2, and the value goes back as raw bytes.
    return on_binding(L, self, [&](lua_file_binding &b, results &out) {
        out.bytes(b.header(kq::lua_to_string_or_empty(L, 2)));
    });
}

int file_get_file_length(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    return on_binding(L, self,
                      [&](lua_file_binding &b, results &out) { out.u64(b.file_length()); });
}

int file_get_downloaded_length(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    return on_binding(L, self, [&](lua_file_binding &b, results &out) { out.u64(b.downloaded()); });
}

// The instance is fetched, then cleared from the object, and only then released; a null instance
// is skipped.
int file_gc(lua_State *L, const char *class_name) {
    lua_file_binding *self = instance(L, class_name);
    clear_instance(L, class_name);
    if (self != nullptr) {
        self->release();
    }
    return 0;
}

}  // namespace kq::script
