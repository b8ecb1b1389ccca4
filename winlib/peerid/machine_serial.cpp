/*
 * Finds a serial for the machine. On NT it opens the first physical drive or SCSI port 0 and tries
 * four identify requests in a fixed order, taking the first non-empty serial. Otherwise it asks an
 * older identify driver at real-time priority. Request bytes are laid out by hand from the offset
 * constants, and the disk_identify functions parse the answers. When no disk serial is found, the
 * c: volume's serial is used instead.
 */
#include "peerid/machine_serial.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/byte_order.h"
#include "kqwin32/windows.h"
#include "peerid/disk_identify.h"

namespace kq {

namespace {

// Device requests the stand-in and the system headers may not name.
constexpr DWORD scsi_miniport_control = 0x4D008;
constexpr DWORD scsi_miniport_identify = 0x1B0501;
constexpr DWORD legacy_driver_identify = 1;
constexpr DWORD open_delete_on_close = 0x04000000;

// Sizes and byte offsets of the SMART version answer and of the command in-parameters, which are
// filled and read by hand.
constexpr size_t smart_version_size = 24;
constexpr size_t smart_command_size = 32;  // the command's in-parameters
constexpr size_t smart_buffer_size_field = 0;
constexpr size_t smart_sector_count_field = 5;
constexpr size_t smart_drive_head_field = 9;
constexpr size_t smart_command_field = 10;
constexpr size_t smart_drive_number_field = 12;
constexpr size_t ide_device_map_field = 3;

// A device handle closed when it goes.
class device {
  public:
    // Opens an existing device only. On failure the handle is INVALID_HANDLE_VALUE, which is_open
    // reports and the destructor skips. Copying is deleted so the handle is closed once.
    device(const char16_t *name, DWORD access, DWORD share, DWORD flags = 0)
        : m_handle(CreateFileW(name, access, share, nullptr, OPEN_EXISTING, flags, nullptr)) {}
    ~device() {
        if (is_open()) {
            CloseHandle(m_handle);
        }
    }
    device(const device &) = delete;
    device &operator=(const device &) = delete;

    bool is_open() const { return m_handle != INVALID_HANDLE_VALUE; }
    // The bytes returned, or -1 when the request fails.
    long control(DWORD code, void *in, size_t in_size, void *out, size_t out_size) {
        DWORD returned = 0;
        if (!DeviceIoControl(m_handle, code, in, static_cast<DWORD>(in_size), out,
                             static_cast<DWORD>(out_size), &returned, nullptr)) {
            return -1;
        }
        // Clamped to out_size, so a parser never reads past the buffer whatever count the driver
        // reports.
        return static_cast<long>(std::min<size_t>(returned, out_size));
    }

