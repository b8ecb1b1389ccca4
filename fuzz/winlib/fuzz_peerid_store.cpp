// The "computer" text of pub_store.dat goes through hex, the unscrambler and
// the bencode decoder; any text reads as a record or as nothing, and a
// record written back reads the same.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "peerid/store_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    kq::peerid_record record, again;
    if (!kq::peerid_record_from_text(text, record)) {
        return 0;
    }
    if (!kq::peerid_record_from_text(kq::peerid_record_to_text(record), again) ||
        again.serial != record.serial || again.mac != record.mac || again.hash != record.hash) {
        std::abort();
    }
    return 0;
}
