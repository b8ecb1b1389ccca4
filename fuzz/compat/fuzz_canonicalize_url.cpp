// URLs reach InternetCanonicalizeUrlW from files and servers: any text must
// canonicalise or be refused without a crash, the call must respect every
// buffer size, and a canonical URL must stay as it is.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "kqwin32/text.h"
#include "kqwin32/wininet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) {
        return 0;
    }
    size_t cap = data[0];
    std::u16string url;
    for (size_t i = 1; i + 1 < size; i += 2) {
        url += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    }
    // The W call sees the text up to its first NUL.
    url.resize(std::min(url.size(), url.find(u'\0')));
    auto once = compat::canonicalize_url(url);
    if (once) {
        auto twice = compat::canonicalize_url(*once);
        if (!twice || *twice != *once) {
            std::abort();
        }
    }
    // The call through a buffer of the fuzzed size: never written past.
    std::vector<char16_t> buffer(cap == 0 ? 1 : cap);
    DWORD length = static_cast<DWORD>(cap);
    BOOL ok = InternetCanonicalizeUrlW(url.c_str(), buffer.data(), &length, ICU_BROWSER_MODE);
    if (ok && (!once || length != once->size() || buffer[length] != u'\0')) {
        std::abort();
    }
    if (!ok && once && cap > once->size()) {
        std::abort();
    }
    return 0;
}
