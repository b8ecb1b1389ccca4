#include "raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kq::testing {

// Held through a shared_ptr; the threads capture it by reference, which holds only because the
// destructor joins them all before state_ goes.
struct RawServer::State {
    int listener = -1;
    uint16_t port = 0;
    std::atomic<bool> stop{false};
    // Guards routes, requests, connections and workers, which the test thread and the server
    // threads share.
    mutable std::mutex mu;
    // Keyed by the exact request target; the front answer of each list is the next one sent.
    std::map<std::string, std::vector<RawAnswer>> routes;
    std::vector<RawRequest> requests;
    int connections = 0;
    std::thread acceptor;
    std::vector<std::thread> workers;

    // Appends up to 4096 bytes, or returns false when stop is raised or recv reports end of stream
    // or an error.
    bool read_more(int fd, std::string *in) {
        char block[4096];
        if (!wait_readable(fd)) {
            return false;
        }
        ssize_t got = ::recv(fd, block, sizeof block, 0);
        if (got <= 0) {
            return false;
        }
        in->append(block, static_cast<size_t>(got));
        return true;
    }

    // Loops over the requests of one connection; bytes read past the current request stay in in,
    // so pipelined requests carry over.
    void serve(int fd) {
        std::string in;
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            while (end == std::string::npos) {
                if (!read_more(fd, &in)) {
                    ::close(fd);
                    return;
                }
                end = in.find("\r\n\r\n");
            }
            RawRequest request;
            // The head keeps the last header's CRLF but not the blank line; with end at 30, head
            // is 32 bytes and 34 bytes are erased.
            request.head = in.substr(0, end + 2);
            in.erase(0, end + 4);
            size_t length = 0;
            // Only these two spellings are found; each needs a CRLF before it, which the request
            // line supplies. Both names are 18 characters long, so at + 18 lands on the digits. If
            // both appear, the lowercase one wins.
            for (const char *name : {"\r\nContent-Length: ", "\r\ncontent-length: "}) {
                size_t at = request.head.find(name);
                if (at != std::string::npos) {
                    length = std::stoul(request.head.substr(at + 18));
                }
            }
            // Without a length header the body is empty; bytes beyond the length stay for the next
            // request.
            while (in.size() < length) {
                if (!read_more(fd, &in)) {
                    ::close(fd);
                    return;
                }
            }
            request.body = in.substr(0, length);
            in.erase(0, length);
            // The target is the text between the first two spaces, so "GET /f HTTP/1.1" gives
            // "/f".
            size_t first = request.head.find(' ');
            size_t second = request.head.find(' ', first + 1);
            request.target = request.head.substr(first + 1, second - first - 1);
            RawAnswer answer;
            {
                std::lock_guard lk(mu);
                // Recorded before the lookup, so requests to unrouted targets also show in
                // requests().
                requests.push_back(request);
                auto it = routes.find(request.target);
                if (it == routes.end()) {
                    answer = RawAnswer{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
                } else {
                    answer = it->second.front();
                    // The last answer is never erased, so it repeats for every later request.
                    if (it->second.size() > 1) {
                        it->second.erase(it->second.begin());
                    }
                }
            }
            ::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL);
            // Closing the write half lets the client see the end of the answer; the drain waits
            // for the peer to close or for stop before the socket is closed.
            if (!answer.keep_open) {
                ::shutdown(fd, SHUT_WR);
                std::string rest;
                while (read_more(fd, &rest)) {
                }
                ::close(fd);
                return;
            }
        }
    }

    bool wait_readable(int fd) {
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            // The 20 ms timeout bounds how long stop goes unnoticed; any ready event, including a
            // hangup, counts as readable, and poll errors just retry.
            int r = ::poll(&p, 1, 20);
            if (r > 0) {
                return true;
            }
        }
        return false;
    }
};

RawServer::RawServer() : state_(std::make_shared<State>()) {
    State &s = *state_;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so bind takes an ephemeral port, which getsockname then reads back.
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s.listener, reinterpret_cast<sockaddr *>(&at), sizeof at);
    ::listen(s.listener, 16);
    socklen_t size = sizeof at;
    ::getsockname(s.listener, reinterpret_cast<sockaddr *>(&at), &size);
    s.port = ntohs(at.sin_port);
    s.acceptor = std::thread([&s] {
        while (s.wait_readable(s.listener)) {
            int fd = ::accept4(s.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            std::lock_guard lk(s.mu);
            ++s.connections;
            s.workers.emplace_back([&s, fd] { s.serve(fd); });
        }
    });
}

RawServer::~RawServer() {
    // Stop first, then join the acceptor so no new worker is added while the workers are joined.
    state_->stop = true;
    state_->acceptor.join();
    for (auto &worker : state_->workers) {
        worker.join();
    }
    ::close(state_->listener);
}

uint16_t RawServer::port() const {
    return state_->port;
}

std::string RawServer::url(const std::string &target) const {
    return "http://127.0.0.1:" + std::to_string(state_->port) + target;
}

void RawServer::route(const std::string &target, RawAnswer answer) {
    // A one-answer sequence, so that answer repeats.
    route_sequence(target, {std::move(answer)});
}

void RawServer::route_sequence(const std::string &target, std::vector<RawAnswer> answers) {
    std::lock_guard lk(state_->mu);
    // Replaces any earlier list for the target, even one partly used.
    state_->routes[target] = std::move(answers);
}

std::vector<RawRequest> RawServer::requests() const {
    std::lock_guard lk(state_->mu);
    return state_->requests;
}

int RawServer::connection_count() const {
    std::lock_guard lk(state_->mu);
    return state_->connections;
}

}  // namespace kq::testing
