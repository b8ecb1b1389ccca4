// kq.win32.net.asyn_http_file and kq.win32.net.asyn_http_file_in_thread.
#include "net/asyn_http_file.h"
#include "net/asyn_http_file_in_thread.h"
#include "script/lua_classes.h"
#include "script/lua_file_binding.h"
#include "script/lua_values.h"

namespace kq::script {

namespace {

using namespace kq::win32::net;

// What both download classes forward to their download object.
template <class File>
class file_binding_over : public lua_file_binding {
  public:
    // Forwards its arguments to File's constructor: the event sink for asyn_http_file, and nothing
    // for the in-thread kind.
    template <class... Args>
    explicit file_binding_over(Args... args) : file_(args...) {}

    void close_download() override { file_.close(); }
    bool requesting() const override { return file_.is_requesting(); }
    std::string header(const std::string &name) const override {
        return file_.get_response_header(name);
    }
    uint64_t file_length() const override { return file_.get_file_length(); }
    uint64_t downloaded() const override { return file_.get_downloaded_length(); }

  protected:
    ~file_binding_over() override = default;
    // The download is closed before the event slots are released.
    void shutdown() override {
        file_.close();
        release_slots();
    }

    File file_;
};

// Passes itself as the download's event sink; its on_ready and on_error hand over to the shared
// ready and failed.
class lua_asyn_http_file : public asyn_http_file_event, public file_binding_over<asyn_http_file> {
  public:
    lua_asyn_http_file() : file_binding_over<asyn_http_file>(this) {}

    bool start(int32_t id, const std::string &url, const http_header_list &headers,
               const std::u16string &path) override {
        return file_.request_file(id, url, headers, path);
    }
    int32_t on_ready(int32_t id, const std::string &url, const std::u16string &path,
                     int32_t flag) override {
        return ready(id, url, path, flag);
    }
    int32_t on_error(int32_t id, const std::string &url, int32_t code) override {
        return failed(id, url, code);
    }

  private:
    ~lua_asyn_http_file() override = default;
};

// The events arrive on the thread that made the process's first in-thread
// object, through its hidden window.
class lua_asyn_http_file_in_thread : public file_binding_over<asyn_http_file_in_thread> {
  public:
    // There is no sink object here: request_file gets two static callbacks and this as their user
    // pointer, which they cast back.
    bool start(int32_t id, const std::string &url, const http_header_list &headers,
               const std::u16string &path) override {
        return file_.request_file(id, url, headers, path, &on_ready, &on_error, this);
    }

  private:
    ~lua_asyn_http_file_in_thread() override = default;
    static void on_ready(int32_t id, const std::string &url, const std::u16string &path,
                         int32_t flag, void *user) {
        static_cast<lua_asyn_http_file_in_thread *>(user)->ready(id, url, path, flag);
    }
    static void on_error(int32_t id, const std::string &url, int32_t code, void *user) {
        static_cast<lua_asyn_http_file_in_thread *>(user)->failed(id, url, code);
    }
};

// The object is converted to lua_file_binding before it becomes void *, and the cleanup casts back
// to that same type. With several bases, as lua_asyn_http_file has, that base need not sit at the
// object's start, so a direct cast from the derived type would hand the cleanup a different
// pointer.
template <class T, const char *Name>
int create(lua_State *L) {
    return guarded(L, [&](results &out) {
        out.object(Name, static_cast<lua_file_binding *>(new T()),
                   [](void *instance) { static_cast<lua_file_binding *>(instance)->release(); });
    });
}

}  // namespace

// Both instance tables come from the shared macro, each given its own class name.
const KQLRT_METHOD asyn_http_file_methods[] = {KQ_FILE_BINDING_METHODS(asyn_http_file_class)};
// Each factory instantiates create with its own class and name.
const KQLRT_METHOD asyn_http_file_factory_methods[] = {
    {"create_instance", create<lua_asyn_http_file, asyn_http_file_class>, nullptr},
    {nullptr, nullptr, nullptr}};
const KQLRT_METHOD asyn_http_file_in_thread_methods[] = {
    KQ_FILE_BINDING_METHODS(asyn_http_file_in_thread_class)};
const KQLRT_METHOD asyn_http_file_in_thread_factory_methods[] = {
    {"create_instance", create<lua_asyn_http_file_in_thread, asyn_http_file_in_thread_class>,
     nullptr},
    {nullptr, nullptr, nullptr}};

}  // namespace kq::script
