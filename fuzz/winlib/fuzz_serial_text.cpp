// Device answers: the serial-text decoder and the storage descriptor reader
// never read outside what they were given.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "peerid/disk_identify.h"
#include "peerid/serial_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::string plain = kq::decode_serial_text(text, false);
    std::string swapped = kq::decode_serial_text(text, true);
    if (plain.size() > size || swapped.size() > size) {
        std::abort();
    }
    kq::storage_descriptor_serial(data, size);
    kq::smart_output_serial(data, size);
    kq::scsi_output_serial(data, size);
    std::string serial;
    kq::legacy_record_serial(data, size, serial);
    return 0;
}
