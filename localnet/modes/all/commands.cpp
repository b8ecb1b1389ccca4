// localnet all's commands: one JSON object a line from the control channel,
// its reply.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "localnet/modes/all/all.h"

namespace localnet::all {
namespace {

// Relies on handle having already added "ok": true, so the reply keeps a single "ok" key that
// turns false. Returns the reply so a command can end with return failed(...).
cJSON *failed(cJSON *reply, const std::string &why) {
    cJSON_ReplaceItemInObject(reply, "ok", cJSON_CreateFalse());
    add_text(reply, "error", why);
    return reply;
}

// A missing "timeout_ms", or one json_u64 rejects, falls back to kDefaultTimeoutMs. The value is
// capped at kMaxTimeoutMs before the cast, so a huge request such as 2^40 becomes the cap instead
// of a wrapped int.
int timeout_of(const cJSON *cmd) {
    const cJSON *t = cJSON_GetObjectItemCaseSensitive(cmd, "timeout_ms");
    uint64_t v = kDefaultTimeoutMs;
    if (t != nullptr && !mgr::json_u64(t, &v)) {
        v = kDefaultTimeoutMs;
    }
    return (int)std::min<uint64_t>(v, kMaxTimeoutMs);
}

// The name also becomes the origin route "/" + name, so only letters, digits, '.', '_' and '-' are
// let through. "a/b" fails at the '/', and a 65-character name fails on length. The unsigned char
// cast keeps isalnum defined for bytes above 127.
bool valid_name(const std::string &name) {
    if (name.empty() || name.size() > 64) {
        return false;
    }
    for (char c : name) {
        if (!isalnum((unsigned char)c) && c != '.' && c != '_' && c != '-') {
            return false;
        }
    }
    return true;
}

// The caller owns the returned array, which holds one hex string per entry and keeps the input
// order.
cJSON *hex_list(const std::vector<Bytes> &list) {
    cJSON *a = cJSON_CreateArray();
    for (const Bytes &b : list) {
        cJSON_AddItemToArray(a, cJSON_CreateString(hex_of(b).c_str()));
    }
    return a;
}

}  // namespace

// Every line gets a reply, even one that does not parse: "cmd" falls back to "?" and "ok" starts
// true until a handler calls failed. cJSON lookups on a null cmd return null, so the reply fields
// are filled before the parse check.
cJSON *All::handle(const std::string &line, bool *quit) {
    cJSON *reply = cJSON_CreateObject();
    cJSON *cmd = cJSON_ParseWithLength(line.data(), line.size());
    const cJSON *name = cJSON_GetObjectItemCaseSensitive(cmd, "cmd");
    cJSON_AddStringToObject(reply, "cmd", cJSON_IsString(name) ? name->valuestring : "?");
    cJSON_AddTrueToObject(reply, "ok");
    // "seq" of any JSON type is echoed. It is deep-copied because cmd is deleted before the reply
    // is returned.
    const cJSON *seq = cJSON_GetObjectItemCaseSensitive(cmd, "seq");
    if (seq != nullptr) {
        cJSON_AddItemToObject(reply, "seq", cJSON_Duplicate(seq, true));
    }
    std::string c = cJSON_IsString(name) ? name->valuestring : "";
    // Input such as "[1]" parses but is not an object, so it fails here with "cmd" reported as
    // "?".
    if (cmd == nullptr || !cJSON_IsObject(cmd)) {
        failed(reply, "not a JSON object");
    } else if (c.empty()) {
        failed(reply, "no \"cmd\"");
    } else if (c == "content") {
        content(cmd, reply);
    } else if (c == "gateway_send") {
        gateway_send(cmd, reply);
    } else if (c == "gateway_expect") {
        gateway_expect(cmd, reply);
    } else if (c == "gateway_forget") {
        // Replies with how many kept gateway messages were discarded.
        cJSON_AddNumberToObject(reply, "dropped", (double)gateway_.forget());
    } else if (c == "gateway_drop") {
        // Replies with the number of the connection that was closed. It fails only when there is
        // no current connection.
        int conn = 0;
        if (gateway_.drop(&conn)) {
            cJSON_AddNumberToObject(reply, "conn", conn);
        } else {
            failed(reply, "no gateway connection");
        }
    } else if (c == "fetch") {
        fetch(cmd, reply);
    } else if (c == "monitor") {
        // "quit" only sets *quit and keeps ok true; the reply is still returned to the caller.
        monitor(cmd, reply);
    } else if (c == "quit") {
        *quit = true;
    } else {
        failed(reply, "unknown command " + c);
    }
    // Handlers only borrow pointers into cmd. Nothing from the parsed command may outlive this
    // delete, which is why seq was duplicated above.
    cJSON_Delete(cmd);
    return reply;
}

// The lookup is by exact name. The returned pointer stays valid across later inserts, because
// std::map does not move its nodes.
const Declared *All::declared(const cJSON *name, std::string *error) const {
    if (!cJSON_IsString(name)) {
        *error = "a content name is wanted";
        return nullptr;
    }
    auto it = contents_.find(name->valuestring);
    if (it == contents_.end()) {
        *error = std::string("no content ") + name->valuestring;
        return nullptr;
    }
    return &it->second;
}

// Declaring is idempotent. The same name with the same size and seed returns the same reply
// without registering anything again, while another size or seed for that name fails. A first
// declaration registers the content on both seeds, the hub and the origin before it records the
// name.
cJSON *All::content(const cJSON *cmd, cJSON *reply) {
    const cJSON *n = cJSON_GetObjectItemCaseSensitive(cmd, "name");
    uint64_t size = 0, seed = 0;
    if (!cJSON_IsString(n) || !valid_name(n->valuestring)) {
        return failed(reply, "name: 1 to 64 of A-Z a-z 0-9 . _ -");
    }
    // A size of 0 is refused here, so every declared content has at least one byte.
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "size"), &size) || size == 0 ||
        size > kMaxContentSize) {
        return failed(reply, "size: 1 to 8 GiB");
    }
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "seed"), &seed)) {
        return failed(reply, "seed: a u64");
    }
    std::string name = n->valuestring;
    auto it = contents_.find(name);
    if (it != contents_.end() && (it->second.size != size || it->second.seed != seed)) {
        return failed(reply, "content " + name + " was declared with another size or seed");
    }
    if (it == contents_.end()) {
        Declared d;
        d.seed = seed;
        d.size = size;
        // The gcid, cid and per-block bcids are all derived from seed and size alone. Declaring
        // the same pair under two names therefore gives the same ids.
        d.ids = localnet::fixture_ids(seed, size);
        localnet::seed::Content c;
        c.seed = seed;
        c.size = size;
        seed1_.add_content(d.ids.gcid, c);
        seed2_.add_content(d.ids.gcid, c);
        // The hub names seed2 alone for this gcid. seed1 holds the same content but is reached
        // only when a command names it, for example through a "peers" field.
        localnet::phub::Peer p;
        p.peer_id = seed2_.peer_id();
        p.tcp_port = seed2_.port();
        p.capability = 0x04;
        hub_.set_peers(d.ids.gcid, {p});
        compat::testing::HttpReply file;
        file.serve_file = true;
        file.keep_alive = true;
        file.generated_size = size;
        // The origin serves bytes generated on demand for each requested range, so the whole
        // content is never held in memory. The seed is captured by value.
        file.source = [seed](uint64_t offset, size_t length) {
            std::string out(length, '\0');
            localnet::fixture_fill(seed, offset, reinterpret_cast<uint8_t *>(out.data()), length);
            return out;
        };
        origin_.route("/" + name, file);
        // The entry is recorded only after every server has the content. `it` now points at the
        // new entry for the reply below.
        it = contents_.emplace(name, std::move(d)).first;
    }
    const Declared &d = it->second;
    cJSON_AddStringToObject(reply, "name", name.c_str());
    cJSON_AddNumberToObject(reply, "size", (double)size);
    // 2^53 is the limit up to which a double holds every integer exactly. Larger seeds are sent as
    // a decimal string so the driver reads back the exact value; for example, 2^63 becomes
    // "9223372036854775808".
    if ((double)seed <= 9007199254740992.0) {
        cJSON_AddNumberToObject(reply, "seed", (double)seed);
    } else {
        cJSON_AddStringToObject(reply, "seed", std::to_string(seed).c_str());
    }
    cJSON_AddStringToObject(reply, "gcid", hex_of(d.ids.gcid).c_str());
    cJSON_AddStringToObject(reply, "cid", hex_of(d.ids.cid).c_str());
    cJSON_AddNumberToObject(reply, "block_size", localnet::kFixtureBlock);
    cJSON_AddItemToObject(reply, "bcids", hex_list(d.ids.bcids));
    cJSON_AddStringToObject(reply, "url", origin_.url("/" + name).c_str());
    return reply;
}

