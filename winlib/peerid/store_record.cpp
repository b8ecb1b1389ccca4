/*
 * Turns a peerid_record into the "computer" text and back: a bencoded dictionary of its three
 * strings, scrambled from the fixed initial state with counter 0, then written as hex. Each call
 * starts its own state, so any text made here unscrambles correctly on its own.
 */
#include "peerid/store_record.h"

#include <sstream>

#include "bencoding/codec.h"
#include "crypto/hex.h"
#include "peerid/scrambler.h"

namespace kq {

std::string peerid_record_to_text(const peerid_record &record) {
    bencoding::var dict;
    dict["serial"].set_string(record.serial);
    dict["mac"].set_string(record.mac);
    dict["hash"].set_string(record.hash);
    std::ostringstream os;
    bencoding::encode(os, dict);
    std::string bytes = os.str();
    uint32_t state = peerid_store_initial_state, counter = 0;
    peerid_store_scramble(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size(), &state,
                          &counter);
    return hex_encode(bytes);
}

bool peerid_record_from_text(std::string_view text, peerid_record &record) {
    // The record is cleared first, so a false return leaves all three fields empty.
    record = peerid_record{};
    // The length is rounded down to even; for example, 7 hex digits are read as 6.
    std::string bytes = hex_decode(text.substr(0, text.size() & ~size_t(1)));
    if (bytes.empty()) {
        return false;
    }
    uint32_t state = peerid_store_initial_state, counter = 0;
    peerid_store_unscramble(reinterpret_cast<uint8_t *>(bytes.data()), bytes.size(), &state,
                            &counter);
    std::istringstream is(bytes);
    bencoding::var value;
    bencoding::decode(is, value);
    // Whatever decoded counts, as far as it has the right types.
    record.serial = value["serial"].as_string();
    record.mac = value["mac"].as_string();
    record.hash = value["hash"].as_string();
    return true;
}

}  // namespace kq
