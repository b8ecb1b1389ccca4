/*
 * Reads commands from stdin line by line, splits each into words and hands it to one handler per
 * command name. Each handler answers with one JSON line: an "event" field, then the library's
 * return codes and values, or an "error" field when the arguments are refused. host_state holds
 * the library's entry points, the two folders given to init, and whether the last init succeeded.
 * init uninits first when that flag is set, state reads the id only when it is set, and the end of
 * the loop uninits a node still initialised.
 */
#include "host_commands.h"

#include <cJSON.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host_platform.h"

namespace {

constexpr int32_t kProductId = 210;
// All bits set: this is the quota passed to init when no limit is asked for.
constexpr uint64_t kNoQuota = 0xFFFFFFFFFFFFFFFFull;
// The user id init sets when no second argument is given.
constexpr uint64_t kDefaultUserId = 1001;

struct host_state {
    const zeph_lib *lib;
    const char *cfg;
    const char *data;
    bool initialised = false;
};

// answer takes ownership of doc: doc is deleted whether or not printing succeeded. The flush lets
// a driver reading the pipe see the line at once.
void answer(cJSON *doc) {
    char *text = cJSON_PrintUnformatted(doc);
    if (text != nullptr) {
        printf("%s\n", text);
        fflush(stdout);
    }
    free(text);
    cJSON_Delete(doc);
}

cJSON *reply(const std::string &event) {
    cJSON *doc = cJSON_CreateObject();
    cJSON_AddStringToObject(doc, "event", event.c_str());
    return doc;
}

void fail(const std::string &event, const char *why) {
    cJSON *doc = reply(event);
    // Error answers carry no rc, so a driver can tell a refused command from a library failure.
    cJSON_AddStringToObject(doc, "error", why);
    answer(doc);
}

// Whole decimal numbers only: a stray character is a bad argument, not 0.
bool parse_u64(const std::string &s, uint64_t *out) {
    // strtoull would accept "-1" and wrap it to 2^64-1, so a leading minus is refused first.
    if (s.empty() || s[0] == '-') {
        return false;
    }
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s.c_str(), &end, 10);
    // ERANGE flags values above 2^64-1. A trailing character, as in "12x", leaves end on 'x'.
    if (errno != 0 || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

bool parse_i32(const std::string &s, int32_t *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s.c_str(), &end, 10);
    // The s.empty() check is needed because strtoll on "" returns 0 with end already at the
    // terminator. "2147483648" parses but fails the range check.
    if (s.empty() || errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = (int32_t)v;
    return true;
}

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // The high nibble comes first, in uppercase: byte 0xAB gives "AB".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// 64-bit values as decimal text as well: JSON numbers lose them above 2^53.
void add_u64(cJSON *doc, const char *name, uint64_t v) {
    cJSON_AddNumberToObject(doc, name, (double)v);
    // For example, name "quota" adds "quota" and "quota_text". 2^53+1 becomes 9007199254740992 as
    // a number but stays exact as text.
    std::string text = std::string(name) + "_text";
    cJSON_AddStringToObject(doc, text.c_str(), std::to_string(v).c_str());
}

std::string zeph_id(const host_state &h) {
    unsigned char id[32] = {};
    // The library fills the zeroed 32-byte buffer; only its first ZEPH_ID_LEN bytes are shown. A
    // nonzero rc gives an empty id.
    if (h.lib->zeph_client_get_zephid((char *)id, sizeof id) != 0) {
        return "";
    }
    return hex(id, ZEPH_ID_LEN);
}

// Steps of the client's start: uninit a node still there, init with the
// quota (0 GiB = no quota), then the member's user id.
void cmd_init(host_state &h, const std::vector<std::string> &a) {
    uint64_t gib = 0;
    uint64_t user = kDefaultUserId;
    // a[0] is the verb. More than two arguments, a non-number, or a gib above 2^34-1 (whose byte
    // count would not fit in 64 bits) is refused before any library call.
    if ((a.size() > 1 && !parse_u64(a[1], &gib)) || (a.size() > 2 && !parse_u64(a[2], &user)) ||
        a.size() > 3 || gib > (kNoQuota >> 30)) {
        fail("init", "usage: init [quota_gib [user_id]]");
        return;
    }
    cJSON *doc = reply("init");
    // A repeated init first uninits the node and reports that rc as uninit_rc.
    if (h.initialised) {
        cJSON_AddNumberToObject(doc, "uninit_rc", h.lib->zeph_client_uninit());
        h.initialised = false;
    }
    // For example, init 2 gives 2<<30 = 2147483648 bytes, and init 0 gives kNoQuota.
    uint64_t quota = gib == 0 ? kNoQuota : gib << 30;
    int rc = h.lib->zeph_client_init(kProductId, h.cfg, (int32_t)strlen(h.cfg), h.data,
                                     (int32_t)strlen(h.data), quota);
    cJSON_AddNumberToObject(doc, "rc", rc);
    add_u64(doc, "quota", quota);
    // The flag and the user id follow only a successful init, so a failed init leaves the host
    // uninitialised.
    if (rc == 0) {
        h.initialised = true;
        cJSON_AddNumberToObject(doc, "user_rc", h.lib->zeph_client_set_user_id(user));
        add_u64(doc, "user_id", user);
    }
    answer(doc);
}

// Start, then no limits until someone sets them, as the client does before
// the login answers.
void cmd_start(host_state &h) {
    cJSON *doc = reply("start");
    int rc = h.lib->zeph_client_start();
    cJSON_AddNumberToObject(doc, "rc", rc);
    if (rc == 0) {
        cJSON_AddNumberToObject(doc, "upload_speed_rc", h.lib->zeph_client_set_upload_speed(0));
        cJSON_AddNumberToObject(doc, "deploy_speed_rc", h.lib->zeph_client_set_deploy_speed(0));
        cJSON_AddStringToObject(doc, "zeph_id", zeph_id(h).c_str());
    }
    answer(doc);
}

void cmd_speed(host_state &h, const std::vector<std::string> &a) {
    cJSON *doc = reply("speed");
    if (a.size() == 1) {
        int32_t deploy = 0, upload = 0, max_upload = 0, max_deploy = 0;
        cJSON_AddNumberToObject(
            doc, "rc", h.lib->zeph_client_get_speed(&deploy, &upload, &max_upload, &max_deploy));
        cJSON_AddNumberToObject(doc, "deploy", deploy);
        cJSON_AddNumberToObject(doc, "upload", upload);
        cJSON_AddNumberToObject(doc, "max_upload", max_upload);
        cJSON_AddNumberToObject(doc, "max_deploy", max_deploy);
        answer(doc);
        return;
    }
    int32_t limit = 0;
    if (a.size() != 3 || (a[1] != "upload" && a[1] != "deploy") || !parse_i32(a[2], &limit)) {
        // doc is dropped because fail builds an answer of its own.
        cJSON_Delete(doc);
        fail("speed", "usage: speed [upload|deploy LIMIT]");
        return;
    }
    int rc = a[1] == "upload" ? h.lib->zeph_client_set_upload_speed(limit)
                              : h.lib->zeph_client_set_deploy_speed(limit);
    cJSON_AddStringToObject(doc, "which", a[1].c_str());
    cJSON_AddNumberToObject(doc, "limit", limit);
    cJSON_AddNumberToObject(doc, "rc", rc);
    answer(doc);
}

// upnp set tcp|udp:LOCAL:EXTERNAL ... | upnp unset
void cmd_upnp(host_state &h, const std::vector<std::string> &a) {
    if (a.size() == 2 && a[1] == "unset") {
        cJSON *doc = reply("upnp");
        cJSON_AddNumberToObject(doc, "rc", h.lib->zeph_client_unset_upnp());
        answer(doc);
        return;
    }
    std::vector<zeph_upnp_item> items;
    bool ok = a.size() >= 2 && a[1] == "set";
    for (size_t i = 2; ok && i < a.size(); i++) {
        char proto[8] = {};
        unsigned local = 0, external = 0;
        char extra = 0;
        // %c catches anything after the external port, so only a match of exactly three
        // conversions passes. "tcp:80:8080" gives 3; "tcp:80:8080x" gives 4 and is refused.
        ok = sscanf(a[i].c_str(), "%3[a-z]:%u:%u%c", proto, &local, &external, &extra) == 3 &&
             (strcmp(proto, "tcp") == 0 || strcmp(proto, "udp") == 0) && local <= 0xFFFF &&
             external <= 0xFFFF;
        // udp is sent as 1 and tcp as 0. Both ports were checked against 0xFFFF before the
        // narrowing.
        items.push_back({(uint16_t)(proto[0] == 'u' ? 1 : 0), (uint16_t)local, (uint16_t)external});
    }
    if (!ok) {
        fail("upnp", "usage: upnp set tcp|udp:LOCAL:EXTERNAL ... | upnp unset");
        return;
    }
    cJSON *doc = reply("upnp");
    cJSON_AddNumberToObject(doc, "rc",
                            h.lib->zeph_client_set_upnp_items(
                                items.empty() ? nullptr : items.data(), (uint32_t)items.size()));
    cJSON_AddNumberToObject(doc, "items", (double)items.size());
    answer(doc);
}

void cmd_clientinfo(host_state &h) {
    cJSON *doc = reply("clientinfo");
    char *text = nullptr;
    int rc = h.lib->zeph_get_clientinfo(&text);
    cJSON_AddNumberToObject(doc, "rc", rc);
    if (rc == 0 && text != nullptr) {
        // The library's text is embedded as a JSON object when it parses, and copied as a string
        // otherwise. It goes back to the library's own free only after that copy.
        cJSON *info = cJSON_Parse(text);
        if (info != nullptr) {
            cJSON_AddItemToObject(doc, "doc", info);
        } else {
            cJSON_AddStringToObject(doc, "text", text);
        }
        h.lib->zeph_free_clientinfo(text);
    }
    answer(doc);
}

void cmd_space(host_state &h) {
    cJSON *doc = reply("space");
    uint64_t quota = 0, used = 0;
    // quota and used start at 0, so a failing call still reports 0 beside its rc.
    cJSON_AddNumberToObject(doc, "rc", h.lib->zeph_client_get_current_space(&quota, &used));
    add_u64(doc, "quota", quota);
    add_u64(doc, "used", used);
    answer(doc);
}

void cmd_state(host_state &h) {
    cJSON *doc = reply("state");
    int32_t state = 0, code = 0;
    int rc = h.lib->zeph_client_get_state(&state, &code);
    cJSON_AddNumberToObject(doc, "rc", rc);
    cJSON_AddNumberToObject(doc, "state", state);
    cJSON_AddNumberToObject(doc, "code", code);
    cJSON_AddNumberToObject(doc, "running", h.lib->zeph_client_get_status());
    cJSON_AddStringToObject(doc, "zeph_id", h.initialised ? zeph_id(h).c_str() : "");
    answer(doc);
}

void cmd_stats() {
    cJSON *doc = reply("stats");
    add_u64(doc, "heap", host_live_heap());
    cJSON_AddNumberToObject(doc, "fds", host_open_handles());
    cJSON_AddNumberToObject(doc, "threads", host_thread_count());
    answer(doc);
}

std::vector<std::string> words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    std::string w;
    // Runs of whitespace collapse, so a blank line gives no words and is skipped by the loop.
    while (in >> w) {
        out.push_back(w);
    }
    return out;
}

// One line of in without its end; false at the end of input.
bool read_line(FILE *in, std::string *line) {
    line->clear();
    for (int c = fgetc(in); c != EOF; c = fgetc(in)) {
        if (c == '\n') {
            return true;
        }
        // A '\r' before the newline is kept here and later dropped by words as whitespace. A last
        // line without a newline still counts; an empty tail does not.
        line->push_back((char)c);
    }
    return !line->empty();
}

}  // namespace

