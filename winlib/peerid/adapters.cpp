/*
 * Reads the system adapter list through GetAdaptersInfo and hands it to the adapter_filter
 * functions.
 */
#include "peerid/adapters.h"

#include <cstring>
#include <memory>

#include "kqwin32/windows.h"

namespace kq {

std::vector<adapter_entry> list_adapters() {
    auto buffer = std::make_unique<IP_ADAPTER_INFO[]>(max_adapters);
    ULONG size = static_cast<ULONG>(max_adapters * sizeof(IP_ADAPTER_INFO));
    std::vector<adapter_entry> adapters;
    if (GetAdaptersInfo(buffer.get(), &size) != ERROR_SUCCESS) {
        return adapters;
    }
    const IP_ADAPTER_INFO *info = buffer.get();
    // Follows the Next chain inside the buffer and stops after max_adapters records, even if the
    // chain goes on.
    for (size_t i = 0; info != nullptr && i < max_adapters; ++i, info = info->Next) {
        adapter_entry entry;
        // strnlen keeps the copy inside the Description array when no terminator is found there.
        entry.description.assign(info->Description,
                                 strnlen(info->Description, sizeof info->Description));
        std::memcpy(entry.address, info->Address, sizeof entry.address);
        adapters.push_back(std::move(entry));
    }
    return adapters;
}

std::string choose_adapter_mac() {
    return choose_adapter_mac(list_adapters());
}

bool is_adapter_present(std::string_view text) {
    return is_adapter_present(text, list_adapters());
}

}  // namespace kq
