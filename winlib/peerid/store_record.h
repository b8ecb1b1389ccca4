#pragma once

#include <string>
#include <string_view>

namespace kq {

// The machine record of pub_store.dat: the serial it was written for, the
// adapter text and the hash.
struct peerid_record {
    std::string serial;
    std::string mac;
    std::string hash;
};

// The "computer" text: the bencoded dictionary, scrambled, as upper-case hex.
std::string peerid_record_to_text(const peerid_record &record);

// The reverse. Pairs of hex digits of either case (an odd last digit is
// ignored); entries that are missing or no strings read as "". False when
// the text holds no bytes.
bool peerid_record_from_text(std::string_view text, peerid_record &record);

}  // namespace kq
