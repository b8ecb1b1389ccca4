// Any text gives "" or a URL without reading past its end; any URL encodes to
// a link that decodes to the URL with its printable escapes decoded. The
// replacement and escape helpers ride along.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fs/quillon_url.h"
#include "fs/text_replace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string url = kq::quillon_url_decode(text);
    if (url.size() > text.size()) {
        std::abort();
    }
    if (!text.empty() && kq::quillon_url_decode(kq::quillon_url_encode(text)) !=
                             kq::percent_decode_printable(text)) {
        std::abort();
    }
    // The first byte picks a pattern length; the rest is pattern then text.
    if (size > 1) {
        size_t n = data[0] % 8;
        std::string rest = text.substr(1);
        std::string pattern = rest.substr(0, n);
        std::string body = rest.substr(pattern.size());
        std::string same = kq::replace_all(body, pattern, pattern, true);
        if (same != body && !pattern.empty()) {
            // Replacing a match by itself may only change the letters' case.
            if (kq::replace_all(same, pattern, "", true) !=
                kq::replace_all(body, pattern, "", true)) {
                std::abort();
            }
        }
        if (pattern.empty() && same != body) {
            std::abort();
        }
    }
    return 0;
}
