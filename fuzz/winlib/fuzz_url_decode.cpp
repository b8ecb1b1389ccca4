// Any text decodes or gives ""; whatever decodes encodes back to a text that
// decodes to the same bytes. Hex decoding rides along.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/hex.h"
#include "crypto/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string bytes = kq::url_decode(text);
    if (kq::url_decode(kq::url_encode(bytes)) != bytes) {
        std::abort();
    }
    std::string raw = kq::hex_decode(text);
    if (!raw.empty() && kq::hex_decode(kq::hex_encode(raw)) != raw) {
        std::abort();
    }
    return 0;
}
