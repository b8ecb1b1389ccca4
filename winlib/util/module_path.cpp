#include "util/module_path.h"

#include <dlfcn.h>

#include "util/utf.h"

namespace kq {

// Found from the address of this very function, as the system finds the
// module whose memory holds an address.
std::u16string get_current_module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&get_current_module_path), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    return utf8_to_utf16(info.dli_fname);
}

}  // namespace kq
