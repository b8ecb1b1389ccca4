/*
 * Declares the base of the download classes. Subclasses supply the transfer through the pure
 * virtual start, close_download and query members. The base holds the two event slots, finds them
 * by name, and makes the script calls for the final events. The file_* functions take the class
 * name so one body serves each class. KQ_FILE_BINDING_METHODS expands to method table entries for
 * a class name: captureless lambdas forwarding to those functions, ending with the null sentinel.
 * The macro argument is used inside those lambdas without capture, so it must be something they
 * can name directly, such as a string literal.
 */
#pragma once

#include <cstdint>
#include <string>

#include "net/http_header_list.h"
#include "script/lua_binding.h"
#include "script/lua_event_slot.h"

namespace kq::script {

// What the two download classes share: the two event functions (a second
// attach replaces the first) and the script calls of the final events.
class lua_file_binding : public lua_binding {
  public:
    // Returns whether the transfer began; file_request marks the binding running only when this is
    // true.
    virtual bool start(int32_t id, const std::string &url,
                       const kq::win32::net::http_header_list &headers,
                       const std::u16string &path) = 0;
    virtual void close_download() = 0;
    virtual bool requesting() const = 0;
    virtual std::string header(const std::string &name) const = 0;
    virtual uint64_t file_length() const = 0;
    virtual uint64_t downloaded() const = 0;

    lua_event_slot *slot(const std::string &name);
    // close_download runs first, because stop_running may delete this object; nothing may touch
    // members after it.
    void close() {
        close_download();
        stop_running();  // may delete
    }

  protected:
    // Protected so subclasses call them when a download ends. Both return what after_final_event
    // gives.
    int32_t ready(int32_t id, const std::string &url, const std::u16string &path, int32_t flag);
    int32_t failed(int32_t id, const std::string &url, int32_t code);
    void release_slots();

  private:
    // One slot per event name, looked up through slot; attaching again replaces the stored
    // function.
    lua_event_slot ready_, error_;
};

// The methods of both download classes, for the class of that name.
int file_request(lua_State *L, const char *class_name);
int file_is_requesting(lua_State *L, const char *class_name);
int file_close(lua_State *L, const char *class_name);
int file_attach_event(lua_State *L, const char *class_name);
int file_detach_event(lua_State *L, const char *class_name);
int file_get_response_header(lua_State *L, const char *class_name);
int file_get_file_length(lua_State *L, const char *class_name);
int file_get_downloaded_length(lua_State *L, const char *class_name);
int file_gc(lua_State *L, const char *class_name);

// The method table entries of a download class.
#define KQ_FILE_BINDING_METHODS(class_name)                                                       \
    {"request_file", [](lua_State *L) { return file_request(L, class_name); }, nullptr},          \
        {"is_requesting", [](lua_State *L) { return file_is_requesting(L, class_name); },         \
         nullptr},                                                                                \
        {"close", [](lua_State *L) { return file_close(L, class_name); }, nullptr},               \
        {"attach_event", [](lua_State *L) { return file_attach_event(L, class_name); }, nullptr}, \
        {"detach_event", [](lua_State *L) { return file_detach_event(L, class_name); }, nullptr}, \
        {"get_response_header",                                                                   \
         [](lua_State *L) { return file_get_response_header(L, class_name); }, nullptr},          \
        {"get_file_length", [](lua_State *L) { return file_get_file_length(L, class_name); },     \
         nullptr},                                                                                \
        {"get_downloaded_length",                                                                 \
         [](lua_State *L) { return file_get_downloaded_length(L, class_name); }, nullptr},        \
        {"__gc", [](lua_State *L) { return file_gc(L, class_name); }, nullptr}, {                 \
        nullptr, nullptr, nullptr                                                                 \
    }

}  // namespace kq::script
