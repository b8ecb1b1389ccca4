// localnet all's scripted gateway.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "localnet/lib/mgr_gateway.h"
#include "localnet/lib/net.h"
#include "localnet/modes/all/output.h"
#include "localnet/modes/mode.h"

namespace localnet::all {

// Accepts the node's connections, answers login and ping itself, keeps what
// the node sends for expect() and sends what the driver asks on the newest
// connection. One reader thread per connection; a connection's socket is
// used under its own lock.
class GatewayDesk {
  public:
    // A kept message, together with the number of the connection it arrived on.
    struct Got {
        int conn = 0;
        mgr::Message message;
    };

    explicit GatewayDesk(uint16_t login_result) : login_result_(login_result) {}
    ~GatewayDesk() { stop(); }

    // The listener starts before the acceptor thread, which only accepts on it.
    bool start(std::string *error) {
        if (!gateway_.start(error)) {
            return false;
        }
        acceptor_ = std::thread([this] { accept_loop(); });
        return true;
    }
    uint16_t port() const { return gateway_.port(); }

    // stopping_ is set first so the acceptor and the readers notice within a slice. The acceptor
    // is joined before readers_ is taken, so no reader is added afterwards. Readers are joined
    // outside mu_ because serve takes mu_ as it ends.
    void stop() {
        stopping_ = true;
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        std::vector<Reader> readers;
        {
            std::lock_guard<std::mutex> lock(mu_);
            readers.swap(readers_);
        }
        for (Reader &r : readers) {
            r.thread.join();
        }
        gateway_.stop();
    }

    // Goes to the newest connection that answered a login, and fails if there is none. The
    // encrypted flag is the negation of plain.
    bool send(uint32_t id, const std::vector<mgr::Field> &fields, bool plain, int *conn_number,
              std::string *error) {
        std::shared_ptr<Conn> conn = current();
        if (conn == nullptr) {
            *error = "no gateway connection";
            return false;
        }
        *conn_number = conn->number;
        return send_on(*conn, id, fields, !plain, error);
    }

