// Short forms of the test HTTP server's scripted answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "http_server.h"

namespace kq::testing {

// Sets only the given fields; the rest keep HttpReply's defaults, and the meaning of a zero delay
// or piece size is up to HttpServer.
inline compat::testing::HttpReply body_reply(std::string body, int head_delay_ms = 0,
                                             size_t piece_size = 0, int piece_delay_ms = 0) {
    compat::testing::HttpReply reply;
    reply.body = std::move(body);
    reply.head_delay_ms = head_delay_ms;
    reply.piece_size = piece_size;
    reply.piece_delay_ms = piece_delay_ms;
    return reply;
}

// Only silent is set, so the server's handling of that flag decides what the client sees.
inline compat::testing::HttpReply silent_reply() {
    compat::testing::HttpReply reply;
    reply.silent = true;
    return reply;
}

// Leaves body empty and asks the server to generate size bytes, sent in pieces of piece_size.
inline compat::testing::HttpReply generated_reply(uint64_t size, size_t piece_size) {
    compat::testing::HttpReply reply;
    reply.generated_size = size;
    reply.piece_size = piece_size;
    return reply;
}

}  // namespace kq::testing
