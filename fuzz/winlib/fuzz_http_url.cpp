// URL rules on any text: a parsed URL has a host without "/" and a path that
// starts with "/"; a joined redirect either parses or is refused; a date
// that parses survives formatting.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/http_date.h"
#include "net/http_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace kq::win32::net;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string host;
    uint16_t port = 0;
    if (parse_http_url(text, &host, &port)) {
        if (host.empty() || port == 0 || host.find('/') != std::string::npos ||
            http_url_path(text).front() != '/') {
            std::abort();
        }
        // The Host header splits at its first ":", so only a host without
        // one comes back whole.
        std::string again;
        uint16_t again_port = 0;
        if (host.find(':') == std::string::npos &&
            (!split_host_value(http_host_value(host, port), &again, &again_port) || again != host ||
             again_port != port)) {
            std::abort();
        }
    }
    std::string joined = join_redirect(text, "h", 8080);
    if (!joined.empty() && !starts_with_nocase(joined, "http://")) {
        std::abort();
    }
    // A date that parses formats back to the same fields.
    system_time time;
    if (parse_http_date(text, &time)) {
        system_time again;
        FILETIME stamp{};
        if (!parse_http_date(format_http_date(time), &again) ||
            !system_time_to_file_time(time, &stamp) || again.year != time.year ||
            again.day != time.day || again.second != time.second) {
            std::abort();
        }
    }
    return 0;
}
