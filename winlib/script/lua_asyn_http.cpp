// kq.win32.net.asyn_http: one HTTP request at a time, with script events.
#include <string>

#include "net/asyn_http.h"
#include "script/lua_binding.h"
#include "script/lua_classes.h"
#include "script/lua_event_slot.h"
#include "script/lua_http_tables.h"
#include "script/lua_values.h"
#include "util/lua_text.h"

namespace kq::script {

namespace {

using namespace kq::win32::net;

// Joins an asyn_http with four script event slots. It is both the request's event sink and a
// reference-counted lua_binding, so a running request keeps the object alive after the script lets
// go of it.
class lua_asyn_http : public asyn_http_event, public lua_binding {
  public:
    lua_asyn_http() : http_(this) {}

    asyn_http &http() { return http_; }
    // Closing the request comes first; stop_running may drop the last reference, so nothing may
    // touch the object after it.
    void close() {
        http_.close();
        stop_running();  // may delete
    }

    // Unknown names give nullptr, which attach_event and detach_event answer with false.
    lua_event_slot *slot(const std::string &name) {
        if (name == "on_asyn_http_request_send_piece") {
            return &send_piece_;
        }
        if (name == "on_asyn_http_response") {
            return &response_;
        }
        if (name == "on_asyn_http_response_piece") {
            return &piece_;
        }
        if (name == "on_asyn_http_error") {
            return &error_;
        }
        return nullptr;
    }

    int32_t on_response(int32_t id, http_response *response) override {
        // The run ends before the script call, so a close from inside the handler finds nothing
        // running and does not release the run reference twice; after_final_event releases it once
        // the call returns.
        bool was_running = end_run();
        guard g = before_call();
        response_.call([&](lua_State *L) {
            lua_pushinteger(L, id);
            push_response_table(L, *response);
            return 2;
        });
        return after_final_event(this, g, was_running);
    }
    int32_t on_error(int32_t id, int32_t code) override {
        bool was_running = end_run();
        guard g = before_call();
        error_.call([&](lua_State *L) {
            lua_pushinteger(L, id);
            lua_pushinteger(L, code);
            return 2;
        });
        return after_final_event(this, g, was_running);
    }
    int32_t on_response_piece(int32_t id, http_response *response, const char *bytes,
                              uint32_t length, uint64_t offset, bool *keep) override {
        // Without a handler the piece is answered with 0 and *keep is left as the caller set it.
        if (!piece_.attached()) {
            return 0;
        }
        guard g = before_call();
        bool truthy = false;
        piece_.call(
            [&](lua_State *L) {
                lua_pushinteger(L, id);
                push_response_table(L, *response);
                lua_pushlstring(L, bytes, length);
                push_u64(L, offset);
                return 4;
            },
            &truthy);
        int32_t result = after_plain_event(g);
        // keep takes the handler's truthiness only while the object survives and is still open.
        if (result == 0) {
            *keep = truthy;
        }
        return result;
    }
    // Upload progress is not a final event: the run reference stays, and only the closed-or-gone
    // check applies.
    int32_t on_request_send_piece(int32_t id, const http_request &request, uint64_t sent,
                                  uint64_t total) override {
        guard g = before_call();
        send_piece_.call([&](lua_State *L) {
            lua_pushinteger(L, id);
            push_request_table(L, request);
            push_u64(L, sent);
            push_u64(L, total);
            return 4;
        });
        return after_plain_event(g);
    }

  private:
    ~lua_asyn_http() override = default;
    // Reached when the last reference goes: the request is closed before the slots drop their
    // script functions.
    void shutdown() override {
        http_.close();
        send_piece_.release();
        response_.release();
        piece_.release();
        error_.release();
    }

