/*
 * Runs one blocking HTTP/1.1 request at a time over Winsock and reads the web-monitor replies.
 * query_white, query_balance and post_report build a path and call blocking_http_request. That
 * call formats the request head, resolves the host or reuses the site's 16-byte address cache,
 * then hands off to exchange. exchange connects with the shared time limit, sends, and reads until
 * the peer closes, the cap is passed or reply_complete sees a whole reply; split_reply then cuts
 * out the status, header and body. The atomics may be set from any thread, but the caches and the
 * stored balance reply belong to the network thread.
 */
#include "web_request.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <cJSON.h>

#include "kqwin32/text.h"
#include "kqwin32/winsock.h"
#include "zeph_hosts.h"

namespace client::web {

namespace {

// open_connected reads this at each connection and uses it as both the send and the receive
// time-out.
std::atomic<int> g_time_limit_ms{30000};
std::atomic<uint16_t> g_service_port{80};

// Address caches of the request sites and the last usable balance reply;
// network thread only (tests reset them between cases).
char g_white_cache[16];
// Holds the address of the balance site, separate from g_white_cache, so a failure at one site
// leaves the other's address in place.
char g_balance_cache[16];
// The last balance reply from a 200 answer, with escaped quotes removed and NUL-terminated within
// 1024 bytes; query_balance parses it even when the newest request failed.
char g_balance_reply[1024];

// The value of a Content-Length header in head, or -1.
int64_t content_length(std::string_view head) {
    size_t at = 0;
    // Only lines that follow a CRLF are checked, so the status line is never taken for a header.
    while ((at = head.find("\r\n", at)) != std::string_view::npos) {
        at += 2;
        std::string_view line = head.substr(at, head.find("\r\n", at) - at);
        // The name matches without regard to case, and the header needs at least one character
        // after the colon.
        if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
            int64_t value = 0;
            size_t i = 15;
            while (i < line.size() && line[i] == ' ') {
                ++i;
            }
            // "Content-Length:" followed only by blanks counts as no length.
            if (i == line.size()) {
                return -1;
            }
            // Reading stops at the first non-digit, so "Content-Length: 12x" gives 12.
            for (; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
                value = value * 10 + (line[i] - '0');
                // Once the value passes kMaxReply (65536), the function returns 65537, so no digit
                // count can overflow and the reply is still treated as too large.
                if (value > static_cast<int64_t>(kMaxReply)) {
                    return static_cast<int64_t>(kMaxReply) + 1;
                }
            }
            return value;
        }
    }
    return -1;
}

bool is_chunked(std::string_view head) {
    return head.find("Transfer-Encoding: chunked") != std::string_view::npos;
}

// True once raw holds a whole reply by its own framing.
bool reply_complete(const std::string &raw) {
    // Without the blank line the head itself is not complete yet.
    size_t blank = raw.find("\r\n\r\n");
    if (blank == std::string::npos) {
        return false;
    }
    std::string_view head(raw.data(), blank);
    std::string_view body(raw.data() + blank + 4, raw.size() - blank - 4);
    // A chunked reply is whole only when the zero-size closing chunk has arrived; the body is
    // decoded again into a scratch string on every call.
    if (is_chunked(head)) {
        std::string out;
        return dechunk(body, &out) == 1;
    }
    int64_t length = content_length(head);
    // With no usable length this never returns true, so exchange keeps reading until the peer
    // closes; length 10 with 12 body bytes counts as whole.
    return length >= 0 && body.size() >= static_cast<uint64_t>(length);
}

SOCKET open_connected(const char *address, uint16_t port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        return s;
    }
    // Blocking mode is set because the SO_SNDTIMEO and SO_RCVTIMEO time-outs below act on blocking
    // calls.
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    DWORD limit = static_cast<DWORD>(g_time_limit_ms.load());
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&limit), sizeof limit);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&limit), sizeof limit);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // address is dotted IPv4 text, taken either from a cache or from inet_ntoa.
    to.sin_addr.s_addr = inet_addr(address);
    if (connect(s, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

bool send_all(SOCKET s, const char *data, size_t size) {
    size_t sent = 0;
    // Each send moves at least one byte or fails, so this ends.
    while (sent < size) {
        int n = send(s, data + sent, static_cast<int>(size - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<size_t>(n);
    }
    return true;
}

std::unique_ptr<HttpResponse> exchange(const char *address, const std::string &head, uint16_t port,
                                       const char *body, int32_t body_length) {
    SOCKET s = open_connected(address, port);
    if (s == INVALID_SOCKET) {
        std::printf("Could not connect\n");
        return nullptr;
    }
    if (!send_all(s, head.data(), head.size())) {
        std::printf("Can't send headers\n");
        closesocket(s);
        return nullptr;
    }
    if (body_length > 0 && !send_all(s, body, static_cast<size_t>(body_length))) {
        closesocket(s);
        return nullptr;
    }
    std::string raw;
    char piece[511];
    bool failed = false;
    // Bounded by the reply cap: every pass adds at least one byte or ends.
    for (;;) {
        int n = recv(s, piece, sizeof piece, 0);
        // An error after some data has arrived, such as a receive time-out, still fails the whole
        // exchange; the message is printed only when nothing came.
        if (n < 0) {
            if (raw.empty()) {
                std::printf("Unabel to recieve\n");
            }
            failed = true;
            break;
        }
        if (n == 0) {
            break;
        }
        raw.append(piece, static_cast<size_t>(n));
        // The cap is checked after appending, so raw may hold up to 510 bytes past kMaxReply
        // before the exchange fails.
        if (raw.size() > kMaxReply) {
            failed = true;
            break;
        }
        // When the reply has no framing that reply_complete can judge, the loop ends only on
        // close, error or cap.
        if (reply_complete(raw)) {
            break;
        }
    }
    closesocket(s);
    // A connection closed before any byte gives null, not an empty response.
    if (failed || raw.empty()) {
        return nullptr;
    }
    return split_reply(std::move(raw));
}

// Leading blanks, then a signed decimal number; false without digits.
bool parse_number_after(std::string_view text, size_t from, long long *out) {
    size_t i = from;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) {
        return false;
    }
    long long value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Once value reaches 10^12, further digits are read but skipped, so a long number keeps
        // its first 13 digits and cannot overflow.
        if (value < 1000000000000LL) {
            value = value * 10 + (text[i] - '0');
        }
    }
    *out = negative ? -value : value;
    return true;
}

// The number after "key" and the next ':'; false when missing.
bool keyed_number(std::string_view body, const char *quoted_key, long long *out) {
    // The search is plain text, not JSON-aware: it takes the first occurrence of the quoted key
    // and the next colon after it.
    size_t at = body.find(quoted_key);
    if (at == std::string_view::npos) {
        return false;
    }
    size_t colon = body.find(':', at + std::strlen(quoted_key));
    if (colon == std::string_view::npos) {
        return false;
    }
    return parse_number_after(body, colon + 1, out);
}

double json_number(const cJSON *object, const char *key) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    // A missing key or a non-number reads as 0.
    return cJSON_IsNumber(item) ? item->valuedouble : 0.0;
}

int32_t json_int(const cJSON *object, const char *key) {
    double v = json_number(object, key);
    // The negated test also rejects NaN; values outside int32 give 0, and the cast truncates, so
    // 3.9 becomes 3.
    if (!(v >= -2147483648.0 && v <= 2147483647.0)) {
        return 0;
    }
    return static_cast<int32_t>(v);
}

void json_text(const cJSON *object, const char *key, char *out, size_t cap) {
    const cJSON *item = cJSON_GetObjectItemCaseSensitive(object, key);
    const char *text = cJSON_IsString(item) ? item->valuestring : "";
    // The text is cut to cap - 1 bytes and NUL-terminated; a missing or non-string value gives "".
    std::snprintf(out, cap, "%s", text);
}

}  // namespace

