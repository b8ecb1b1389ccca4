/*
 * Extracts a drive serial from raw device answers. Each front-end checks the answer's length and
 * finds either the 512-byte ATA identify block or, for the storage descriptor, an offset to a
 * text, returning "" on any doubt. ata_identify_serial does the decoding that the identify-based
 * front-ends share.
 */
#include "peerid/disk_identify.h"

#include <algorithm>
#include <cstring>

#include "crypto/byte_order.h"
#include "peerid/serial_text.h"

namespace kq {

namespace {

bool is_alnum(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string without_blanks(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
    return text;
}

}  // namespace

std::string ata_identify_serial(const uint8_t *identify) {
    std::string text;
    for (int word = 10; word < 20; ++word) {
        // Each 16-bit word is little-endian, so its odd byte is taken first: bytes 'B','A' give
        // "AB".
        text.push_back(char(identify[2 * word + 1]));
        text.push_back(char(identify[2 * word]));
    }
    // find gives npos when there is no NUL, and min then keeps all 20 characters.
    text.resize(std::min(text.find('\0'), text.size()));
    return without_blanks(text);
}

std::string smart_output_serial(const uint8_t *out, size_t length) {
    // Needs the 16-byte header plus the 512-byte block, 528 bytes in all.
    if (out == nullptr || length < smart_output_header + ata_identify_size) {
        return {};
    }
    return ata_identify_serial(out + smart_output_header);
}

std::string scsi_output_serial(const uint8_t *out, size_t length) {
    // Needs 44 + 512 = 556 bytes.
    if (out == nullptr || length < scsi_identify_offset + ata_identify_size) {
        return {};
    }
    const uint8_t *identify = out + scsi_identify_offset;
    // A zero first model byte means no drive answered.
    if (identify[54] == 0) {
        return {};
    }
    return ata_identify_serial(identify);
}

std::string storage_descriptor_serial(const uint8_t *out, size_t length) {
    constexpr size_t serial_offset_field = 24;
    if (out == nullptr || length < serial_offset_field + 4) {
        return {};
    }
    const uint32_t offset = load_le32(out + serial_offset_field);
    // The offset comes from the device: it must point inside the answer at
    // a text that ends before the answer does.
    if (offset == 0 || offset >= length ||
        std::memchr(out + offset, 0, length - offset) == nullptr) {
        return {};
    }
    std::string text =
        decode_serial_text(reinterpret_cast<const char *>(out + offset), /*swap=*/true);
    // A serial counts when its first character is a letter or digit or, when it has at least 20
    // characters, its 20th one is. For example, " 1234" gives "".
    const bool counts =
        (!text.empty() && is_alnum(text[0])) || (text.size() >= 20 && is_alnum(text[19]));
    return counts ? without_blanks(text) : std::string();
}

bool legacy_record_serial(const uint8_t *record, size_t length, std::string &serial) {
    serial.clear();
    // 4108 = 12 header bytes + 8 drives × 512.
    if (record == nullptr || length < legacy_record_size) {
        return false;
    }
    bool any = false;
    for (int drive = 0; drive < 8; ++drive) {
        // Byte 4 + drive flags the drive and byte drive / 2 flags its controller, so drives 6 and
        // 7 share byte 3.
        if (record[4 + drive] == 0 || record[drive / 2] == 0) {
            continue;
        }
        // Drive 2's block starts at 12 + 2 × 512 = 1036.
        serial = ata_identify_serial(record + 12 + ata_identify_size * drive);
        any = any || !serial.empty();
    }
    return any;
}

}  // namespace kq
