/*
 * Carries out the member login as HTTP POSTs of a binary protocol. The credential block is derived
 * from a second MD5 of the password digest, fresh random hex digits and a modular exponentiation.
 * The login packet is built, then servers are tried in turn until a login answer and the session
 * request that follows it both succeed. Every packet shares one header (version, a process-wide
 * sequence, a length and zero fields), written after its body so that the length is known. Answers
 * pass read_answer_head before the typed readers. The random source, the sequence and the server
 * set can be replaced through setters guarded by g_seam_lock.
 */
#include "member_login.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>

#include "big_number.h"
#include "common/bytebuf.h"
#include "common/md5.h"
#include "env/global_setting.h"
#include "web_request.h"
#include "zeph_hosts.h"

namespace client::member {

namespace {

constexpr const char *kVersionText = "1.0.0.1";
constexpr const char *kModulus = "9D27C4E1B05A3F68D2E7A1C49B3F0E57";
constexpr int kLevels = 55;
// Bytes before the command: four u32 fields and one u16.
constexpr size_t kHeaderSize = 18;
// Servers tried in one login at most: the default, its fallback, list
// servers and their restarts.
constexpr int kMaxSteps = 64;

// Shared by all packets and incremented before each header, so the first header carries 1.
std::atomic<uint32_t> g_sequence{0};

std::mutex g_seam_lock;
std::function<char()> g_random_hex;
std::unique_ptr<Servers> g_servers;

constexpr std::array<uint32_t, kLevels> make_levels() {
    std::array<uint32_t, kLevels> levels{};
    for (int i = 0; i < kLevels; ++i) {
        // Level i is 50 * i * (i + 1): index 1 gives 100, index 2 gives 300, index 54 gives
        // 148500.
        levels[static_cast<size_t>(i)] = static_cast<uint32_t>(50 * i * (i + 1));
    }
    return levels;
}
constexpr std::array<uint32_t, kLevels> kLevelTable = make_levels();

char next_random_hex() {
    {
        std::lock_guard<std::mutex> hold(g_seam_lock);
        // The installed source runs with the lock held, so it must not call the setters below.
        if (g_random_hex) {
            return g_random_hex();
        }
    }
    static thread_local std::random_device device;
    // One random_device per thread; the value modulo 16 picks an upper-case digit.
    return "0123456789ABCDEF"[device() % 16];
}

Servers current_servers() {
    std::lock_guard<std::mutex> hold(g_seam_lock);
    // Returns a copy, so a later set_servers does not change an exchange already running.
    return g_servers != nullptr ? *g_servers : default_servers();
}

int write_header(uint8_t **cur, int32_t *remain, uint16_t command, size_t body_size) {
    // Status codes are ORed, so any failed write makes rc nonzero.
    int rc = bytebuf_write_u32(cur, remain, kProtocolVersion);
    rc |= bytebuf_write_u32(cur, remain, ++g_sequence);
    // The length counts what follows it: 6 header bytes, the command, the body.
    rc |= bytebuf_write_u32(cur, remain, static_cast<uint32_t>(6 + 2 + body_size));
    // The header totals 20 bytes. For example, a 10-byte body gets length 18 and a 30-byte packet.
    rc |= bytebuf_write_u32(cur, remain, 0);
    rc |= bytebuf_write_u16(cur, remain, 0);
    rc |= bytebuf_write_u16(cur, remain, command);
    return rc;
}

int write_text(uint8_t **cur, int32_t *remain, const char *text) {
    return bytebuf_write_lenbytes(cur, remain, reinterpret_cast<const uint8_t *>(text),
                                  static_cast<uint32_t>(std::strlen(text)));
}

// A body written after the header: the header's length needs the body's
// size, so bodies are written first into a scratch buffer.
template <class Fill>
int32_t build_packet(uint8_t *buffer, uint16_t command, Fill fill) {
    uint8_t body[kBufferSize];
    uint8_t *cur = body;
    int32_t remain = static_cast<int32_t>(sizeof body);
    // A body that does not fit the scratch buffer makes the packet -1.
    if (fill(&cur, &remain) != 0) {
        return -1;
    }
    size_t body_size = static_cast<size_t>(cur - body);
    uint8_t *out = buffer;
    int32_t out_remain = static_cast<int32_t>(kBufferSize);
    if (write_header(&out, &out_remain, command, body_size) != 0 ||
        bytebuf_write_bytes(&out, &out_remain, body, static_cast<uint32_t>(body_size)) != 0) {
        return -1;
    }
    // The packet size: the body plus the 20-byte header.
    return static_cast<int32_t>(out - buffer);
}

bool read_text(const uint8_t **cur, int32_t *remain, char *out, uint32_t capacity,
               uint32_t *length = nullptr) {
    uint32_t n = 0;
    // One byte of the slot stays for the terminating zero.
    if (bytebuf_read_lenbytes(cur, remain, &n, reinterpret_cast<uint8_t *>(out), capacity - 1) !=
        0) {
        return false;
    }
    // n is at most capacity - 1, so the terminator stays inside the slot.
    out[n] = '\0';
    if (length != nullptr) {
        *length = n;
    }
    return true;
}

// One POST of a packet; the answer body or null.
std::unique_ptr<web::HttpResponse> post(const std::string &host, uint16_t port,
                                        const uint8_t *packet, int32_t size) {
    std::unique_ptr<web::HttpResponse> response = web::blocking_http_request(
        host.c_str(), "/", nullptr, port, "POST", reinterpret_cast<const char *>(packet), size);
    // A status other than 200 is handled like no answer.
    if (response == nullptr || response->status != 200) {
        return nullptr;
    }
    return response;
}

}  // namespace

void md5_hex(const void *data, size_t size, char *out33) {
    MD5_CTX context;
    uint8_t digest[16];
    MD5Init(&context);
    MD5Update(&context, static_cast<const uint8_t *>(data), static_cast<uint32_t>(size));
    MD5Final(digest, &context);
    for (int i = 0; i < 16; ++i) {
        // A size of 3 writes two lower-case digits and a NUL; the last pass writes out33[32], so
        // out33 needs 33 bytes.
        std::snprintf(out33 + 2 * i, 3, "%02x", digest[i]);
    }
}

uint32_t level_value(uint8_t index) {
    // Indexes past the 55-entry table give 99999999.
    return index < kLevels ? kLevelTable[index] : 99999999u;
}

bool read_answer_head(const uint8_t *body, size_t size, AnswerHead *head, const uint8_t **cursor,
                      int32_t *remain) {
    // 21 is the 18 header bytes plus the u16 command and the u8 result.
    if (size > kBufferSize || size < kHeaderSize + 3) {
        return false;
    }
    const uint8_t *cur = body;
    int32_t left = static_cast<int32_t>(size);
    uint32_t zero32 = 0;
    uint16_t zero16 = 0;
    if (bytebuf_read_u32(&cur, &left, &head->version) != 0 ||
        bytebuf_read_u32(&cur, &left, &head->sequence) != 0 ||
        bytebuf_read_u32(&cur, &left, &head->length) != 0 ||
        bytebuf_read_u32(&cur, &left, &zero32) != 0 ||
        bytebuf_read_u16(&cur, &left, &zero16) != 0) {
        return false;
    }
    // The length counts what follows its own field.
    if (head->length != size - 12) {
        return false;
    }
    if (bytebuf_read_u16(&cur, &left, &head->command) != 0 ||
        bytebuf_read_u8(&cur, &left, &head->result) != 0) {
        return false;
    }
    *cursor = cur;
    *remain = left;
    return true;
}

bool read_login_answer(const uint8_t *cur, int32_t remain, LoginAnswer *out) {
    // Zeroed first so a failed read leaves no stale fields; the && chain stops at the first failed
    // read.
    std::memset(out, 0, sizeof *out);
    return bytebuf_read_u64(&cur, &remain, &out->user_id) == 0 &&
           read_text(&cur, &remain, out->account_name, sizeof out->account_name) &&
           bytebuf_read_u64(&cur, &remain, &out->account_number) == 0 &&
           bytebuf_read_u8(&cur, &remain, &out->name_kind) == 0 &&
           read_text(&cur, &remain, out->session_id, sizeof out->session_id,
                     &out->session_id_length) &&
           bytebuf_read_lenbytes(&cur, &remain, &out->session_data_length, out->session_data,
                                 sizeof out->session_data) == 0 &&
           read_text(&cur, &remain, out->session_text, sizeof out->session_text);
}

bool read_session_answer(const uint8_t *cur, int32_t remain, SessionAnswer *out) {
    std::memset(out, 0, sizeof *out);
    uint32_t n = 0;
    bool ok = read_text(&cur, &remain, out->nick, sizeof out->nick) &&
              bytebuf_read_u32(&cur, &remain, &out->value1) == 0 &&
              bytebuf_read_u8(&cur, &remain, &out->level_index) == 0 &&
              bytebuf_read_u32(&cur, &remain, &out->level_field) == 0 &&
              bytebuf_read_u8(&cur, &remain, &out->value2) == 0;
    for (int i = 0; ok && i < 3; ++i) {
        // Three length-prefixed blocks; their lengths go into n and are not kept.
        ok = bytebuf_read_lenbytes(&cur, &remain, &n, out->words[i], sizeof out->words[i]) == 0;
    }
    return ok && bytebuf_read_u8(&cur, &remain, &out->value3) == 0 &&
           bytebuf_read_u8(&cur, &remain, &out->value4) == 0 &&
           bytebuf_read_u32(&cur, &remain, &out->value5) == 0 &&
           bytebuf_read_u32(&cur, &remain, &out->value6) == 0 &&
           read_text(&cur, &remain, out->tail, sizeof out->tail);
}

bool read_server_list(const uint8_t *cur, int32_t remain, ServerList *out) {
    std::memset(out, 0, sizeof *out);
    uint32_t count = 0;
    if (bytebuf_read_u32(&cur, &remain, &count) != 0) {
        return false;
    }
    // Only the first 16 are read; a larger count allocates nothing.
    uint32_t used = count < kMaxServers ? count : kMaxServers;
    for (uint32_t i = 0; i < used; ++i) {
        ServerEntry &entry = out->entries[i];
        if (!read_text(&cur, &remain, entry.address, sizeof entry.address) ||
            bytebuf_read_u16(&cur, &remain, &entry.port) != 0) {
            return false;
        }
    }
    // count gives the entries read, at most kMaxServers, even when the answer announced more.
    out->count = static_cast<int>(used);
    return true;
}

bool credential_block(const char *digest, const char *random16, char *out65) {
    BigNumber e, n;
    // 10001 hex is the exponent 65537.
    bn_from_hex(&e, "10001", 5);
    bn_from_hex(&n, kModulus, 32);
    // In each half, 16 digest digits and 8 random digits form a 24-hex-digit number, which is
    // raised to e mod n and written as 32 digits; the two halves fill 64 characters.
    for (int half = 0; half < 2; ++half) {
        char m_text[24];
        std::memcpy(m_text, digest + 16 * half, 16);
        std::memcpy(m_text + 16, random16 + 8 * half, 8);
        BigNumber m, c;
        if (!bn_from_hex(&m, m_text, 24) || !bn_mod_exp(m, e, n, &c)) {
            return false;
        }
        char hex[33];
        int digits = bn_to_hex(c, hex);
        // bn_to_hex gives -1 for a number of five or more words.
        if (digits < 0 || digits > 32) {
            return false;
        }
        // Leading zeros keep the value: zeros behind it would multiply it.
        char *slot = out65 + 32 * half;
        std::memset(slot, '0', 32);
        // Right-aligned: a result of 30 digits gets two leading '0' characters.
        std::memcpy(slot + 32 - digits, hex, static_cast<size_t>(digits));
    }
    out65[64] = '\0';
    return true;
}

int32_t build_login_packet(uint8_t *buffer, const char *user_name, size_t name_length,
                           const char *credential, const char *device_id, const char *digest) {
    if (name_length == 0) {
        return -1;
    }
    // The name is cut to 63 bytes, and an empty name is refused above.
    uint32_t n = static_cast<uint32_t>(name_length > 63 ? 63 : name_length);
    return build_packet(buffer, kCommandLogin, [&](uint8_t **cur, int32_t *remain) {
        int rc =
            bytebuf_write_lenbytes(cur, remain, reinterpret_cast<const uint8_t *>(user_name), n);
        rc |= bytebuf_write_u8(cur, remain, 0);
        rc |= bytebuf_write_u32(cur, remain, 0);
        rc |= bytebuf_write_u8(cur, remain, 12);
        rc |= write_text(cur, remain, kVersionText);
        // The credential, device id and digest are written with fixed lengths of 64, 16 and 32
        // bytes, without their terminators.
        rc |=
            bytebuf_write_lenbytes(cur, remain, reinterpret_cast<const uint8_t *>(credential), 64);
        rc |= bytebuf_write_lenbytes(cur, remain, reinterpret_cast<const uint8_t *>(device_id), 16);
        rc |= bytebuf_write_lenbytes(cur, remain, reinterpret_cast<const uint8_t *>(digest), 32);
        return rc;
    });
}

int32_t build_session_packet(uint8_t *buffer, uint64_t user_id, const char *session_id,
                             uint32_t session_id_length, uint8_t flag) {
    // An empty session id gives -1 and no packet.
    if (session_id_length == 0) {
        return -1;
    }
    return build_packet(buffer, kCommandSession, [&](uint8_t **cur, int32_t *remain) {
        int rc = bytebuf_write_u64(cur, remain, user_id);
        rc |= bytebuf_write_lenbytes(cur, remain, reinterpret_cast<const uint8_t *>(session_id),
                                     session_id_length);
        // run_exchange passes the login answer's name_kind here.
        rc |= bytebuf_write_u8(cur, remain, flag);
        rc |= write_text(cur, remain, kVersionText);
        return rc;
    });
}

int32_t build_server_list_packet(uint8_t *buffer, const char *host, const char *address,
                                 uint16_t port) {
    return build_packet(buffer, kCommandServerList, [&](uint8_t **cur, int32_t *remain) {
        int rc = bytebuf_write_u8(cur, remain, 4);
        rc |= write_text(cur, remain, kVersionText);
        rc |= write_text(cur, remain, host);
        rc |= write_text(cur, remain, address);
        rc |= bytebuf_write_u16(cur, remain, port);
        rc |= bytebuf_write_u32(cur, remain, 3);
        return rc;
    });
}

void set_random_source(std::function<char()> next_hex) {
    std::lock_guard<std::mutex> hold(g_seam_lock);
    g_random_hex = std::move(next_hex);
}

void set_sequence(uint32_t next) {
    // write_header pre-increments, so set_sequence(5) makes the next header carry 5.
    g_sequence = next - 1;
}

void set_servers(const Servers &servers) {
    std::lock_guard<std::mutex> hold(g_seam_lock);
    g_servers = std::make_unique<Servers>(servers);
}

Servers default_servers() {
    return Servers{ZEPH_PHONE_LOGIN_HOST, 80, ZEPH_FALLBACK_LOGIN_HOST, 80};
}

namespace {

struct Candidate {
    std::string host;
    uint16_t port;
};

// The whole exchange over the servers; fills outcome.
void run_exchange(const uint8_t *login_packet, int32_t login_size, LoginOutcome *outcome) {
    Servers servers = current_servers();
    // Entries at 1..count-1 of 17 slots; slot 0 is the server that sent it.
    Candidate list[kMaxServers + 1];
    int count = 0;
    int index = 0;
    bool have_list = false;
    // The server last posted to, at first the default login host; the server-list request goes
    // there.
    Candidate last{servers.login_host, servers.login_port};
    auto buffer = std::make_unique<uint8_t[]>(kBufferSize);
    // Records the failure only; each caller returns right after it.
    auto fail = [&](int32_t error) {
        outcome->state = kFailed;
        outcome->error = error;
    };
    // Moves to the next list entry after a refusal or bad answer; false when
    // none is left (the list is then forgotten).
    auto advance = [&](bool from_session) -> bool {
        if (!have_list) {
            ServerList got;
            char address[16];
            // The address is cut to 15 characters by the 16-byte buffer.
            std::snprintf(address, sizeof address, "%s", last.host.c_str());
            int32_t size = build_server_list_packet(buffer.get(), servers.login_host.c_str(),
                                                    address, last.port);
            std::unique_ptr<web::HttpResponse> reply =
                size > 0 ? post(last.host, last.port, buffer.get(), size) : nullptr;
            if (reply == nullptr) {
                fail(kExchangeFailed);
                return false;
            }
            AnswerHead head{};
            const uint8_t *cur = nullptr;
            int32_t remain = 0;
            const auto *body = reinterpret_cast<const uint8_t *>(reply->body.data());
            if (!read_answer_head(body, reply->body.size(), &head, &cur, &remain) ||
                head.command != kCommandServerList || head.result != 0 ||
                !read_server_list(cur, remain, &got) || got.count == 0) {
                fail(from_session ? kSessionNoMoreServers : kNoMoreServers);
                return false;
            }
            // Entries go into slots 1..got.count and count is one more, so the walk starts at
            // index 1.
            for (int i = 0; i < got.count; ++i) {
                list[i + 1] = Candidate{got.entries[i].address, got.entries[i].port};
            }
            count = got.count + 1;
            index = 1;
            have_list = true;
            return true;
        }
        // With a list already held, this moves to the next entry; past the last one the list is
        // forgotten and the login fails.
        ++index;
        if (index >= count) {
            have_list = false;
            count = 0;
            fail(from_session ? kSessionNoMoreServers : kNoMoreServers);
            return false;
        }
        return true;
    };
    for (int step = 0; step < kMaxSteps; ++step) {
        // Without a list, every step posts to the default login host.
        Candidate server =
            have_list ? list[index] : Candidate{servers.login_host, servers.login_port};
        std::unique_ptr<web::HttpResponse> reply =
            post(server.host, server.port, login_packet, login_size);
        // The fallback host is tried only when the default gives no answer and no list is held.
        // With a list, a silent server moves the walk on to the next entry.
        if (reply == nullptr && !have_list) {
            server = Candidate{servers.fallback_host, servers.fallback_port};
            reply = post(server.host, server.port, login_packet, login_size);
        }
        last = server;
        if (reply == nullptr) {
            // No list, or the silent server was the last entry: the exchange ends with
            // kExchangeFailed.
            if (!have_list || index + 1 >= count) {
                have_list = false;
                fail(kExchangeFailed);
                return;
            }
            ++index;
            continue;
        }
        AnswerHead head{};
        const uint8_t *cur = nullptr;
        int32_t remain = 0;
        const auto *body = reinterpret_cast<const uint8_t *>(reply->body.data());
        LoginAnswer answer;
        bool readable = read_answer_head(body, reply->body.size(), &head, &cur, &remain) &&
                        head.command == kCommandLogin;
        // A success answer whose body cannot be parsed counts as unreadable.
        if (readable && head.result == 0 && !read_login_answer(cur, remain, &answer)) {
            readable = false;
        }
        // Results other than 0, 6 and 8 end the login with the server's result as the error; 6 and
        // 8 move to another server like an unreadable answer.
        if (readable && head.result != 0 && head.result != 6 && head.result != 8) {
            fail(head.result);
            return;
        }
        // A login answer with an empty session id also moves on to another server.
        if (!readable || head.result != 0 || answer.session_id_length == 0) {
            if (!advance(false)) {
                return;
            }
            continue;
        }
        // The session on the same server.
        int32_t size = build_session_packet(buffer.get(), answer.user_id, answer.session_id,
                                            answer.session_id_length, answer.name_kind);
        std::unique_ptr<web::HttpResponse> session =
            size > 0 ? post(server.host, server.port, buffer.get(), size) : nullptr;
        if (session == nullptr) {
            fail(kSessionPostFailed);
            return;
        }
        body = reinterpret_cast<const uint8_t *>(session->body.data());
        SessionAnswer details;
        readable = read_answer_head(body, session->body.size(), &head, &cur, &remain) &&
                   head.command == kCommandSession;
        if (readable && head.result == 0 && !read_session_answer(cur, remain, &details)) {
            readable = false;
        }
        if (readable && head.result != 0 && head.result != 6 && head.result != 8) {
            fail(head.result);
            return;
        }
        if (!readable || head.result != 0) {
            // advance(true) makes an exhausted list fail with the session variant of the error.
            if (!advance(true)) {
                return;
            }
            continue;
        }
        LoginRecord &record = outcome->record;
        std::memset(&record, 0, sizeof record);
        record.user_id = answer.user_id;
        // name_kind 1 shows the account name; any other kind shows the account number in decimal.
        if (answer.name_kind == 1) {
            std::snprintf(record.display_name, sizeof record.display_name, "%s",
                          answer.account_name);
        } else {
            std::snprintf(record.display_name, sizeof record.display_name, "%llu",
                          static_cast<unsigned long long>(answer.account_number));
        }
        std::snprintf(record.nick, sizeof record.nick, "%s", details.nick);
        std::snprintf(record.session_id, sizeof record.session_id, "%s", answer.session_id);
        std::memcpy(record.session_data, answer.session_data, answer.session_data_length);
        record.session_data_length = answer.session_data_length;
        std::snprintf(record.session_text, sizeof record.session_text, "%s", answer.session_text);
        record.level_index = details.level_index;
        record.level_value = level_value(details.level_index);
        // Only the low 16 bits count: level_field 0x00010003 gives 3, so level_above_2 is true and
        // level_above_3 is false.
        uint16_t level = static_cast<uint16_t>(details.level_field & 0xFFFF);
        record.level_above_2 = level > 2;
        record.level_above_3 = level > 3;
        outcome->state = kLoggedIn;
        outcome->error = 0;
        return;
    }
    // Reached only when 64 steps pass without a final result.
    fail(kExchangeFailed);
}

}  // namespace

int32_t login(const char *user_name, size_t name_length, const char *password_md5_hex,
              size_t md5_length, LoginOutcome *outcome) {
    std::memset(outcome, 0, sizeof *outcome);
    // On an early nonzero return, outcome stays kRunning with error 0.
    outcome->state = kRunning;
    if (user_name == nullptr || name_length == 0) {
        return 1624;
    }
    char digest[33];
    // The digest is the MD5 of the given hex text: 32 lower-case digits and a NUL.
    md5_hex(password_md5_hex, md5_length, digest);
    char random16[16];
    // Sixteen upper-case hex digits with no terminator; credential_block takes 8 of them for each
    // half.
    for (char &c : random16) {
        c = next_random_hex();
    }
    char credential[65];
    if (!credential_block(digest, random16, credential)) {
        return 1;
    }
    // A fresh device id every login, never stored.
    char device_id[17];
    // A nonzero result from the device-id maker ends the login with 1.
    if (env_make_peerid(device_id) != 0) {
        return 1;
    }
    auto packet = std::make_unique<uint8_t[]>(kBufferSize);
    int32_t size =
        build_login_packet(packet.get(), user_name, name_length, credential, device_id, digest);
    if (size <= 0) {
        return 1;
    }
    run_exchange(packet.get(), size, outcome);
    // 0 only means the exchange ran; its result is in outcome->state and outcome->error.
    return 0;
}

}  // namespace client::member
