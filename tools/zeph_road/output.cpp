// zeph_road's output: the stamped lines, the JSON and field helpers behind
// them, and the gateway traffic as a person follows it.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "road.h"

namespace road {

// Set by Road::run; every say line shows the seconds since this point.
clock_type::time_point g_t0;
bool g_show = false;

// Output is printf-style and cut at 2047 characters. Each line is flushed so it shows in order
// with the children's output.
void say(const char *fmt, ...) {
    double s = std::chrono::duration<double>(clock_type::now() - g_t0).count();
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("[%5.1fs] %s\n", s, text);
    fflush(stdout);
}

// A null object, a missing name and a non-string value all give "", so callers cannot tell an
// empty string from an absent one.
std::string jstr(const cJSON *o, const char *name) {
    const cJSON *v = o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
    return cJSON_IsString(v) ? v->valuestring : "";
}

// An absent or non-numeric value gives missing.
double jnum(const cJSON *o, const char *name, double missing) {
    const cJSON *v = o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr;
    return cJSON_IsNumber(v) ? v->valuedouble : missing;
}

// Only a JSON true counts; a missing, false or non-boolean value gives false.
bool jtrue(const cJSON *o, const char *name) {
    return cJSON_IsTrue(o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, name) : nullptr);
}

// A decoded field of a gateway message (or of a decoded record) by tag.
const cJSON *field(const cJSON *fields, int tag) {
    // Returns the first element whose "tag" matches. cJSON_ArrayForEach accepts a null array, so
    // null fields give nullptr.
    const cJSON *f = nullptr;
    cJSON_ArrayForEach(f, fields) {
        if ((int)jnum(f, "tag") == tag) {
            return f;
        }
    }
    return nullptr;
}

const cJSON *fields_of(const cJSON *message) {
    return cJSON_GetObjectItemCaseSensitive(message, "fields");
}

// The field's bytes as a big-endian number (sizes 1 to 8).
uint64_t fuint(const cJSON *f, uint64_t missing) {
    // The hex text is parsed in base 16; for example, "0102" gives 258. Text that is absent, or
    // longer than 16 digits (over 8 bytes), gives missing.
    std::string hex = jstr(f, "hex");
    if (hex.empty() || hex.size() > 16) {
        return missing;
    }
    return strtoull(hex.c_str(), nullptr, 16);
}

std::string fhex(const cJSON *f) {
    return jstr(f, "hex");
}

const cJSON *frecord(const cJSON *f) {
    return f != nullptr ? cJSON_GetObjectItemCaseSensitive(f, "record") : nullptr;
}

const cJSON *farray(const cJSON *f) {
    return f != nullptr ? cJSON_GetObjectItemCaseSensitive(f, "array") : nullptr;
}

std::string upper(std::string s) {
    for (char &c : s) {
        c = (char)toupper((unsigned char)c);
    }
    return s;
}

// For example, "abcdef0123456789" becomes "ABCD...6789"; ids of 8 or fewer characters are only
// uppercased.
std::string short_id(const std::string &hex) {
    std::string u = upper(hex);
    return u.size() > 8 ? u.substr(0, 4) + "..." + u.substr(u.size() - 4) : u;
}

// Whole MiB print with no decimals, and other sizes with one: 4194304 gives "4 MiB" and 1572864
// gives "1.5 MiB".
std::string mib(uint64_t bytes) {
    char b[32];
    if (bytes % kMiB == 0) {
        snprintf(b, sizeof b, "%llu MiB", (unsigned long long)(bytes / kMiB));
    } else {
        snprintf(b, sizeof b, "%.1f MiB", (double)bytes / (double)kMiB);
    }
    return b;
}

// Takes ownership of line: it is kept in events_ and not deleted here, so count_events can read it
// later.
void Road::on_net_line(cJSON *line) {
    if (cJSON_GetObjectItemCaseSensitive(line, "note") != nullptr) {
        say("localnet: %s", jstr(line, "note").c_str());
    }
    if (jstr(line, "event") == "gateway" && g_show) {
        show_gateway(line);
    }
    if (jstr(line, "event") == "gateway_closed") {
        say("gateway: connection %d closed by %s", (int)jnum(line, "conn"),
            jstr(line, "by").c_str());
    }
    events_.push_back(line);
}

// The gateway traffic a person follows; pings and their answers left out.
void Road::show_gateway(const cJSON *ev) {
    const cJSON *m = cJSON_GetObjectItemCaseSensitive(ev, "message");
    int id = (int)jnum(m, "id");
    const cJSON *f = fields_of(m);
    bool in = jstr(ev, "dir") == "in";
    std::string who = in ? "node -> gateway" : "gateway -> node";
    // Messages 3 and 4 print nothing, and any id without a case prints only its number.
    switch (id) {
        case 1:
            say("%s: login, user %s", who.c_str(), jstr(field(f, 2), "str").c_str());
            break;
        case 2:
            say("%s: login_resp, result %llu", who.c_str(), (unsigned long long)fuint(field(f, 4)));
            break;
        case 17: {
            uint64_t r = fuint(field(f, 3));
            say("%s: deploy_task_result job %llu: %s", who.c_str(),
                (unsigned long long)fuint(field(f, 2)),
                r == 2 ? "finished" : ("result " + std::to_string(r)).c_str());
            break;
        }
        case 18:
        case 44:
            say("%s: %s job %llu", who.c_str(), id == 18 ? "assign_task" : "assign_url_task",
                (unsigned long long)fuint(field(f, 2)));
            break;
        case 19:
            say("%s: assign_task_resp job %llu: result %llu", who.c_str(),
                (unsigned long long)fuint(field(f, 2)), (unsigned long long)fuint(field(f, 3)));
            break;
        case 26: {
            const cJSON *items = farray(field(f, 2));
            int peers = cJSON_GetArraySize(items);
            say("%s: report_upload #%llu: %s to %d peer%s", who.c_str(),
                (unsigned long long)fuint(field(f, 8)), mib(fuint(field(f, 3), 0)).c_str(), peers,
                peers == 1 ? "" : "s");
            break;
        }
        case 29:
            say("%s: report_client_info", who.c_str());
            break;
        case 10:
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
        case 16: {
            // The names are indexed by id - 10, so ids 10 to 16 map to them in this order.
            static const char *const names[] = {
                "get_disk_info", "get_disk_info_resp", "get_gcidlist", "get_gcidlist_resp",
                "get_rc_info",   "get_rc_info_resp",   "delete_rc"};
            std::string extra;
            if (id == 13 || id == 15) {
                // Message 13 counts the array in its field 2 as gcids, and message 15 counts the
                // array in its field 3 as ranges.
                int n = cJSON_GetArraySize(farray(field(f, id == 13 ? 2 : 3)));
                extra = ", " + std::to_string(n) + (id == 13 ? " gcids" : " ranges");
            }
            say("%s: %s%s", who.c_str(), names[id - 10], extra.c_str());
            break;
        }
        case 32:
            say("%s: control_client %llu", who.c_str(), (unsigned long long)fuint(field(f, 2)));
            break;
        case 36:
            // The switch is field 4 of the record held in field 2. Each helper passes null
            // through, so a missing level gives fuint's default.
            say("%s: report_client_running_info, switch %llu", who.c_str(),
                (unsigned long long)fuint(field(frecord(field(f, 2)), 4)));
            break;
        case 3:
        case 4:
            break;
        default:
            say("%s: message %d", who.c_str(), id);
    }
}

}  // namespace road