  private:
    HANDLE m_handle;
};

// The SMART version answer's IDE device map; -1 when the request fails.
int smart_device_map(device &disk) {
    uint8_t version[smart_version_size] = {};
    if (disk.control(SMART_GET_VERSION, nullptr, 0, version, sizeof version) < 0) {
        return -1;
    }
    // Byte 3 is read as 0 to 255, so it never collides with the -1 failure value.
    return version[ide_device_map_field];
}

// 1: SMART identify, ATAPI identify when the map names a packet device.
std::string smart_identify_serial() {
    device disk(u"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!disk.is_open()) {
        return {};
    }
    int map = smart_device_map(disk);
    // A map of 0, meaning no IDE device is listed, ends this method just like a failed request.
    if (map <= 0) {
        return {};
    }
    const uint8_t drive = 0;
    uint8_t in[smart_command_size] = {};
    // Asks for one 512-byte sector from drive 0. Drive 0 is even, so the drive/head byte is 0xA0.
    store_le32(static_cast<uint32_t>(ata_identify_size), in + smart_buffer_size_field);
    in[smart_sector_count_field] = 1;
    in[smart_drive_head_field] = (drive & 1) != 0 ? 0xB0 : 0xA0;
    // Bit 0x10 of the map chooses the ATAPI identify command.
    in[smart_command_field] = (map & 0x10) != 0 ? ATAPI_ID_CMD : ID_CMD;
    in[smart_drive_number_field] = drive;
    uint8_t out[smart_output_header + ata_identify_size] = {};
    long got = disk.control(SMART_RCV_DRIVE_DATA, in, sizeof in, out, sizeof out);
    return got < 0 ? std::string() : smart_output_serial(out, static_cast<size_t>(got));
}

// 2: identify through the SCSI miniport, in and out in one buffer.
std::string scsi_identify_serial() {
    device port(u"\\\\.\\Scsi0:", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!port.is_open()) {
        return {};
    }
    constexpr size_t header_size = 28;
    uint8_t buffer[header_size + smart_output_header + ata_identify_size + 1] = {};
    // The header holds its own 28-byte length, the "SCSIDISK" signature, a 10000 timeout, the
    // identify code, and the length that follows it, 557 - 28 = 529.
    store_le32(header_size, buffer);
    std::memcpy(buffer + 4, "SCSIDISK", 8);
    store_le32(10000, buffer + 12);
    store_le32(scsi_miniport_identify, buffer + 16);
    store_le32(static_cast<uint32_t>(sizeof buffer - header_size), buffer + 24);
    buffer[header_size + smart_command_field] = ID_CMD;
    buffer[header_size + smart_drive_number_field] = 0;
    // Sends 28 + 32 = 60 bytes. The answer overwrites the request in the same buffer, with the
    // identify block at 28 + 16 = 44.
    long got = port.control(scsi_miniport_control, buffer, header_size + smart_command_size, buffer,
                            sizeof buffer);
    return got < 0 ? std::string() : scsi_output_serial(buffer, static_cast<size_t>(got));
}

// 3: the storage device descriptor, which any handle may ask for.
std::string storage_query_serial() {
    // Access 0: the descriptor query needs no read or write access.
    device disk(u"\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!disk.is_open()) {
        return {};
    }
    uint8_t query[12] = {};  // the device property, standard query
    std::vector<uint8_t> out(10000);
    long got =
        disk.control(IOCTL_STORAGE_QUERY_PROPERTY, query, sizeof query, out.data(), out.size());
    return got < 0 ? std::string()
                   : storage_descriptor_serial(out.data(), static_cast<size_t>(got));
}

// 4: SMART identify again, with one zeroed buffer carrying only the command.
std::string smart_plain_identify_serial() {
    device disk(u"\\\\.\\PhysicalDrive0", GENERIC_READ | GENERIC_WRITE,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    // Unlike method 1, a map of 0 does not end this method; only a failed version request does.
    if (!disk.is_open() || smart_device_map(disk) < 0) {
        return {};
    }
    // 545 bytes hold the 528 that smart_output_serial needs. The in-parameters take the first 32
    // bytes, with only the command byte set and the buffer size left at 0.
    uint8_t buffer[545] = {};
    buffer[smart_command_field] = ID_CMD;
    long got =
        disk.control(SMART_RCV_DRIVE_DATA, buffer, smart_command_size, buffer, sizeof buffer);
    return got < 0 ? std::string() : smart_output_serial(buffer, static_cast<size_t>(got));
}

// The older platform: its identify driver fills one record for all drives,
// asked at real-time priority.
std::string legacy_disk_serial() {
    // Priority is raised before the driver opens. It is set back to normal, not to the earlier
    // class, after the inner block has closed the handle.
    SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS);
    std::string serial;
    {
        // Opened with no access, no sharing and the delete-on-close flag.
        device driver(u"\\\\.\\IDE21201.VXD", 0, 0, open_delete_on_close);
        if (driver.is_open()) {
            std::vector<uint8_t> record(legacy_record_size);
            long got = driver.control(legacy_driver_identify, nullptr, 0, record.data(), 4);
            // The driver writes the whole record whatever the size it is told.
            if (got < 0 || !legacy_record_serial(record.data(), record.size(), serial)) {
                serial.clear();
            }
        }
    }
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    return serial;
}

// A failed GetVersionExA counts as not NT, which sends get_disk_serial to the legacy driver.
bool is_nt() {
    OSVERSIONINFOA info{};
    info.dwOSVersionInfoSize = sizeof info;
    return GetVersionExA(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

}  // namespace

std::string get_disk_serial() {
    if (!is_nt()) {
        return legacy_disk_serial();
    }
    // The order is fixed and the first non-empty serial ends the search; later methods are not
    // tried.
    for (auto method : {smart_identify_serial, scsi_identify_serial, storage_query_serial,
                        smart_plain_identify_serial}) {
        std::string serial = method();
        if (!serial.empty()) {
            return serial;
        }
    }
    return {};
}

std::string volume_serial_text() {
    DWORD serial = 0;
    if (!GetVolumeInformationA("c:\\", nullptr, 0, &serial, nullptr, nullptr, nullptr, 0)) {
        return {};
    }
    char text[13];
    // 12 hex digits plus the terminator fill the 13 bytes exactly.
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X%02X%02X", serial & 0xFF,
                  (serial >> 8) & 0xFF, (serial >> 16) & 0xFF, serial >> 24, 0u, 0u);
    return text;
}

std::string get_machine_serial() {
    std::string serial = get_disk_serial();
    // When every method fails or gives "", the volume text is used, and that text is itself ""
    // when its call fails.
    return serial.empty() ? volume_serial_text() : serial;
}

}  // namespace kq
