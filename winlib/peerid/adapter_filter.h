#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kq {

// One network adapter as the system lists it.
struct adapter_entry {
    std::string description;
    uint8_t address[8];
};

// At most this many adapters are looked at.
inline constexpr size_t max_adapters = 16;

// The first six address bytes as 12 upper-case hex digits.
std::string adapter_address_text(const adapter_entry &adapter);

// True when text matches a built-in pattern ("N" matches any character).
bool is_filtered_mac(std::string_view text);

// True when the description names a dial-up or virtual adapter.
bool is_skipped_description(std::string_view description);

// The address text of the first adapter that is neither skipped nor
// filtered; "" when none is left.
std::string choose_adapter_mac(const std::vector<adapter_entry> &adapters);

// True when text is not filtered and is the address text of a listed adapter.
bool is_adapter_present(std::string_view text, const std::vector<adapter_entry> &adapters);

}  // namespace kq
