// Network adapters from machine.ini [adapter0] ... [adapter15]:
// name, description, address (12 hex digits, ':' or '-' between pairs
// allowed), ip. An adapter without a readable address is left out.
#include <cstring>
#include <string>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/system_info.h"
#include "kqwin32/text.h"

namespace {

// GetAdaptersInfo builds an IP adapter list from up to kMaxAdapters machine.ini sections read by
// machine_adapters. Sections may be missing or skipped, and the adapters that remain are numbered
// 1, 2, 3 in order. The caller's buffer is filled as one array whose entries are chained by Next,
// so the whole list lives in that buffer.
constexpr int kMaxAdapters = 16;

struct Adapter {
    std::string name;
    std::string description;
    BYTE address[6];
    std::string ip;
};

bool parse_address(const std::string &text, BYTE out[6]) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ':' || c == '-') {
            // Separators only between pairs.
            if (digits.size() % 2 != 0 || digits.empty()) {
                return false;
            }
            continue;
        }
        if (compat::hex_digit_value(c) < 0) {
            return false;
        }
        digits.push_back(c);
    }
    if (digits.size() != 12) {
        return false;
    }
    // Each pair is read high digit first, so 1A gives 26.
    for (int i = 0; i < 6; ++i) {
        out[i] = static_cast<BYTE>(compat::hex_digit_value(digits[2 * i]) * 16 +
                                   compat::hex_digit_value(digits[2 * i + 1]));
    }
    return true;
}

std::vector<Adapter> machine_adapters() {
    auto ini = compat::machine_ini();
    std::vector<Adapter> adapters;
    for (int i = 0; i < kMaxAdapters; ++i) {
        std::string section = "adapter" + std::to_string(i);
        if (!ini->has_section(section)) {
            continue;
        }
        Adapter a;
        if (!parse_address(ini->text(section, "address", ""), a.address)) {
            continue;
        }
        // The default name uses the section number, so a nameless [adapter3] becomes {ADAPTER-3}.
        a.name = ini->text(section, "name", "{ADAPTER-" + std::to_string(i) + "}");
        a.description = ini->text(section, "description", "Ethernet Adapter");
        a.ip = ini->text(section, "ip", "0.0.0.0");
        adapters.push_back(std::move(a));
    }
    return adapters;
}

void copy_text(char *dest, size_t cap, const std::string &text) {
    // cap must be at least 1. Longer text is cut to cap - 1 bytes plus a NUL.
    size_t n = std::min(text.size(), cap - 1);
    std::memcpy(dest, text.data(), n);
    dest[n] = 0;
}

}  // namespace

DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) {
    if (pOutBufLen == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    std::vector<Adapter> adapters = machine_adapters();
    if (adapters.empty()) {
        return ERROR_NO_DATA;
    }
    const size_t needed = adapters.size() * sizeof(IP_ADAPTER_INFO);
    // A null buffer, or one too small for every entry, gets the needed size back with
    // ERROR_BUFFER_OVERFLOW. Three adapters need 3 * sizeof(IP_ADAPTER_INFO) bytes.
    if (pAdapterInfo == nullptr || *pOutBufLen < needed) {
        *pOutBufLen = static_cast<ULONG>(needed);
        return ERROR_BUFFER_OVERFLOW;
    }
    std::memset(pAdapterInfo, 0, needed);
    for (size_t i = 0; i < adapters.size(); ++i) {
        IP_ADAPTER_INFO &out = pAdapterInfo[i];
        const Adapter &a = adapters[i];
        out.Next = i + 1 < adapters.size() ? &pAdapterInfo[i + 1] : nullptr;
        out.ComboIndex = static_cast<DWORD>(i + 1);
        out.Index = static_cast<DWORD>(i + 1);
        copy_text(out.AdapterName, sizeof out.AdapterName, a.name);
        copy_text(out.Description, sizeof out.Description, a.description);
        out.AddressLength = 6;
        std::memcpy(out.Address, a.address, 6);
        out.Type = MIB_IF_TYPE_ETHERNET;
        copy_text(out.IpAddressList.IpAddress.String, sizeof out.IpAddressList.IpAddress.String,
                  a.ip);
        copy_text(out.IpAddressList.IpMask.String, sizeof out.IpAddressList.IpMask.String,
                  "255.255.255.0");
        out.CurrentIpAddress = &out.IpAddressList;
    }
    return ERROR_SUCCESS;
}