// Called by fields_from_json for field kinds it resolves through this object. "gcid", "cid" and
// "blocks" take a declared content name, and "peers" takes a list of seed names. Any other kind
// returns false without setting *error.
bool All::field_kind(const std::string &kind, const cJSON *value, Bytes *raw, std::string *error) {
    if (kind == "gcid" || kind == "cid" || kind == "blocks") {
        const Declared *d = declared(value, error);
        if (d == nullptr) {
            return false;
        }
        if (kind == "gcid") {
            *raw = d->ids.gcid;
        } else if (kind == "cid") {
            *raw = d->ids.cid;
        } else {
            // There is one record per bcid, holding offset, length and bcid, and only the last
            // block can be shorter. With block size B and a content of 2B+100 bytes, the third
            // record has offset 2B and length 100.
            std::vector<Bytes> blocks;
            for (size_t i = 0; i < d->ids.bcids.size(); i++) {
                uint64_t offset = (uint64_t)i * localnet::kFixtureBlock;
                uint32_t length =
                    (uint32_t)std::min<uint64_t>(localnet::kFixtureBlock, d->size - offset);
                blocks.push_back(mgr::record_value(
                    {mgr::u64(1, offset), mgr::u32(2, length), mgr::bytes(3, d->ids.bcids[i])}));
            }
            *raw = mgr::array(0, blocks).raw;
        }
        return true;
    }
    // Each entry must be exactly "seed1" or "seed2". The first unknown entry fails the whole list,
    // and an empty list gives an empty array.
    if (kind == "peers") {
        if (!cJSON_IsArray(value)) {
            *error = "peers: a list of seed names";
            return false;
        }
        std::vector<Bytes> peers;
        for (const cJSON *s = value->child; s != nullptr; s = s->next) {
            const localnet::seed::SeedServer *seed =
                !cJSON_IsString(s)                     ? nullptr
                : strcmp(s->valuestring, "seed1") == 0 ? &seed1_
                : strcmp(s->valuestring, "seed2") == 0 ? &seed2_
                                                       : nullptr;
            if (seed == nullptr) {
                *error = "peers: seed1 or seed2";
                return false;
            }
            peers.push_back(
                mgr::record_value({mgr::str(1, seed->peer_id()), mgr::u8(2, 1), mgr::u32(3, 0x04),
                                   mgr::u32(4, 0x0100007F), mgr::u16(5, seed->port()),
                                   mgr::u16(6, 0), mgr::u8(7, 0), mgr::u8(8, 0), mgr::u32(9, 0)}));
        }
        *raw = mgr::array(0, peers).raw;
        return true;
    }
    // Any other kind returns false here.
    return false;
}