int dechunk(std::string_view body, std::string *out, bool *past_end) {
    out->clear();
    if (past_end != nullptr) {
        *past_end = false;
    }
    size_t at = 0;
    // Each pass consumes a size line and its chunk, so at most one pass per
    // body byte.
    while (at < body.size()) {
        size_t line_end = body.find("\r\n", at);
        if (line_end == std::string_view::npos) {
            return line_end - at > 80 ? -1 : 0;
        }
        std::string_view line = body.substr(at, line_end - at);
        // An optional "0x" prefix on the size line is accepted.
        if (line.size() >= 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) {
            line.remove_prefix(2);
        }
        size_t size = 0;
        size_t digits = 0;
        for (char c : line) {
            int v = compat::hex_digit_value(c);
            if (v < 0) {
                break;  // a chunk extension or trailing blanks
            }
            // More than eight hex digits is rejected, which keeps size within 32 bits before the
            // kMaxReply check.
            if (++digits > 8) {
                return -1;
            }
            size = size * 16 + static_cast<size_t>(v);
        }
        if (digits == 0 || size > kMaxReply) {
            return -1;
        }
        size_t data = line_end + 2;
        // A zero size ends the body; any trailer lines after it are not read. For example,
        // "5\r\nhello\r\n0\r\n\r\n" gives "hello" and 1.
        if (size == 0) {
            return 1;
        }
        // The chunk runs past the received text, so more data is needed; past_end tells
        // split_reply that the text stopped inside a chunk.
        if (size > body.size() - data) {
            if (past_end != nullptr) {
                *past_end = true;
            }
            return 0;
        }
        out->append(body.substr(data, size));
        at = data + size;
        // The chunk data is present but its closing CRLF is not yet, so the result is still
        // incomplete rather than malformed.
        if (at + 2 > body.size()) {
            return 0;
        }
        if (body.substr(at, 2) != "\r\n") {
            return -1;
        }
        at += 2;
    }
    return 0;
}

