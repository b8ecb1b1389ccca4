/*
 * Runs a loopback key server for tests. start binds a port and launches an accept loop, and each
 * connection is served on its own thread. serve reads one request, made of a 16-byte header
 * carrying the total size followed by the rest, and parses it. It records every request attempt,
 * good or bad, under mu_ so that requests() can return copies. If the request is valid, serve
 * answers with keys generated from the seed, gcid and file size. The current Fault can alter those
 * keys, refuse to answer, hold the connection silent, or send the answer one byte at a time.
 */
#include "localnet/lib/key_server.h"

#include <chrono>
#include <cstring>

namespace localnet::keys {

// Unknown names give nullopt, so a caller can reject them.
std::optional<Fault> fault_named(const std::string &n) {
    static const std::pair<const char *, Fault> names[] = {{"none", Fault::none},
                                                           {"total_10", Fault::total_10},
                                                           {"total_huge", Fault::total_huge},
                                                           {"key_len_0", Fault::key_len_0},
                                                           {"key_len_33", Fault::key_len_33},
                                                           {"count_beyond", Fault::count_beyond},
                                                           {"gap", Fault::gap},
                                                           {"overlap", Fault::overlap},
                                                           {"duplicate", Fault::duplicate},
                                                           {"no_keys", Fault::no_keys},
                                                           {"close", Fault::close},
                                                           {"silence", Fault::silence},
                                                           {"byte_writes", Fault::byte_writes}};
    for (const auto &p : names) {
        if (n == p.first) {
            return p.second;
        }
    }
    return std::nullopt;
}

bool KeyServer::start(uint16_t port, std::string *error) {
    listen_ = net::bind_loopback(net::kStream, port, error);
    if (!listen_) {
        return false;
    }
    port_ = net::local_port(listen_.get());
    thread_ = std::thread([this] { loop(); });
    return true;
}

void KeyServer::stop() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    // conns_ is touched only by the loop thread, which is already joined here, so the list can be
    // walked without the lock.
    for (std::thread &t : conns_) {
        t.join();
    }
    conns_.clear();
    listen_.reset();
}

std::vector<Recorded> KeyServer::requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
}

void KeyServer::loop() {
    while (!stop_) {
        if (!net::wait_readable(listen_.get(),
                                net::Clock::now() + std::chrono::milliseconds(100))) {
            continue;
        }
        // The accepted socket is released as a raw fd so that the serving thread can take it over.
        // A failed accept is ignored.
        int fd = net::accept_connection(listen_.get()).release();
        if (fd >= 0) {
            conns_.emplace_back([this, fd] { serve(fd); });
        }
    }
}

Bytes KeyServer::answer_for(const Request &q) const {
    // Faults are applied to a freshly generated set, and count tracks the number of keys announced
    // in the body.
    std::vector<Key> keys = generate(seed_, q.gcid, q.file_size);
    uint32_t count = (uint32_t)keys.size();
    switch (fault_.load()) {
        case Fault::total_10:
            // The two total faults return at once with the unaltered keys, passing seal a fixed 10
            // or 0xFFFFFFFF as its extra argument.
            return seal(q.seq, answer_body(q.gcid, keys, count), 10u);
        case Fault::total_huge:
            return seal(q.seq, answer_body(q.gcid, keys, count), 0xFFFFFFFFu);
        case Fault::key_len_0:
            keys[0].key.clear();
            break;
        case Fault::key_len_33:
            keys[0].key.assign(33, 0x33);
            break;
        case Fault::count_beyond:
            // The body then announces five more keys than it holds.
            count += 5;
            break;
        case Fault::gap:
            // The middle key is dropped only when there are more than two keys. With five keys,
            // index 2 goes and count drops to 4.
            if (keys.size() > 2) {
                keys.erase(keys.begin() + (long)keys.size() / 2);
                count--;
            }
            break;
        case Fault::overlap:
            // Every key except the last is lengthened by 1000, so it runs into the next one.
            for (size_t i = 0; i + 1 < keys.size(); i++) {
                keys[i].length += 1000;
            }
            break;
        case Fault::duplicate: {
            // Adds a second key at the first key's position, with a different 5-byte key.
            Key d = keys[0];
            d.key.assign(5, 0xDD);
            keys.push_back(d);
            count++;
            break;
        }
        case Fault::no_keys:
            keys.clear();
            count = 0;
            break;
        default:
            break;
    }
    return seal(q.seq, answer_body(q.gcid, keys, count));
}

void KeyServer::serve(int raw) {
    net::Fd fd(raw);
    auto deadline = net::Clock::now() + std::chrono::seconds(30);
    Recorded rec;
    uint8_t header[16];
    Bytes m;
    if (net::read_exact(fd.get(), header, sizeof header, deadline)) {
        uint32_t total = 0;
        memcpy(&total, header + 4, 4);  // little-endian host
        // total covers the header itself, so anything below 16 cannot be a request. Values above
        // kMaxTotal are refused before the buffer grows.
        if (total < 16 || total > kMaxTotal) {
            rec.error = "bad total";
        } else {
            m.assign(header, header + 16);
            m.resize(total);
            if (!net::read_exact(fd.get(), m.data() + 16, total - 16, deadline)) {
                rec.error = "short request";
            }
        }
    } else {
        rec.error = "no header";
    }
    // Records how many bytes were taken: 0 when the header was missing or bad, otherwise the full
    // total.
    rec.bytes = m.size();
    std::optional<Request> q;
    if (rec.error.empty()) {
        q = parse_request(m, &rec.error);
    }
    rec.ok = q.has_value();
    if (q) {
        rec.request = *q;
    }
    {
        // The attempt is recorded before any answer and even when it failed, so tests can count
        // rejected requests as well.
        std::lock_guard<std::mutex> g(mu_);
        requests_.push_back(rec);
    }
    // A bad request gets no answer.
    if (!q) {
        return;
    }
    Fault f = fault_.load();
    if (f == Fault::close) {
        return;
    }
    if (f == Fault::silence) {
        // Keeps the connection open without answering, draining input, until the server stops or
        // the client closes.
        while (!stop_) {
            if (net::wait_readable(fd.get(), net::Clock::now() + std::chrono::milliseconds(100))) {
                char b[64];
                if (net::recv_some(fd.get(), b, sizeof b) <= 0) {
                    return;  // the client went
                }
            }
        }
        return;
    }
    Bytes answer = answer_for(*q);
    if (f == Fault::byte_writes) {
        // One write per byte, so the client has to put the answer together from many small reads.
        for (uint8_t b : answer) {
            if (!net::write_all(fd.get(), &b, 1)) {
                return;
            }
        }
    } else {
        net::write_all(fd.get(), answer.data(), answer.size());
    }
    // Let the client read before the close.
    net::wait_readable(fd.get(), net::Clock::now() + std::chrono::seconds(5));
}

}  // namespace localnet::keys
