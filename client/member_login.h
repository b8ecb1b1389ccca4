// The member login: a little-endian request/answer protocol in HTTP POST
// bodies to the member-login servers, with server-list failover. Network
// thread only; one login at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace client::member {

inline constexpr size_t kBufferSize = 0x4000;
inline constexpr uint32_t kProtocolVersion = 100;
inline constexpr uint16_t kCommandLogin = 1;
inline constexpr uint16_t kCommandSession = 3;
inline constexpr uint16_t kCommandServerList = 23;
inline constexpr int kMaxServers = 16;

// Error codes beside the servers' own results.
enum : int32_t {
    kNoMoreServers = -103,
    kExchangeFailed = -105,
    kSessionPostFailed = 151,
    kSessionNoMoreServers = 153,
};

enum LoginState : int32_t { kIdle = 0, kRunning = 1, kLoggedIn = 2, kFailed = 4 };

// The last successful login.
struct LoginRecord {
    uint64_t user_id;
    char display_name[64];
    char nick[64];
    char session_id[64];
    uint8_t session_data[128];
    uint32_t session_data_length;
    char session_text[128];
    uint8_t level_index;
    uint32_t level_value;
    uint8_t level_above_2;
    uint8_t level_above_3;
};

struct LoginAnswer {
    uint64_t user_id;
    char account_name[64];
    uint64_t account_number;
    uint8_t name_kind;
    char session_id[64];
    uint32_t session_id_length;
    uint8_t session_data[128];
    uint32_t session_data_length;
    char session_text[128];
};

struct SessionAnswer {
    char nick[64];
    uint32_t value1;
    uint8_t level_index;
    uint32_t level_field;
    uint8_t value2;
    uint8_t words[3][32];
    uint8_t value3, value4;
    uint32_t value5, value6;
    char tail[64];
};

struct ServerEntry {
    char address[16];
    uint16_t port;
};

struct ServerList {
    int count;  // entries used, at most 16
    ServerEntry entries[kMaxServers];
};

// Header and command of an answer body; false unless the body is at most
// 16 KiB, at least a header and command, and its length field equals what
// arrived. cursor/remain then point after the u8 result.
struct AnswerHead {
    uint32_t version, sequence, length;
    uint16_t command;
    uint8_t result;
};
bool read_answer_head(const uint8_t *body, size_t size, AnswerHead *head, const uint8_t **cursor,
                      int32_t *remain);
// Fields of a successful answer; false when one is missing or over its slot.
bool read_login_answer(const uint8_t *cursor, int32_t remain, LoginAnswer *out);
bool read_session_answer(const uint8_t *cursor, int32_t remain, SessionAnswer *out);
bool read_server_list(const uint8_t *cursor, int32_t remain, ServerList *out);

// The level value of an index of the session answer.
uint32_t level_value(uint8_t index);

// The 64-character credential block of a 32-character digest and 16 random
// hex characters; false when the unit fails.
bool credential_block(const char *digest, const char *random16, char *out65);

// Packets, each with the next process-wide sequence number; the byte count.
int32_t build_login_packet(uint8_t *buffer, const char *user_name, size_t name_length,
                           const char *credential, const char *device_id, const char *digest);
int32_t build_session_packet(uint8_t *buffer, uint64_t user_id, const char *session_id,
                             uint32_t session_id_length, uint8_t flag);
int32_t build_server_list_packet(uint8_t *buffer, const char *host, const char *address,
                                 uint16_t port);

// Seams: the random hex characters of the block, the sequence counter, the
// servers (host names and ports).
void set_random_source(std::function<char()> next_hex);
void set_sequence(uint32_t next);
struct Servers {
    std::string login_host;
    uint16_t login_port;
    std::string fallback_host;
    uint16_t fallback_port;
};
void set_servers(const Servers &servers);
Servers default_servers();

// The exchange: password_md5_hex is the staged MD5 text (32 lower-case hex
// digits). Returns 0 when it ran (state 2 or 4 with error), non-zero when it
// could not start.
struct LoginOutcome {
    LoginState state;
    int32_t error;
    LoginRecord record;
};
int32_t login(const char *user_name, size_t name_length, const char *password_md5_hex,
              size_t md5_length, LoginOutcome *outcome);

// Lower-case MD5 hex of bytes (33 bytes out).
void md5_hex(const void *data, size_t size, char *out33);

}  // namespace client::member