std::unique_ptr<HttpResponse> split_reply(std::string raw) {
    auto response = std::make_unique<HttpResponse>();
    size_t line_end = raw.find("\r\n");
    // The status line must be at least "HTTP/1.x ddd", which is 12 characters.
    if (line_end == std::string::npos || line_end < 12 || raw.compare(0, 7, "HTTP/1.") != 0 ||
        (raw[7] != '0' && raw[7] != '1') || raw[8] != ' ') {
        return nullptr;
    }
    for (size_t i = 9; i < 12; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(raw[i]))) {
            return nullptr;
        }
    }
    size_t blank = raw.find("\r\n\r\n");
    if (blank == std::string::npos) {
        return nullptr;
    }
    response->status_text = raw.substr(9, 3);
    response->status = std::atoi(response->status_text.c_str());
    // The reason is the rest of the status line without blanks: " Not Found" becomes "NotFound".
    for (size_t i = 12; i < line_end; ++i) {
        if (raw[i] != ' ') {
            response->reason.push_back(raw[i]);
        }
    }
    response->header = raw.substr(0, blank);
    response->body_offset = blank + 4;
    std::string_view body(raw.data() + blank + 4, raw.size() - blank - 4);
    // For a chunked reply, body_offset still points at the raw chunked text inside all, while body
    // and body_length hold the decoded data.
    if (is_chunked(response->header)) {
        // A closed connection may leave out the closing chunk, never part
        // of one.
        bool past_end = false;
        // A reply cut off inside a chunk is rejected, but one missing only the closing chunk is
        // accepted with the data it has.
        if (dechunk(body, &response->body, &past_end) < 0 || past_end) {
            return nullptr;
        }
    } else {
        int64_t length = content_length(response->header);
        // A body longer than Content-Length is trimmed to that length; a shorter body is kept as
        // received.
        if (length >= 0 && static_cast<uint64_t>(length) < body.size()) {
            body = body.substr(0, static_cast<size_t>(length));
        }
        response->body.assign(body);
    }
    response->body_length = static_cast<int32_t>(response->body.size());
    response->all = std::move(raw);
    return response;
}

void set_time_limit_ms(int ms) {
    g_time_limit_ms = ms;
}

int time_limit_ms() {
    return g_time_limit_ms.load();
}

void set_service_port(uint16_t port) {
    g_service_port = port;
}

uint16_t service_port() {
    return g_service_port.load();
}

void reset_web_state() {
    std::memset(g_white_cache, 0, sizeof g_white_cache);
    std::memset(g_balance_cache, 0, sizeof g_balance_cache);
    std::memset(g_balance_reply, 0, sizeof g_balance_reply);
}

