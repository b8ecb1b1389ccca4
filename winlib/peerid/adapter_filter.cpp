/*
 * Picks the network adapter address that tells this PC apart. Each adapter's first six address
 * bytes become hex text. Adapters whose description holds a listed word are passed over, and texts
 * matching a wildcard pattern are refused. choose_adapter_mac and is_adapter_present both walk at
 * most max_adapters entries, in list order.
 */
#include "peerid/adapter_filter.h"

#include "crypto/hex.h"

namespace kq {

namespace {

// Addresses that do not tell one PC from another.
constexpr std::string_view filter_patterns[] = {
    "000000000000", "111111111111", "EE06756C0000", "05091D2A0000", "044B80808003",
    "8000600FE800", "NNFFFFFFNNNN", "005056C0NNNN", "44455354NNNN", "0000000000NN",
    "0800NN00000N", "000NNN00000N", "222222222222", "00E006095566", "02004C4F4F50",
    "0250F23D0001", "0600AF090C00", "101111111111", "F8F8F8F8F8F8", "FF075D0C0000",
};

// Matched case-sensitively; "VMare" is spelt so on purpose.
constexpr std::string_view skipped_words[] = {"PPP", "VMare", "Virtual", "SLIP", "P.P.P"};

// The lengths must agree, and "N" in the pattern accepts any character at that position. So
// "0000000000NN" matches "00000000001A" but not "0000000001AB".
bool matches(std::string_view pattern, std::string_view text) {
    if (pattern.size() != text.size()) {
        return false;
    }
    for (size_t i = 0; i < text.size(); ++i) {
        if (pattern[i] != 'N' && pattern[i] != text[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Bytes 6 and 7 are ignored, so addresses that differ only there give the same text.
std::string adapter_address_text(const adapter_entry &adapter) {
    return hex_encode(std::string_view(reinterpret_cast<const char *>(adapter.address), 6));
}

// Texts of any length other than 12 match no pattern, so "" is never filtered.
bool is_filtered_mac(std::string_view text) {
    for (std::string_view pattern : filter_patterns) {
        if (matches(pattern, text)) {
            return true;
        }
    }
    return false;
}

// A plain, case-sensitive substring search: "ppp" does not count as "PPP".
bool is_skipped_description(std::string_view description) {
    for (std::string_view word : skipped_words) {
        if (description.find(word) != description.npos) {
            return true;
        }
    }
    return false;
}

std::string choose_adapter_mac(const std::vector<adapter_entry> &adapters) {
    for (size_t i = 0; i < adapters.size() && i < max_adapters; ++i) {
        if (is_skipped_description(adapters[i].description)) {
            continue;
        }
        std::string text = adapter_address_text(adapters[i]);
        if (!is_filtered_mac(text)) {
            return text;
        }
    }
    return {};
}

// Descriptions are not checked here. A stored text from an adapter that choose_adapter_mac would
// skip still counts as present, as long as it is not filtered.
bool is_adapter_present(std::string_view text, const std::vector<adapter_entry> &adapters) {
    if (is_filtered_mac(text)) {
        return false;
    }
    for (size_t i = 0; i < adapters.size() && i < max_adapters; ++i) {
        if (adapter_address_text(adapters[i]) == text) {
            return true;
        }
    }
    return false;
}

}  // namespace kq
