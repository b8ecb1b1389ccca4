// get_peer_id: the first adapter's address as 12 upper-case hex digits and
// the first 4 characters of the computer name (upper case, '0'-padded).
// [pidvault] (machine.ini; on Windows pidvault.ini beside the DLL) drives the
// failure paths of its callers:
//   fail = <code>     return that code, write nothing
//   id_length = <n>   write only the first n characters (a short id)
//   report_length = <n>  report n as the length, whatever was written
#include <cstring>
#include <string>
#include <vector>

#include "kqwin32/windows.h"
#include "pidvault_platform.h"

#define KQ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kBadArgument = 1;
constexpr int kBufferTooSmall = 2;
constexpr int kNoAdapter = 3;
constexpr size_t kIdLength = 16;

bool first_adapter_text(std::string &text) {
    ULONG size = 0;
    if (GetAdaptersInfo(nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
        return false;
    }
    std::vector<IP_ADAPTER_INFO> adapters(size / sizeof(IP_ADAPTER_INFO) + 1);
    size = static_cast<ULONG>(adapters.size() * sizeof(IP_ADAPTER_INFO));
    if (GetAdaptersInfo(adapters.data(), &size) != ERROR_SUCCESS) {
        return false;
    }
    static const char kHex[] = "0123456789ABCDEF";
    text.clear();
    for (int i = 0; i < 6; ++i) {
        text.push_back(kHex[adapters[0].Address[i] >> 4]);
        text.push_back(kHex[adapters[0].Address[i] & 15]);
    }
    return true;
}

std::string name_part() {
    std::string name = compat::to_utf8(pidvault_computer_name());
    std::string part;
    for (char c : name) {
        if (part.size() == 4) {
            break;
        }
        part.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    part.resize(4, '0');
    return part;
}

}  // namespace

KQ_EXPORT int get_peer_id(char *buf, int *len) {
    if (auto forced = pidvault_setting("fail", 0); forced != 0) {
        return static_cast<int>(forced);
    }
    if (buf == nullptr || len == nullptr || *len < 0) {
        return kBadArgument;
    }
    std::string id;
    if (!first_adapter_text(id)) {
        return kNoAdapter;
    }
    id += name_part();
    auto keep = pidvault_setting("id_length", static_cast<int64_t>(kIdLength));
    if (keep >= 0 && static_cast<size_t>(keep) < id.size()) {
        id.resize(static_cast<size_t>(keep));
    }
    if (static_cast<size_t>(*len) < id.size()) {
        *len = static_cast<int>(id.size());
        return kBufferTooSmall;
    }
    std::memcpy(buf, id.data(), id.size());
    *len = static_cast<int>(pidvault_setting("report_length", static_cast<int64_t>(id.size())));
    compat::record(compat::Log::calls, "get_peer_id", {id, std::to_string(*len)});
    return 0;
}
