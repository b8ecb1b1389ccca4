#include "localnet/lib/mgr_naming.h"

#include <algorithm>

namespace localnet::mgr {

namespace {
constexpr int kBindAttempts = 20;
constexpr auto kTcpRequestWait = std::chrono::seconds(5);
constexpr uint32_t kGetGateway = 27;
constexpr uint32_t kGetGatewayResp = 28;
}  // namespace

NamingServer::NamingServer(NamingAnswer answer, NamingFaults faults)
    : answer_(std::move(answer)), faults_(faults) {}

NamingServer::~NamingServer() {
    stop();
}

bool NamingServer::start(std::string *error) {
    // UDP takes an ephemeral port first. If TCP cannot take the same number, that UDP socket is
    // dropped at the end of the iteration and a new number is tried, up to kBindAttempts times.
    for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
        net::Fd udp = net::bind_loopback(net::kDatagram, 0, error);
        if (!udp) {
            return false;
        }
        uint16_t port = net::local_port(udp.get());
        net::Fd tcp = net::bind_loopback(net::kStream, port, error);
        if (!tcp) {
            continue;  // the number is taken for TCP: try another
        }
        if (!wake_.open(error)) {
            return false;
        }
        udp_ = std::move(udp);
        tcp_ = std::move(tcp);
        port_ = port;
        stopping_ = false;
        // The thread starts last, after every member it reads has been set.
        thread_ = std::thread([this] { run(); });
        return true;
    }
    return false;
}

void NamingServer::stop() {
    if (!thread_.joinable()) {
        return;
    }
    // The wake signal interrupts poll at once. The sockets are reset only after join, so the
    // thread never polls a closed socket, and a fresh Signal lets a later start open it again.
    stopping_ = true;
    wake_.raise();
    thread_.join();
    udp_.reset();
    tcp_.reset();
    held_.clear();
    wake_ = net::Signal();
}

void NamingServer::on_request(std::function<void(const NamingRequest &)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_request_ = std::move(fn);
}

void NamingServer::run() {
    while (!stopping_) {
        net::PollEntry fds[3] = {{udp_.get(), net::kReadable, 0},
                                 {tcp_.get(), net::kReadable, 0},
                                 {wake_.fd(), net::kReadable, 0}};
        // The one-second timeout makes the loop recheck stopping_ even if no wake arrives; a wake
        // by itself just ends the poll.
        if (net::poll_sockets(fds, 3, 1000) <= 0) {
            continue;
        }
        if (fds[0].revents & net::kReadable) {
            serve_udp();
        }
        if (fds[1].revents & net::kReadable) {
            serve_tcp();
        }
    }
}

void NamingServer::set_answer(NamingAnswer answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answer_ = std::move(answer);
}

Bytes NamingServer::answer_frame() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Field> fields = {str(1, answer_.host), u16(2, answer_.port)};
    if (answer_.zeph_id) {
        fields.push_back(bytes(3, *answer_.zeph_id));
    }
    return frame_plain(kGetGatewayResp, fields);
}

void NamingServer::serve_udp() {
    uint8_t buf[2048];
    net::Addr from;
    long n = net::recv_from_now(udp_.get(), buf, sizeof buf, &from);
    if (n <= 0) {
        return;
    }
    auto m = decode_frame(Bytes(buf, buf + n), 0);
    if (!m || m->encrypted || m->id != kGetGateway) {
        return;  // garbage is ignored
    }
    // Recorded before the fault checks, so dropped requests still count. udp_count includes this
    // request: with udp_drop_first 2, requests 1 and 2 go unanswered and request 3 is answered,
    // preceded by the garbage datagram when udp_garbage_first is set.
    record(false, std::move(*m));
    if (faults_.udp_silent || udp_count() <= faults_.udp_drop_first ||
        udp_answered_ >= faults_.udp_answer_limit) {
        return;
    }
    // udp_answered_ is read and written only from serve_udp on the server thread, so it is kept
    // outside mu_.
    udp_answered_++;
    if (faults_.udp_garbage_first && udp_count() == faults_.udp_drop_first + 1) {
        static const uint8_t garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};
        net::send_to(udp_.get(), garbage, sizeof garbage, from);
    }
    Bytes reply = answer_frame();
    net::send_to(udp_.get(), reply.data(), reply.size(), from);
}

void NamingServer::serve_tcp() {
    net::Fd conn = net::accept_connection(tcp_.get());
    if (!conn) {
        return;
    }
    // Reading the request blocks this thread, and so the UDP side too, for up to five seconds.
    auto frame = net::read_frame(conn.get(), net::Clock::now() + kTcpRequestWait);
    if (!frame) {
        return;
    }
    auto m = decode_frame(*frame, 0);
    if (!m || m->encrypted || m->id != kGetGateway) {
        return;
    }
    record(true, std::move(*m));
    Bytes reply = answer_frame();
    switch (faults_.tcp) {
        // With close, conn's destructor closes the connection without a reply; with silent, the
        // connection is moved into held_ and stays open until stop.
        case NamingFaults::Tcp::close:
            return;
        case NamingFaults::Tcp::silent:
            held_.push_back(std::move(conn));
            return;
        case NamingFaults::Tcp::long_body: {
            // The real body is copied to the front of 2000 zero bytes, so the header announces
            // 2000 bytes and the rest is zero padding.
            Bytes body(2000, 0);
            std::copy(reply.begin() + HEADER_SIZE, reply.end(), body.begin());
            reply = frame_of_body(body, 0);
            break;
        }
        case NamingFaults::Tcp::answer:
            break;
    }
    net::write_all(conn.get(), reply.data(), reply.size());
}

void NamingServer::record(bool tcp, Message m) {
    // The callback is copied under the lock and called outside it, so it may call requests() or
    // the counters without deadlocking on mu_.
    std::function<void(const NamingRequest &)> fn;
    NamingRequest req{tcp, std::move(m)};
    {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
        udp_count_ += tcp ? 0 : 1;
        fn = on_request_;
    }
    cv_.notify_all();
    if (fn) {
        fn(req);
    }
}

std::vector<NamingRequest> NamingServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t NamingServer::udp_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return udp_count_;
}

size_t NamingServer::tcp_count() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size() - udp_count_;
}

bool NamingServer::wait_requests(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

}  // namespace localnet::mgr