int host_run_commands(const zeph_lib &lib, const char *cfg_dir, const char *data_dir) {
    host_state h{&lib, cfg_dir, data_dir};
    std::string line;
    bool quit = false;
    while (!quit && read_line(stdin, &line)) {
        std::vector<std::string> a = words(line);
        if (a.empty()) {
            continue;
        }
        const std::string &c = a[0];
        if (c == "init") {
            cmd_init(h, a);
        } else if (c == "start") {
            cmd_start(h);
        } else if (c == "stop") {
            cJSON *doc = reply("stop");
            // stop leaves initialised set, so a quit after stop still uninits.
            cJSON_AddNumberToObject(doc, "rc", lib.zeph_client_stop());
            answer(doc);
        } else if (c == "uninit") {
            cJSON *doc = reply("uninit");
            cJSON_AddNumberToObject(doc, "rc", lib.zeph_client_uninit());
            // The flag is cleared whatever the rc, so a later init does not uninit again.
            h.initialised = false;
            answer(doc);
        } else if (c == "speed") {
            cmd_speed(h, a);
        } else if (c == "upnp") {
            cmd_upnp(h, a);
        } else if (c == "clientinfo") {
            cmd_clientinfo(h);
        } else if (c == "space") {
            cmd_space(h);
        } else if (c == "state") {
            cmd_state(h);
        } else if (c == "stats") {
            cmd_stats();
        } else if (c == "quit") {
            quit = true;
        } else {
            fail(c, "unknown command");
        }
    }
    // A node left running is shut down so the process ends with its threads
    // joined.
    cJSON *doc = reply("quit");
    // This point is reached on quit and on end of input alike, so a driver that only closes stdin
    // still gets the quit answer.
    if (h.initialised) {
        cJSON_AddNumberToObject(doc, "uninit_rc", lib.zeph_client_uninit());
    }
    answer(doc);
    return 0;
}