std::unique_ptr<HttpResponse> blocking_http_request(const char *host, const char *path, char *cache,
                                                    uint16_t port, const char *method,
                                                    const char *body, int32_t body_length) {
    if (host == nullptr) {
        std::printf("Unable to parse url\n");
        return nullptr;
    }
    // A null body or a negative length sends "Content-Length:0" and no body bytes.
    if (body == nullptr || body_length < 0) {
        body_length = 0;
    }
    char head[2048];
    int n = path != nullptr ? std::snprintf(head, sizeof head,
                                            "%s /%s HTTP/1.1\r\nHost:%s\r\nConnection:close\r\n"
                                            "Content-Length:%d\r\n\r\n",
                                            method, path, host, body_length)
                            : std::snprintf(head, sizeof head,
                                            "%s / HTTP/1.1\r\nHost:%s\r\nConnection:close\r\n"
                                            "Content-Length:%d\r\n\r\n",
                                            method, host, body_length);
    // A head longer than 2047 bytes, from a long path or host, gives null.
    if (n < 0 || static_cast<size_t>(n) >= sizeof head) {
        return nullptr;
    }
    char address[16];
    // A filled cache skips the name lookup entirely.
    if (cache != nullptr && cache[0] != '\0') {
        std::snprintf(address, sizeof address, "%s", cache);
    } else {
        hostent *found = gethostbyname(host);
        if (found == nullptr || found->h_addr_list == nullptr || found->h_addr_list[0] == nullptr) {
            return nullptr;
        }
        in_addr first;
        std::memcpy(&first, found->h_addr_list[0], sizeof first);
        // Only the first address is used; its dotted text has at most 15 characters, so it fits
        // the 16-byte buffer.
        std::snprintf(address, sizeof address, "%s", inet_ntoa(first));
        if (cache != nullptr) {
            std::memcpy(cache, address, 16);
        }
    }
    std::unique_ptr<HttpResponse> response =
        exchange(address, std::string(head, static_cast<size_t>(n)), port, body, body_length);
    // A failed exchange clears the cache, so the next call looks the host up again.
    if (response == nullptr && cache != nullptr) {
        std::memset(cache, 0, 16);
    }
    return response;
}

int32_t white_list_answer(const HttpResponse *response) {
    if (response == nullptr || response->status != 200 || response->body.empty()) {
        return 0;
    }
    std::string_view body = response->body;
    long long value = 0;
    if (!keyed_number(body, "\"IS_WHITE\"", &value)) {
        return 0;
    }
    // IS_WHITE 0 gives 99; a nonzero IS_WHITE with USER_TYPE 0 gives 100; anything else, including
    // a missing USER_TYPE, gives 0.
    if (value == 0) {
        return 99;
    }
    if (keyed_number(body, "\"USER_TYPE\"", &value) && value == 0) {
        return 100;
    }
    return 0;
}

int32_t parse_balance(std::string_view reply, BalanceRecord *record, std::string *rewritten) {
    // Only the first 1023 bytes are considered.
    std::string text(reply.substr(0, 1023));
    static constexpr std::string_view kKey = "\"ORVAN_COMPLETE_SECS\"";
    size_t key = text.find(kKey);
    if (key == std::string::npos) {
        return kResultBalanceUnusable;
    }
    // The value is taken as the first digit anywhere after the key, so a quote or minus sign
    // before it is skipped.
    size_t digit = text.find_first_of("0123456789", key + kKey.size());
    if (digit == std::string::npos) {
        return kResultBalanceUnusable;
    }
    // A value that runs to the end of the text, with no blank, comma or brace after it, makes the
    // reply unusable.
    size_t end = text.find_first_of(" ,}", digit);
    if (end == std::string::npos) {
        return kResultBalanceUnusable;
    }
    // The text from the key to the value's end is replaced, inserting code and ret at that spot.
    // For example, {"A":1,"ORVAN_COMPLETE_SECS": 45,"B":2} becomes {"A":1,"ORVAN_COMPLETE_SECS":
    // 0, "code": 0, "ret": 0 ,"B":2}.
    std::string joined = text.substr(0, key) +
                         "\"ORVAN_COMPLETE_SECS\": 0, \"code\": 0, \"ret\": 0 " + text.substr(end);
    if (joined.size() > 1023) {
        joined.resize(1023);
    }
    size_t start = 0;
    // Up to 32 leading characters before the first '{' are skipped; rewritten receives exactly the
    // text that is parsed.
    while (start < joined.size() && start < 32 && joined[start] != '{') {
        ++start;
    }
    if (rewritten != nullptr) {
        *rewritten = joined.substr(start);
    }
    cJSON *root = cJSON_ParseWithLength(joined.data() + start, joined.size() - start);
    if (root == nullptr || !cJSON_IsObject(root)) {
        cJSON_Delete(root);
        return -1;
    }
    BalanceRecord r;
    // Zeroing the record first leaves absent keys as 0 and empty text.
    std::memset(&r, 0, sizeof r);
    r.TODAY_ORVAN = json_number(root, "TODAY_ORVAN");
    r.USER_LEFT_ORVAN = json_number(root, "USER_LEFT_ORVAN");
    r.USED_ORVAN = json_number(root, "USED_ORVAN");
    r.HISTORY_ORVAN = json_number(root, "HISTORY_ORVAN");
    r.CUR_ORVAN_PROCESS = json_number(root, "CUR_ORVAN_PROCESS");
    json_text(root, "USERID", r.USERID, sizeof r.USERID);
    json_text(root, "CACHE_DIR", r.CACHE_DIR, sizeof r.CACHE_DIR);
    json_text(root, "HOST_NAME", r.HOST_NAME, sizeof r.HOST_NAME);
    json_text(root, "ZEPHID", r.ZEPHID, sizeof r.ZEPHID);
    json_text(root, "NAME", r.NAME, sizeof r.NAME);
    r.NEXT_HIGH_POWER_SECS = json_int(root, "NEXT_HIGH_POWER_SECS");
    r.OFFLINE_TIME = json_int(root, "OFFLINE_TIME");
    r.CACHE_UPPER_LIMIT = json_int(root, "CACHE_UPPER_LIMIT");
    r.ORVAN_COMPLETE_SECS = json_int(root, "ORVAN_COMPLETE_SECS");
    r.code = json_int(root, "code");
    r.ret = json_int(root, "ret");
    r.LEFT_ORVAN = json_int(root, "LEFT_ORVAN");
    r.POWER = json_int(root, "POWER");
    r.CUR_UPLOAD_SPEED = json_int(root, "CUR_UPLOAD_SPEED");
    r.CACHE_USED_SIZE = json_int(root, "CACHE_USED_SIZE");
    r.TOTAL_ORVAN = json_int(root, "TOTAL_ORVAN");
    r.EXTERNAL_IP = json_int(root, "EXTERNAL_IP");
    r.ON_OFF_STATE = json_int(root, "ON_OFF_STATE");
    r.CUR_DEPLOY_SPEED = json_int(root, "CUR_DEPLOY_SPEED");
    r.MAX_UPLOAD_SPEED = json_int(root, "MAX_UPLOAD_SPEED");
    cJSON_Delete(root);
    // record is written only on success; on -1 or 1009 it is left unchanged.
    if (record != nullptr) {
        *record = r;
    }
    return kResultOk;
}