// The id must fit in 32 bits. "plain": true sends the message unencrypted, and every other value
// sends it encrypted. The reply carries the number of the connection it went out on.
cJSON *All::gateway_send(const cJSON *cmd, cJSON *reply) {
    uint64_t id = 0;
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "id"), &id) || id > 0xFFFFFFFFu) {
        return failed(reply, "id: a message id");
    }
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(cmd, "fields");
    // A missing "fields" is read as an empty list. The temporary array can be freed right away
    // because fields_of returns its own vector.
    cJSON *empty = cJSON_CreateArray();
    std::string error;
    auto fields = fields_of(list != nullptr ? list : empty, &error);
    cJSON_Delete(empty);
    if (!fields) {
        return failed(reply, error);
    }
    int conn = 0;
    bool plain = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(cmd, "plain"));
    if (!gateway_.send((uint32_t)id, *fields, plain, &conn, &error)) {
        return failed(reply, error);
    }
    cJSON_AddNumberToObject(reply, "conn", conn);
    return reply;
}

// The matching message is removed from the kept ones, so two expects for the same id need two
// messages. With no "where", any message with this id matches.
cJSON *All::gateway_expect(const cJSON *cmd, cJSON *reply) {
    uint64_t id = 0;
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "id"), &id) || id > 0xFFFFFFFFu) {
        return failed(reply, "id: a message id");
    }
    const cJSON *list = cJSON_GetObjectItemCaseSensitive(cmd, "where");
    std::vector<mgr::Field> where;
    if (list != nullptr) {
        std::string error;
        auto fields = fields_of(list, &error);
        if (!fields) {
            return failed(reply, "where: " + error);
        }
        where = std::move(*fields);
    }
    auto got = gateway_.expect((uint32_t)id, where, milliseconds(timeout_of(cmd)));
    if (!got) {
        return failed(reply, "timeout");
    }
    cJSON_AddItemToObject(reply, "message", mgr::message_json(got->message, got->conn));
    return reply;
}

