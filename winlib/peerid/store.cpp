/*
 * Keeps the peer id's data in pub_store.dat, a profile file under section "peerid" that is read
 * and written through the Win32 private profile calls. Its "computer" key holds the encoded
 * machine record and its "rand" key holds the 3-character hash. Every call rebuilds the file path
 * from peerid_store_dir, which creates missing folders on the way.
 */
#include "peerid/store.h"

#include <algorithm>

#include "kqwin32/windows.h"
#include "peerid/hash_draw.h"
#include "peerid/id_text.h"
#include "peerid/store_record.h"
#include "util/ansi.h"

namespace kq {

namespace {

constexpr char section[] = "peerid";
constexpr char absent_rand[] = "000";
constexpr DWORD read_size = 2048;

// The folder, created when missing; a failure shows later as a failed
// profile call.
std::u16string made(std::u16string folder) {
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// pub_store.dat in the store folder, as an ANSI path.
std::string store_file() {
    return utf16_to_ansi(peerid_store_dir() + u"\\pub_store.dat");
}

// The value and the count the read returned.
struct read_result {
    std::string value;
    DWORD count = 0;
};

// The count is the profile call's character count; clamping it to read_size - 1 keeps the string
// inside the buffer.
read_result read_value(const char *key, const char *default_value, const std::string &file) {
    char buffer[read_size] = {};
    DWORD n =
        GetPrivateProfileStringA(section, key, default_value, buffer, read_size, file.c_str());
    return {std::string(buffer, std::min<DWORD>(n, read_size - 1)), n};
}

// A stored "rand" that can stand in an id; "000" and anything damaged count
// as absent.
bool is_usable_rand(const std::string &rand) {
    return rand != absent_rand && is_valid_hash_text(rand);
}

}  // namespace

std::u16string peerid_store_dir() {
    char16_t common[MAX_PATH] = {};
    std::u16string base;
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0, common) ==
        S_OK) {
        base = common;
    } else {
        base = made(u"c:\\windows\\temp");
    }
    return made(made(base + u"\\Quillon Network") + u"\\DownloadLib");
}

std::string peerid_store_read_computer() {
    return read_value("computer", "", store_file()).value;
}

std::string peerid_store_read(std::string_view serial) {
    const std::string file = store_file();
    read_result rand = read_value("rand", absent_rand, file);
    // An absent key returns the default "000" with count 3, so only a value that is present but
    // empty gives 0.
    if (rand.count == 0) {
        return "ZZZ";  // present and empty
    }
    if (!is_usable_rand(rand.value)) {
        char16_t system[MAX_PATH] = {};
        UINT n = GetSystemDirectoryW(system, MAX_PATH);
        if (n > 0 && n < MAX_PATH) {
            read_result other = read_value(
                "rand", absent_rand, utf16_to_ansi(std::u16string(system) + u"\\pub_store.dat"));
            // The system folder's file is taken only when its value is non-empty; it still has to
            // pass the usability check below.
            if (other.count > 0) {
                rand = other;
            }
        }
    }
    if (is_usable_rand(rand.value)) {
        return rand.value;
    }
    // The serial hash is returned without being stored; only a drawn hash is written, so a machine
    // with no serial keeps the same draw on later reads.
    if (!serial.empty()) {
        return peerid_serial_hash(serial);
    }
    std::string drawn = peerid_draw_hash();
    return WritePrivateProfileStringA(section, "rand", drawn.c_str(), file.c_str()) ? drawn : "ZZZ";
}

bool peerid_store_write(std::string_view serial, std::string_view mac, std::string_view hash) {
    const std::string text =
        peerid_record_to_text({std::string(serial), std::string(mac), std::string(hash)});
    return WritePrivateProfileStringA(section, "computer", text.c_str(), store_file().c_str());
}

}  // namespace kq