    asyn_http http_;
    lua_event_slot send_piece_, response_, piece_, error_;
};

lua_asyn_http *instance(lua_State *L) {
    return static_cast<lua_asyn_http *>(check_instance(L, asyn_http_class));
}

int request(lua_State *L) {
    lua_asyn_http *self = instance(L);
    return guarded(L, [&](results &out) {
        int count = argument_count(L);
        if (self == nullptr) {
            out.nil();
            return;
        }
        int32_t id = to_i32(L, 2);
        bool started = false;
        // There are three call forms after the instance: (id, url), (id, request table) and (id,
        // url, header table). A table that fails to read gives nil without starting a request.
        if (count == 2 && lua_type(L, 3) == LUA_TSTRING) {
            started = self->http().request(id, kq::lua_to_string_or_empty(L, 3));
        } else if (count == 2) {
            http_request built;
            if (!read_request_table(L, 3, &built)) {
                out.nil();
                return;
            }
            started = self->http().request(id, built);
        } else {
            http_header_list headers;
            if (!read_header_table(L, 4, &headers)) {
                out.nil();
                return;
            }
            started = self->http().request(id, kq::lua_to_string_or_empty(L, 3), headers);
        }
        // Only a started request takes the run reference, so a failed one leaves nothing to
        // release.
        if (started) {
            self->start_running();
        }
        out.boolean(started);
    });
}

int set_recv_timeout(lua_State *L) {
    // Without an instance nothing happens and no result is given.
    lua_asyn_http *self = instance(L);
    return guarded(L, [&](results &) {
        if (self != nullptr) {
            self->http().set_recv_timeout(to_i32(L, 2));
        }
    });
}

int is_requesting(lua_State *L) {
    lua_asyn_http *self = instance(L);
    return guarded(L, [&](results &out) {
        if (self == nullptr) {
            out.nil();
        } else {
            out.boolean(self->http().is_requesting());
        }
    });
}

int close(lua_State *L) {
    lua_asyn_http *self = instance(L);
    return guarded(L, [&](results &) {
        if (self != nullptr) {
            self->close();
        }
    });
}

// The slot's reference is taken before the first result is gathered: it
// may raise.
int attach_event(lua_State *L) {
    lua_asyn_http *self = instance(L);
    return guarded(L, [&](results &out) {
        if (self == nullptr) {
            out.nil();
            return;
        }
        int function = lua_gettop(L);
        lua_event_slot *slot = self->slot(kq::lua_to_string_or_empty(L, 2));
        // For example, attach_event("on_asyn_http_error", f) on a free slot gives true, and a
        // second attach to the same name gives false until detach_event.
        bool ok = slot != nullptr && !slot->attached() && argument_count(L) >= 2 &&
                  lua_type(L, function) == LUA_TFUNCTION;
        if (ok) {
            slot->attach(L, function);
        }
        out.boolean(ok);
    });
}

int detach_event(lua_State *L) {
    lua_asyn_http *self = instance(L);
    return guarded(L, [&](results &out) {
        if (self == nullptr) {
            out.nil();
            return;
        }
        lua_event_slot *slot = self->slot(kq::lua_to_string_or_empty(L, 2));
        // Detaching a free or unknown slot gives false.
        bool had = slot != nullptr && slot->attached();
        if (had) {
            slot->release();
        }
        out.boolean(had);
    });
}

int gc(lua_State *L) {
    lua_asyn_http *self = instance(L);
    // Only the script's reference goes here; a running request keeps the object until its final
    // event or a close.
    clear_instance(L, asyn_http_class);
    if (self != nullptr) {
        self->release();
    }
    return 0;
}

int create(lua_State *L) {
    return guarded(L, [&](results &out) {
        // The object starts with one reference, the script's; the cleanup handed to out.object
        // releases that reference rather than deleting the object.
        out.object(asyn_http_class, new lua_asyn_http(),
                   [](void *instance) { static_cast<lua_asyn_http *>(instance)->release(); });
    });
}

}  // namespace

// The class's instance methods, looked up by these names from the script.
const KQLRT_METHOD asyn_http_methods[] = {{"request", request, nullptr},
                                          {"set_recv_timeout", set_recv_timeout, nullptr},
                                          {"is_requesting", is_requesting, nullptr},
                                          {"close", close, nullptr},
                                          {"attach_event", attach_event, nullptr},
                                          {"detach_event", detach_event, nullptr},
                                          {"__gc", gc, nullptr},
                                          {nullptr, nullptr, nullptr}};
const KQLRT_METHOD asyn_http_factory_methods[] = {{"create_instance", create, nullptr},
                                                  {nullptr, nullptr, nullptr}};

}  // namespace kq::script