// Downloads from a loopback peer port, either a declared content or an explicit gcid, size and
// seed. It runs "times" downloads one after another. Each run is emitted at once as a "fetch"
// event, so all run events reach the driver before this reply with the totals.
cJSON *All::fetch(const cJSON *cmd, cJSON *reply) {
    localnet::peer::Options o;
    std::string error;
    const cJSON *content_name = cJSON_GetObjectItemCaseSensitive(cmd, "content");
    if (content_name != nullptr) {
        const Declared *d = declared(content_name, &error);
        if (d == nullptr) {
            return failed(reply, error);
        }
        o.handshake.gcid = d->ids.gcid;
        o.handshake.file_size = d->size;
        o.seed = d->seed;
    } else {
        const cJSON *g = cJSON_GetObjectItemCaseSensitive(cmd, "gcid");
        // The gcid must decode to exactly 20 bytes, that is 40 hex characters, and the size must
        // not be 0.
        if (!cJSON_IsString(g) || !mgr::from_hex(g->valuestring, &o.handshake.gcid) ||
            o.handshake.gcid.size() != 20 ||
            !mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "size"), &o.handshake.file_size) ||
            o.handshake.file_size == 0 ||
            !mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "seed"), &o.seed)) {
            return failed(reply, "a content name, or gcid (40 hex), size and seed");
        }
    }
    // A missing "host" is accepted. If present, only the two loopback spellings pass.
    const cJSON *host = cJSON_GetObjectItemCaseSensitive(cmd, "host");
    if (host != nullptr &&
        (!cJSON_IsString(host) || (strcmp(host->valuestring, "127.0.0.1") != 0 &&
                                   strcmp(host->valuestring, "localhost") != 0))) {
        return failed(reply, "host: only 127.0.0.1");
    }
    uint64_t port = 0, offset = 0, length = 0, times = 1, p2p_id = kDefaultP2pId;
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "port"), &port) || port == 0 ||
        port > 65535) {
        return failed(reply, "port: 1 to 65535");
    }
    const cJSON *v = cJSON_GetObjectItemCaseSensitive(cmd, "offset");
    if (v != nullptr && !mgr::json_u64(v, &offset)) {
        return failed(reply, "offset: a u64");
    }
    // By default the length is the rest of the content after offset. The min stops the subtraction
    // from wrapping. With size 1000, offset 200 gives length 800; offset 1500 gives 0, which the
    // range check then refuses.
    length = o.handshake.file_size - std::min(offset, o.handshake.file_size);
    v = cJSON_GetObjectItemCaseSensitive(cmd, "length");
    if (v != nullptr && !mgr::json_u64(v, &length)) {
        return failed(reply, "length: a u64");
    }
    // The comparison is written as size - offset so that offset + length cannot overflow.
    if (offset >= o.handshake.file_size || length == 0 || length > o.handshake.file_size - offset) {
        return failed(reply, "offset and length: a range inside the content");
    }
    v = cJSON_GetObjectItemCaseSensitive(cmd, "times");
    if (v != nullptr && (!mgr::json_u64(v, &times) || times == 0 || times > kMaxTimes)) {
        return failed(reply, "times: 1 to 100");
    }
    v = cJSON_GetObjectItemCaseSensitive(cmd, "p2p_id");
    if (v != nullptr && !mgr::json_u64(v, &p2p_id)) {
        return failed(reply, "p2p_id: a u64");
    }
    const cJSON *enc = cJSON_GetObjectItemCaseSensitive(cmd, "encrypted");
    o.port = (uint16_t)port;
    o.offset = offset;
    o.length = length;
    o.handshake.p2p_id = p2p_id;
    // Encryption is on unless "encrypted" is literally false.
    o.handshake.encryption = cJSON_IsFalse(enc) ? 0 : 1;
    o.key_port = keys_.port();
    o.timeout_ms = timeout_of(cmd);
    o.allow_absent = true;

    cJSON *runs = cJSON_AddArrayToObject(reply, "runs");
    uint64_t handshakes = 0, matched = 0, absent = 0, mismatches = 0, bytes = 0;
    bool all_ok = true;
    auto t0 = Clock::now();
    // A stop request ends the loop early. The totals then cover only the runs that were made.
    for (uint64_t i = 0; i < times && !localnet::g_stop; i++) {
        auto start = Clock::now();
        localnet::peer::Result r = localnet::peer::download(o);
        auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
        // The code takes a result of 0xFF to mean that no handshake answer came. Such a run is
        // reported with result -1.
        bool answered = r.answer.result != 0xFF;
        // A run counts as a mismatch only when its error text starts with "mismatch at".
        bool mismatch = r.error.rfind("mismatch at", 0) == 0;
        handshakes += answered ? 1 : 0;
        // A run is matched only if it succeeded with no absent pieces. Absent pieces are summed
        // over all runs.
        matched += r.ok && r.absent == 0 ? 1 : 0;
        absent += r.absent;
        mismatches += mismatch ? 1 : 0;
        bytes += r.bytes;
        all_ok = all_ok && r.ok;
        cJSON *run = event("fetch");
        cJSON_AddNumberToObject(run, "run", (double)i);
        cJSON_AddBoolToObject(run, "ok", r.ok);
        cJSON_AddBoolToObject(run, "answered", answered);
        cJSON_AddNumberToObject(run, "result", answered ? r.answer.result : -1);
        cJSON_AddNumberToObject(run, "encryption", r.answer.encryption);
        cJSON_AddNumberToObject(run, "bytes", (double)r.bytes);
        cJSON_AddNumberToObject(run, "pieces", r.pieces);
        cJSON_AddNumberToObject(run, "absent", r.absent);
        cJSON_AddNumberToObject(run, "ms", (double)ms);
        add_text(run, "error", r.error);
        // runs gets a copy without the "event" key, and the original is emitted. emit deletes its
        // argument, so the copy must be taken first.
        cJSON *copy = cJSON_Duplicate(run, true);
        cJSON_DeleteItemFromObjectCaseSensitive(copy, "event");
        cJSON_AddItemToArray(runs, copy);
        emit(run);
    }
    cJSON_AddNumberToObject(reply, "handshakes", (double)handshakes);
    cJSON_AddNumberToObject(reply, "matched", (double)matched);
    cJSON_AddNumberToObject(reply, "absent", (double)absent);
    cJSON_AddNumberToObject(reply, "mismatches", (double)mismatches);
    cJSON_AddNumberToObject(reply, "bytes", (double)bytes);
    cJSON_AddNumberToObject(
        reply, "ms", (double)std::chrono::duration_cast<milliseconds>(Clock::now() - t0).count());
    // The totals stay in the reply, but ok turns false if any single run failed.
    if (!all_ok) {
        failed(reply, "a run did not get every piece");
    }
    return reply;
}

// Both port and a string query are required. A missing key is passed on as an empty string, as is
// an explicit "".
cJSON *All::monitor(const cJSON *cmd, cJSON *reply) {
    uint64_t port = 0;
    const cJSON *query = cJSON_GetObjectItemCaseSensitive(cmd, "query");
    if (!mgr::json_u64(cJSON_GetObjectItemCaseSensitive(cmd, "port"), &port) || port == 0 ||
        port > 65535 || !cJSON_IsString(query)) {
        return failed(reply, "port and query wanted");
    }
    const cJSON *key = cJSON_GetObjectItemCaseSensitive(cmd, "key");
    if (key != nullptr && !cJSON_IsString(key)) {
        return failed(reply, "key: a text");
    }
    std::string answer, error;
    if (!monitor_answer((uint16_t)port, query->valuestring, key != nullptr ? key->valuestring : "",
                        timeout_of(cmd), &answer, &error)) {
        return failed(reply, error);
    }
    add_text(reply, "answer", answer);
    return reply;
}

}  // namespace localnet::all
