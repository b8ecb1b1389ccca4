// Any bytes decode to a partial value or a failed stream; what decodes
// must encode and decode back to itself.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "bencoding/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::istringstream is(std::string(reinterpret_cast<const char *>(data), size));
    kq::bencoding::var value;
    kq::bencoding::decode(is, value);
    if (!is.fail()) {
        std::ostringstream os;
        kq::bencoding::encode(os, value);
        std::istringstream again(os.str());
        kq::bencoding::var copy;
        kq::bencoding::decode(again, copy);
        if (again.fail() || !(copy == value)) {
            std::abort();
        }
    }
    return 0;
}
