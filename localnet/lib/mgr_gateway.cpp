/*
 * Plays the manager gateway on a loopback port picked at start(). accept() waits for a connection
 * and spends the rest of its deadline on the first message, which must be a plain login. next()
 * decodes frames with the connection's key and keeps the first one as the login. expect() loops
 * over next(), and send() takes the key from a login_resp it sends.
 */
#include "localnet/lib/mgr_gateway.h"

namespace localnet::mgr {

namespace {
constexpr uint32_t kLogin = 1;
constexpr uint32_t kLoginResp = 2;

bool unsolicited_id(uint32_t id) {
    return id == 3 || id == 26 || id == 29 || id == 36;
}
}  // namespace

bool Gateway::start(std::string *error) {
    listen_ = net::bind_loopback(net::kStream, 0, error);
    if (!listen_) {
        return false;
    }
    port_ = net::local_port(listen_.get());
    return true;
}

std::unique_ptr<GatewayConnection> Gateway::accept_any(std::chrono::milliseconds timeout) {
    if (!listen_ || !net::wait_readable(listen_.get(), net::Clock::now() + timeout)) {
        return nullptr;
    }
    net::Fd fd = net::accept_connection(listen_.get());
    if (!fd) {
        return nullptr;
    }
    return std::make_unique<GatewayConnection>(std::move(fd));
}

std::unique_ptr<GatewayConnection> Gateway::accept(std::chrono::milliseconds timeout) {
    auto deadline = net::Clock::now() + timeout;
    auto conn = accept_any(timeout);
    if (!conn) {
        return nullptr;
    }
    auto first = conn->next(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now()));
    // A missing, undecodable, encrypted or non-login first message gives nullptr, and conn is
    // destroyed with the connection.
    if (!first || first->encrypted || first->id != kLogin) {
        return nullptr;
    }
    return conn;
}

std::optional<Message> GatewayConnection::next(std::chrono::milliseconds timeout) {
    if (!fd_) {
        return std::nullopt;
    }
    auto deadline = net::Clock::now() + timeout;
    if (!net::wait_readable(fd_.get(), deadline)) {
        return std::nullopt;  // quiet: the connection stays
    }
    auto frame = net::read_frame(fd_.get(), deadline);
    if (!frame) {
        // A failed frame read closes the connection, so open() turns false; a frame that fails to
        // decode returns nullopt but keeps it open.
        fd_.reset();  // closed, oversize or cut short
        return std::nullopt;
    }
    auto m = decode_frame(*frame, key_);
    if (m && !has_login_) {
        login_ = *m;
        has_login_ = true;
    }
    return m;
}

std::optional<Message> GatewayConnection::expect(uint32_t id, std::chrono::milliseconds timeout) {
    auto deadline = net::Clock::now() + timeout;
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - net::Clock::now());
        // One deadline covers every pass, so skipped messages use up the same time.
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto m = next(left);
        if (!m) {
            return std::nullopt;
        }
        if (m->id == id) {
            return m;
        }
        if (!unsolicited_id(m->id)) {
            return std::nullopt;
        }
        unsolicited_.push_back(*m);
    }
}

bool GatewayConnection::send(uint32_t id, const std::vector<Field> &fields, bool encrypted) {
    if (encrypted && key_ == 0) {
        return false;
    }
    Bytes frame = encrypted ? frame_encrypted(id, fields, key_) : frame_plain(id, fields);
    if (!send_raw(frame)) {
        return false;
    }
    // The key changes only after the login_resp is written, so that frame goes out under the old
    // key; a field 2 that is not 8 bytes leaves the key as it was.
    if (id == kLoginResp) {
        for (const Field &f : fields) {
            if (f.tag == 2 && f.raw.size() == 8) {
                key_ = *as_uint(f);
            }
        }
    }
    return true;
}

bool GatewayConnection::send_raw(const Bytes &frame) {
    return fd_ && net::write_all(fd_.get(), frame.data(), frame.size());
}

}  // namespace localnet::mgr