    // The oldest message of this id not yet taken that has every field of
    // where (same tag, same bytes).
    std::optional<Got> expect(uint32_t id, const std::vector<mgr::Field> &where,
                              milliseconds timeout) {
        // An empty where matches every message with this id.
        auto matches = [&](const mgr::Message &m) {
            return m.id == id && std::all_of(where.begin(), where.end(), [&](const mgr::Field &w) {
                       const mgr::Field *f = m.find(w.tag);
                       return f != nullptr && f->raw == w.raw;
                   });
        };
        std::unique_lock<std::mutex> lock(mu_);
        // The inbox is kept in arrival order, so the first match is the oldest.
        auto take = [&]() -> std::optional<Got> {
            for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
                if (matches(it->message)) {
                    Got g = std::move(*it);
                    inbox_.erase(it);
                    return g;
                }
            }
            return std::nullopt;
        };
        // The loop takes a match, or waits for keep's notify or the deadline, and loops again
        // after a spurious wakeup. A stop request also ends the wait.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            auto got = take();
            if (got || localnet::g_stop ||
                cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return got ? got : take();  // the wake may have come with the deadline
            }
        }
    }

    // Discards every kept message and returns how many there were. Messages that arrive afterwards
    // are kept as usual.
    size_t forget() {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = inbox_.size();
        inbox_.clear();
        return n;
    }

    // Closes the current connection; waits (bounded) until its reader ended.
    bool drop(int *conn_number) {
        // The reader sees drop within one slice, closes the socket, then sets done and notifies
        // under mu_. The wait ends after 3 s even if done is still false, and true is returned
        // either way.
        std::shared_ptr<Conn> conn = current();
        if (conn == nullptr) {
            return false;
        }
        *conn_number = conn->number;
        conn->drop = true;
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(3), [&] { return conn->done.load(); });
        return true;
    }

  private:
    // Shared between its reader thread, current_ and the callers of send and drop. mu guards the
    // socket, while drop and done are atomics read without it.
    struct Conn {
        std::unique_ptr<mgr::GatewayConnection> c;
        int number = 0;
        std::mutex mu;
        std::atomic<bool> drop{false};
        std::atomic<bool> done{false};
    };

    std::shared_ptr<Conn> current() {
        std::lock_guard<std::mutex> lock(mu_);
        return current_;
    }

    // The socket lock is released before the "out" event is emitted. When a send fails, checking
    // open() tells a closed connection apart from a failed write.
    bool send_on(Conn &conn, uint32_t id, const std::vector<mgr::Field> &fields, bool encrypted,
                 std::string *error) {
        {
            std::lock_guard<std::mutex> lock(conn.mu);
            if (!conn.c->open() || !conn.c->send(id, fields, encrypted)) {
                *error = conn.c->open() ? "send failed" : "connection closed";
                return false;
            }
        }
        mgr::Message m;
        m.id = id;
        m.encrypted = encrypted;
        m.fields = fields;
        cJSON *e = event("gateway");
        cJSON_AddStringToObject(e, "dir", "out");
        cJSON_AddItemToObject(e, "message", mgr::message_json(m, conn.number));
        emit(e);
        return true;
    }

    // Accepting waits at most kSlice each time, so stopping_ is seen within one slice.
    void accept_loop() {
        while (!stopping_) {
            auto c = gateway_.accept_any(kSlice);
            if (c == nullptr) {
                continue;
            }
            auto conn = std::make_shared<Conn>();
            conn->c = std::move(c);
            std::vector<Reader> ended;
            {
                std::lock_guard<std::mutex> lock(mu_);
                // Readers of closed connections are joined as new ones come,
                // so a long run of reconnections keeps no threads behind.
                auto at = std::partition(readers_.begin(), readers_.end(),
                                         [](const Reader &r) { return !r.conn->done; });
                // Finished readers are moved out under the lock and joined after it is released,
                // because their serve still takes mu_ before it returns.
                std::move(at, readers_.end(), std::back_inserter(ended));
                readers_.erase(at, readers_.end());
                // Connections are numbered from 1, one more for each connection accepted.
                conn->number = ++connections_;
                readers_.push_back({conn, std::thread([this, conn] { serve(conn); })});
            }
            for (Reader &r : ended) {
                r.thread.join();
            }
        }
    }

    // The next message, waiting in slices so a drop or a stop is seen;
    // nullopt when none came in time, or when the connection ended.
    std::optional<mgr::Message> read_one(Conn &conn, milliseconds timeout, bool *bad_frame) {
        // The socket lock is held only while a message is read, so sends can proceed between
        // waits. *bad_frame is true when next() failed but the connection is still open; if it
        // closed, the result is simply nullopt.
        auto deadline = Clock::now() + timeout;
        *bad_frame = false;
        while (!stopping_ && !conn.drop && Clock::now() < deadline) {
            int fd = conn.c->fd();
            if (fd < 0) {
                return std::nullopt;
            }
            if (!localnet::net::wait_readable(fd, Clock::now() + kSlice)) {
                continue;
            }
            std::lock_guard<std::mutex> lock(conn.mu);
            auto m = conn.c->next(std::chrono::seconds(5));
            *bad_frame = !m && conn.c->open();
            return m;
        }
        return std::nullopt;
    }

    void show_received(const Conn &conn, const mgr::Message &m) {
        cJSON *e = event("gateway");
        cJSON_AddStringToObject(e, "dir", "in");
        cJSON_AddItemToObject(e, "message", mgr::message_json(m, conn.number));
        emit(e);
    }

    // Makes m one for expect(); with current, the connection becomes the one
    // sends go to, in the same step, so a driver that saw the login can send.
    void keep(const std::shared_ptr<Conn> &conn, const mgr::Message &m, bool current) {
        std::lock_guard<std::mutex> lock(mu_);
        if (current) {
            current_ = conn;
        }
        if (inbox_.size() >= kInboxLimit) {
            inbox_.pop_front();
        }
        inbox_.push_back({conn->number, m});
        cv_.notify_all();
    }

    // The first message must arrive within 10 s, be unencrypted and have id 1, or the connection
    // closes as "no_login". The login is answered with id 2, unencrypted, carrying login_result_.
    // The connection becomes current only if that answer was sent. After that, each message is
    // kept, and id 3 is answered with an encrypted id 4.
    void serve(const std::shared_ptr<Conn> &conn) {
        cJSON *e = event("gateway_connected");
        cJSON_AddNumberToObject(e, "conn", conn->number);
        emit(e);
        bool bad = false;
        auto login = read_one(*conn, std::chrono::seconds(10), &bad);
        const char *by = "node";
        if (!login || login->encrypted || login->id != 1) {
            by = "no_login";
        } else {
            show_received(*conn, *login);
            std::string error;
            bool answered =
                send_on(*conn, 2,
                        {mgr::bytes(1, kZephId), mgr::u64(2, kLoginKey), mgr::u8(3, 1),
                         mgr::u16(4, login_result_), mgr::bytes(5, kStorageKey), mgr::u32(6, 0)},
                        false, &error);
            keep(conn, *login, answered);
            while (!stopping_ && !conn->drop && conn->c->open()) {
                auto m = read_one(*conn, std::chrono::seconds(1), &bad);
                if (m) {
                    show_received(*conn, *m);
                    keep(conn, *m, false);
                    if (m->id == 3) {
                        send_on(*conn, 4, {mgr::bytes(1, kZephId)}, true, &error);
                    }
                } else if (bad) {
                    cJSON *b = event("gateway_bad_frame");
                    cJSON_AddNumberToObject(b, "conn", conn->number);
                    emit(b);
                }
            }
        }
        // drop takes precedence over stop, and "stop" applies only if the socket was still open.
        // Otherwise the reason stays "node", or "no_login" when the login check failed.
        if (conn->drop) {
            by = "drop";
        } else if (stopping_ && conn->c->open()) {
            by = "stop";
        }
        {
            std::lock_guard<std::mutex> lock(conn->mu);
            conn->c->close();
        }
        e = event("gateway_closed");
        cJSON_AddNumberToObject(e, "conn", conn->number);
        cJSON_AddStringToObject(e, "by", by);
        emit(e);
        std::lock_guard<std::mutex> lock(mu_);
        // current_ is cleared only if it is still this connection, since a newer connection may
        // already have replaced it.
        if (current_ == conn) {
            current_.reset();
        }
        // done is set under mu_, and cv_ is notified, so that the predicate in drop sees it.
        conn->done = true;
        cv_.notify_all();
    }

    uint16_t login_result_;
    mgr::Gateway gateway_;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    struct Reader {
        std::shared_ptr<Conn> conn;
        std::thread thread;
    };
    std::vector<Reader> readers_;
    std::shared_ptr<Conn> current_;
    std::deque<Got> inbox_;
    int connections_ = 0;
};

}  // namespace localnet::all
