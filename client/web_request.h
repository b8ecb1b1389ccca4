// The client's minimal blocking HTTP/1.1 client on Winsock, and the readers
// of the web-monitor answers (white list, balance). Runs on the network
// thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client_state.h"

namespace client::web {

inline constexpr size_t kMaxReply = 64 * 1024;

struct HttpResponse {
    std::string all;          // the whole reply as received
    size_t body_offset = 0;   // into all
    int32_t body_length = 0;  // after de-chunking, when chunked
    std::string status_text;  // the three digits
    int32_t status = 0;
    std::string reason;  // without blanks
    std::string header;  // everything before the first blank line
    std::string body;    // the body proper (de-chunked)
};

// Splits a complete reply; null without "HTTP/1.x ddd", without the blank
// line, or with a chunked body that does not decode.
std::unique_ptr<HttpResponse> split_reply(std::string raw);

// The body of a chunked transfer: 1 when the closing chunk was seen, 0 when
// the text ends first (past_end: inside a chunk), -1 when malformed.
int dechunk(std::string_view body, std::string *out, bool *past_end = nullptr);

// Connect, send and receive time-out of every exchange (30 s; tests shorten
// it).
void set_time_limit_ms(int ms);
int time_limit_ms();

// One request and its whole reply (to close or Content-Length); null on any
// failure. cache is a 16-byte dotted address kept between calls, emptied
// after a failed exchange; may be null.
std::unique_ptr<HttpResponse> blocking_http_request(const char *host, const char *path, char *cache,
                                                    uint16_t port, const char *method,
                                                    const char *body, int32_t body_length);

// The white-list answer of a reply: 0 (allowed, also for no usable reply),
// 99 (not white-listed) or 100 (another product).
int32_t white_list_answer(const HttpResponse *response);

// Reads a balance reply text into record: 0, 1009 (no usable
// ORVAN_COMPLETE_SECS) or -1 (not a JSON object). rewritten, when given,
// gets the text handed to the JSON parser.
int32_t parse_balance(std::string_view reply, BalanceRecord *record,
                      std::string *rewritten = nullptr);

// The request sites: each keeps its own address cache.
int32_t query_white(uint64_t user_id);
// The balance query of the last login's user and the node id (12 bytes); the
// reply buffer keeps the last usable reply.
int32_t query_balance(uint64_t user_id, const uint8_t *node_id, BalanceRecord *record);
void post_report(const char *body);

// Ports of the web services: 80 (tests point them elsewhere).
void set_service_port(uint16_t port);
uint16_t service_port();
// Forgets the address caches and the balance reply.
void reset_web_state();

}  // namespace client::web
