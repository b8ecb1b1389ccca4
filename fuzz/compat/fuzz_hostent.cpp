// The hostent builder writes a looked-up name and its addresses into a
// caller's buffer of any size and alignment: whatever the name, the number of
// addresses and the buffer, it must write inside the buffer or not at all.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "kqwin32/winsock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3) {
        return 0;
    }
    size_t buflen = (static_cast<size_t>(data[0]) << 3) | (data[1] & 7);
    size_t shift = data[1] >> 5;
    size_t count = data[2] % 24;
    data += 3;
    size -= 3;
    std::vector<uint32_t> addresses;
    for (size_t i = 0; i < count && size >= 4; ++i, data += 4, size -= 4) {
        uint32_t a;
        std::memcpy(&a, data, 4);
        addresses.push_back(a);
    }
    std::string_view name(reinterpret_cast<const char *>(data), size);
    // An exact-size heap block, so ASan sees any write past its end.
    auto block = std::make_unique<char[]>(buflen + shift + 1);
    char *buf = block.get() + shift;
    hostent *h = nullptr;
    int needed = compat::build_hostent(name, addresses, buf, static_cast<int>(buflen), &h);
    if (static_cast<size_t>(needed) <= buflen) {
        if (h == nullptr || std::memcmp(h->h_name, name.data(), name.size()) != 0) {
            std::abort();
        }
        size_t n = 0;
        while (h->h_addr_list[n] != nullptr) {
            ++n;
        }
        if (n != (addresses.size() < 16 ? addresses.size() : 16)) {
            std::abort();
        }
    } else if (h != nullptr) {
        std::abort();
    }
    return 0;
}
