// The first disk as the peer identity asks for it: "\\.\PhysicalDrive0"
// exists when machine.ini [disk] serial is set and answers the SMART version
// and identify calls and the storage property query with that serial.
#include <algorithm>
#include <cstring>
#include <string>

#include "kqwin32/errors.h"
#include "kqwin32/files.h"
#include "kqwin32/handles.h"
#include "kqwin32/machine.h"
#include "kqwin32/system_info.h"
#include "kqwin32/text.h"

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";
constexpr std::u16string_view kFirstDisk = u"\\\\.\\PhysicalDrive0";
constexpr char kModel[] = "KQ VIRTUAL DISK";

constexpr size_t kIdentifySize = 512;
constexpr size_t kVersionSize = 24;
constexpr size_t kCommandInSize = 32;
constexpr size_t kCommandOutHeader = 16;
constexpr size_t kCommandOffset = 10;  // IDEREGS.bCommandReg in SENDCMDINPARAMS
constexpr size_t kDriveNumberOffset = 12;
constexpr size_t kQuerySize = 12;
constexpr size_t kDescriptorHeader = 36;

class DiskDevice : public compat::KernelObject {
  public:
    DiskDevice(std::string serial, bool read_write)
        : serial(std::move(serial)), read_write(read_write) {}
    const std::string serial;
    const bool read_write;
};

// An ATA text field: characters in pairs, each 16-bit word holding its first
// character in the high byte; blank padded.
void put_ata_text(uint8_t *words, size_t chars, std::string_view text) {
    for (size_t i = 0; i < chars; ++i) {
        char c = i < text.size() ? text[i] : ' ';
        words[i ^ 1] = static_cast<uint8_t>(c);
    }
}

void fill_identify(uint8_t *identify, const std::string &serial) {
    std::memset(identify, 0, kIdentifySize);
    identify[0] = 0x40;  // general configuration: a fixed disk
    put_ata_text(identify + 20, 20, serial);
    put_ata_text(identify + 54, 40, kModel);
}

BOOL fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

// The storage descriptor: header, product id, then the serial as the
// drivers give it, hex text of the identify field's byte pairs.
std::string storage_descriptor(const std::string &serial) {
    uint8_t field[20];
    put_ata_text(field, 20, serial);
    static const char kHex[] = "0123456789abcdef";
    std::string serial_text;
    for (uint8_t b : field) {
        serial_text.push_back(kHex[b >> 4]);
        serial_text.push_back(kHex[b & 15]);
    }
    std::string out(kDescriptorHeader, '\0');
    const uint32_t product_offset = kDescriptorHeader;
    const uint32_t serial_offset = product_offset + sizeof kModel;
    out.append(kModel, sizeof kModel);
    out += serial_text;
    out.push_back('\0');
    auto put32 = [&out](size_t at, uint32_t v) { std::memcpy(&out[at], &v, 4); };
    put32(0, kDescriptorHeader);
    put32(4, static_cast<uint32_t>(out.size()));
    put32(16, product_offset);
    put32(24, serial_offset);
    put32(28, 3);  // ATA bus
    return out;
}

}  // namespace

namespace compat {

bool is_device_path(const char16_t *path) {
    return path != nullptr && std::u16string_view(path).starts_with(kDevicePrefix);
}

HANDLE open_device(const char16_t *path, DWORD desired_access, DWORD share_mode) {
    (void)share_mode;
    std::string serial = machine_ini()->text("disk", "serial", "");
    if (path == nullptr || !equal_without_case(path, kFirstDisk) || serial.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const DWORD rw = GENERIC_READ | GENERIC_WRITE;
    if ((desired_access & ~rw) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return insert_handle(std::make_shared<DiskDevice>(serial, (desired_access & rw) == rw));
}

}  // namespace compat

BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     struct OVERLAPPED *lpOverlapped) {
    auto object = compat::lookup_handle(hDevice);
    if (!object) {
        return fail(ERROR_INVALID_HANDLE);
    }
    auto disk = std::dynamic_pointer_cast<DiskDevice>(object);
    if (!disk) {
        return fail(ERROR_INVALID_FUNCTION);
    }
    if (lpOverlapped != nullptr || lpBytesReturned == nullptr) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    *lpBytesReturned = 0;
    auto *in = static_cast<const uint8_t *>(lpInBuffer);
    auto *out = static_cast<uint8_t *>(lpOutBuffer);
    switch (dwIoControlCode) {
        case SMART_GET_VERSION: {
            if (!disk->read_write) {
                return fail(ERROR_ACCESS_DENIED);
            }
            if (out == nullptr || nOutBufferSize < kVersionSize) {
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            std::memset(out, 0, kVersionSize);
            out[0] = 1;     // version
            out[1] = 1;     // revision
            out[3] = 0x01;  // IDE device map: primary master, an ATA disk
            out[4] = 0x07;  // ATA, ATAPI and SMART commands
            *lpBytesReturned = kVersionSize;
            return TRUE;
        }
        case SMART_RCV_DRIVE_DATA: {
            if (!disk->read_write) {
                return fail(ERROR_ACCESS_DENIED);
            }
            if (in == nullptr || nInBufferSize < kCommandInSize || out == nullptr ||
                nOutBufferSize < kCommandOutHeader + kIdentifySize) {
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            // In and out may be one buffer: read the command first.
            const uint8_t command = in[kCommandOffset];
            const uint8_t drive = in[kDriveNumberOffset];
            if (command == ATAPI_ID_CMD || drive != 0) {
                return fail(ERROR_GEN_FAILURE);  // no packet device, no second drive
            }
            if (command != ID_CMD) {
                return fail(ERROR_INVALID_PARAMETER);
            }
            std::memset(out, 0, kCommandOutHeader);
            const uint32_t size = kIdentifySize;
            std::memcpy(out, &size, 4);
            fill_identify(out + kCommandOutHeader, disk->serial);
            *lpBytesReturned = kCommandOutHeader + kIdentifySize;
            return TRUE;
        }
        case IOCTL_STORAGE_QUERY_PROPERTY: {
            if (in == nullptr || nInBufferSize < kQuerySize) {
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            uint32_t property;
            uint32_t query;
            std::memcpy(&property, in, 4);
            std::memcpy(&query, in + 4, 4);
            if (property != 0 || query != 0) {
                return fail(ERROR_INVALID_FUNCTION);
            }
            std::string descriptor = storage_descriptor(disk->serial);
            if (out == nullptr || nOutBufferSize < descriptor.size()) {
                return fail(ERROR_INSUFFICIENT_BUFFER);
            }
            std::memcpy(out, descriptor.data(), descriptor.size());
            *lpBytesReturned = static_cast<DWORD>(descriptor.size());
            return TRUE;
        }
        default:
            return fail(ERROR_INVALID_FUNCTION);
    }
}
