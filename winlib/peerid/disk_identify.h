#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kq {

// Sizes of the device answers the serial methods read.
inline constexpr size_t ata_identify_size = 512;
inline constexpr size_t smart_output_header = 16;
inline constexpr size_t scsi_identify_offset = 28 + 16;  // control header, command header
inline constexpr size_t legacy_record_size = 4108;

// The serial of one ATA identify block: words 10 to 19, high byte first,
// with every blank removed.
std::string ata_identify_serial(const uint8_t *identify);

// Each method's serial from its device answer (bytes returned); "" when the
// answer is too short, points outside itself, or holds no serial.
std::string smart_output_serial(const uint8_t *out, size_t length);
std::string scsi_output_serial(const uint8_t *out, size_t length);
std::string storage_descriptor_serial(const uint8_t *out, size_t length);
// The record of the older platform's driver: the serial of the last drive
// flagged present (with its controller), and true when any of them gave one.
bool legacy_record_serial(const uint8_t *record, size_t length, std::string &serial);

}  // namespace kq
