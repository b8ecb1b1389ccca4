#pragma once

#include <cstdint>
#include <memory>

#include "net/http_codes.h"

namespace kq::script {

// The life of an asynchronous scripting object: one reference for the
// script (dropped at __gc) and one while an operation runs (dropped after
// the final event's script call, or by close). At zero the object shuts its
// operation down and deletes itself.
class lua_binding {
  public:
    lua_binding() = default;
    lua_binding(const lua_binding &) = delete;
    lua_binding &operator=(const lua_binding &) = delete;

    void release() {
        if (--refs_ == 0) {
            shutdown();
            delete this;
        }
    }
    void start_running() {
        ++refs_;
        running_ = true;
    }
    // The script's close: the running reference goes too. May delete.
    void stop_running() {
        ++life_->closes;
        if (running_) {
            running_ = false;
            release();
        }
    }

  protected:
    // Outlives the object, so a caller can learn what a script call did to
    // it without touching it.
    struct life {
        bool alive = true;
        unsigned closes = 0;
    };
    struct guard {
        std::weak_ptr<life> watched;
        unsigned closes;
    };

    virtual ~lua_binding() { life_->alive = false; }
    // Closes the operation and releases the script functions.
    virtual void shutdown() = 0;

    guard before_call() const { return guard{life_, life_->closes}; }
    // After a script call: 20100019 when the object is gone or was closed
    // during the call.
    static int32_t after_plain_event(const guard &g) {
        auto held = g.watched.lock();
        if (held == nullptr || !held->alive || held->closes != g.closes) {
            return kq::win32::net::http_client_gone;
        }
        return 0;
    }
    // A final event: the run's reference goes after the script call.
    static int32_t after_final_event(lua_binding *self, const guard &g, bool was_running) {
        auto held = g.watched.lock();
        if (held == nullptr || !held->alive) {
            return kq::win32::net::http_client_gone;
        }
        bool closed = held->closes != g.closes;
        if (was_running) {
            self->release();  // may delete
        }
        return closed || !held->alive ? kq::win32::net::http_client_gone : 0;
    }
    // Marks the end of a run before the final event's script call; gives
    // whether one was running.
    bool end_run() {
        bool was = running_;
        running_ = false;
        return was;
    }

  private:
    int refs_ = 1;
    bool running_ = false;
    std::shared_ptr<life> life_ = std::make_shared<life>();
};

}  // namespace kq::script