int32_t query_white(uint64_t user_id) {
    char path[96];
    std::snprintf(path, sizeof path, "/query_white?USERID=%llu&ACCOUNT_TYPE=0",
                  static_cast<unsigned long long>(user_id));
    std::unique_ptr<HttpResponse> response = blocking_http_request(
        ZEPH_WEB_MONITOR_HOST, path, g_white_cache, service_port(), "GET", nullptr, 0);
    return white_list_answer(response.get());
}

int32_t query_balance(uint64_t user_id, const uint8_t *node_id, BalanceRecord *record) {
    char hex[25];
    // node_id must hold 12 bytes, which become 24 hex digits plus a NUL in hex[25].
    for (int i = 0; i < 12; ++i) {
        std::snprintf(hex + 2 * i, 3, "%02X", node_id[i]);
    }
    char path[128];
    std::snprintf(path, sizeof path, "query_single_device?USERID=%llu&ZEPHID=%s",
                  static_cast<unsigned long long>(user_id), hex);
    std::unique_ptr<HttpResponse> response = blocking_http_request(
        ZEPH_WEB_MONITOR_HOST, path, g_balance_cache, service_port(), "GET", nullptr, 0);
    // Only a 200 reply replaces the stored one; otherwise the previous reply is parsed again, and
    // after reset_web_state the empty buffer gives 1009.
    if (response != nullptr && response->status == 200) {
        // The reply is cut to 1023 bytes before unescaping, so the copy always leaves a
        // terminating NUL.
        std::string body = response->body.substr(0, sizeof g_balance_reply - 1);
        // The service escapes quotes inside its text.
        std::string plain;
        for (size_t i = 0; i < body.size(); ++i) {
            // A backslash directly before a quote is dropped, so \" becomes ".
            if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == '"') {
                continue;
            }
            plain.push_back(body[i]);
        }
        // Clearing the buffer first keeps no tail of a longer earlier reply.
        std::memset(g_balance_reply, 0, sizeof g_balance_reply);
        std::memcpy(g_balance_reply, plain.data(), plain.size());
    }
    return parse_balance(g_balance_reply, record);
}

void post_report(const char *body) {
    // body must be a non-null, NUL-terminated string; the reply is discarded, and with no cache
    // the host is looked up on every call.
    std::unique_ptr<HttpResponse> response =
        blocking_http_request(ZEPH_REPORT_HOST, "big_account_report.php", nullptr, service_port(),
                              "POST", body, static_cast<int32_t>(std::strlen(body)));
    (void)response;
}

}  // namespace client::web
