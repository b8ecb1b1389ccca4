/*
 * Tests the emulated registry: Reg* and SH* calls against a store in the machine root, which
 * registry_dump reads back as rows of key, value name and data. Values are written as raw bytes
 * through small helpers. bytes() turns text into UTF-16LE with an optional two-byte terminator,
 * set and set_sz go through SHSetValueW, and get asks SHGetValueW for the size before reading.
 * Each test takes a fresh ScopedMachineRoot, so every hive starts empty. The tests cover name
 * case, deletion, buffer sizes, types, limits, enumeration, handles, pending renames, two writers,
 * an unreadable database and a missing root.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kqwin32/children.h"
#include "kqwin32/registry_dump.h"
#include "kqwin32/testing.h"
#include "kqwin32/windows.h"

namespace {

using compat::testing::registry_dump;
using compat::testing::registry_dump_text;
using compat::testing::ScopedMachineRoot;

constexpr const char16_t *kRun = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Each UTF-16 code unit becomes two bytes, low byte first. The terminator adds two zero bytes, as
// REG_SZ data normally ends.
std::string bytes(std::u16string_view text, bool terminator = true) {
    std::string out;
    for (char16_t c : text) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    if (terminator) {
        out.append(2, '\0');
    }
    return out;
}

LSTATUS set(HKEY hive, const char16_t *key, const char16_t *name, DWORD type,
            const std::string &data) {
    return SHSetValueW(hive, key, name, type, data.data(), static_cast<DWORD>(data.size()));
}

LSTATUS set_sz(HKEY hive, const char16_t *key, const char16_t *name, std::u16string_view text) {
    return set(hive, key, name, REG_SZ, bytes(text));
}

// The value's type and bytes, or the error.
struct Read {
    // Starts at -1, so a Read whose call never ran is not taken for success.
    LSTATUS result = -1;
    DWORD type = 0;
    std::string data;
};

// The first call only learns the size. The second reads into a buffer of that size, and the result
// is then trimmed to the size the call reports.
Read get(HKEY hive, const char16_t *key, const char16_t *name) {
    Read read;
    DWORD size = 0;
    read.result = SHGetValueW(hive, key, name, &read.type, nullptr, &size);
    if (read.result == ERROR_SUCCESS) {
        read.data.resize(size);
        read.result = SHGetValueW(hive, key, name, &read.type, read.data.data(), &size);
        read.data.resize(size);
    }
    return read;
}

// Every sub-key (or value) name of key, by index until 259.
std::vector<std::u16string> enum_names(HKEY key, bool keys) {
    std::vector<std::u16string> names;
    // Stops at the first failure, which must be ERROR_NO_MORE_ITEMS. count comes back as the
    // name's length in characters, which sizes each stored name.
    for (DWORD i = 0;; ++i) {
        char16_t name[256];
        DWORD count = 256;
        LSTATUS r = keys ? RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr)
                         : RegEnumValueW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr);
        if (r != ERROR_SUCCESS) {
            EXPECT_EQ(r, static_cast<LSTATUS>(ERROR_NO_MORE_ITEMS));
            break;
        }
        names.emplace_back(name, count);
    }
    return names;
}

std::vector<std::u16string> enum_keys(HKEY key) {
    return enum_names(key, true);
}

std::vector<std::u16string> enum_values(HKEY key) {
    return enum_names(key, false);
}

// A failed open fails the test but still returns, giving the null handle.
HKEY open(HKEY hive, const char16_t *key, REGSAM sam = KEY_ALL_ACCESS) {
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExW(hive, key, 0, sam, &h), ERROR_SUCCESS);
    return h;
}

TEST(RegistryTest, NamesMatchWithoutCaseAndKeepTheirCase) {
    ScopedMachineRoot root;
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"Software\\KqVelmora\\Ünïcode", u"InstallPath", u"C:\\x"),
              ERROR_SUCCESS);
    // Every component and the value name are spelled differently from the write, including the
    // non-ASCII letters.
    Read read = get(HKEY_CURRENT_USER, u"SOFTWARE\\kqvelmora\\üNÏCODE", u"installpath");
    EXPECT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.data, bytes(u"C:\\x"));

    // A second write under another spelling changes the data, not the names.
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"software\\KQVELMORA\\ÜNÏCODE", u"INSTALLPATH", u"D:\\y"),
              ERROR_SUCCESS);
    // The rows are Software, its child, the Unicode key with no value name, and then the value,
    // which keeps its first spelling but holds the new data.
    auto rows = registry_dump(root.path());
    ASSERT_EQ(rows.size(), 4u) << registry_dump_text(rows);
    EXPECT_EQ(rows[0].key, "Software");
    EXPECT_EQ(rows[2].key,
              "Software\\KqVelmora\\\xC3\x9Cn\xC3\xAF"
              "code");
    EXPECT_FALSE(rows[2].name.has_value());
    EXPECT_EQ(rows[3].name, "InstallPath");
    EXPECT_EQ(rows[3].data, bytes(u"D:\\y"));

    HKEY h = open(HKEY_CURRENT_USER, u"SOFTWARE\\KQVELMORA");
    // Enumeration returns names as first written, whatever spelling opened the key.
    EXPECT_EQ(enum_keys(h), std::vector<std::u16string>{u"Ünïcode"});
    RegCloseKey(h);
    h = open(HKEY_CURRENT_USER, u"software\\kqvelmora\\ünïcode");
    EXPECT_EQ(enum_values(h), std::vector<std::u16string>{u"InstallPath"});
    RegCloseKey(h);

    // The five hives are apart.
    EXPECT_EQ(get(HKEY_LOCAL_MACHINE, u"Software\\KqVelmora\\Ünïcode", u"InstallPath").result,
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(get(HKEY_USERS, u"Software", nullptr).result, ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, DeletingKeys) {
    ScopedMachineRoot root;
    const char16_t *uninstall = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
    ASSERT_EQ(set_sz(HKEY_LOCAL_MACHINE,
                     u"Software\\Microsoft\\Windows\\CurrentVersion\\"
                     u"Uninstall\\VelmoraCustom\\Sub",
                     u"x", u"1"),
              ERROR_SUCCESS);
    ASSERT_EQ(set_sz(HKEY_LOCAL_MACHINE,
                     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom",
                     u"InstallPath", u"C:\\k"),
              ERROR_SUCCESS);
    // A sibling whose name starts with the deleted one's.
    ASSERT_EQ(set_sz(HKEY_LOCAL_MACHINE,
                     u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelmoraCustom2",
                     u"x", u"2"),
              ERROR_SUCCESS);
    // The deletions below go through a handle on Uninstall and use names relative to it.
    HKEY h = open(HKEY_LOCAL_MACHINE, uninstall);

    EXPECT_EQ(RegDeleteKeyW(h, u"Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(h, u"velmoracustom"), ERROR_ACCESS_DENIED);  // has a sub-key
    EXPECT_EQ(RegDeleteKeyW(h, u"VelmoraCustom\\SUB"), ERROR_SUCCESS);   // values go with it
    EXPECT_EQ(RegDeleteKeyW(h, u"VelmoraCustom"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(h, u"VelmoraCustom"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(h, nullptr), ERROR_INVALID_PARAMETER);
    // The sibling whose name begins with the deleted key's name survives both deletions.
    EXPECT_EQ(enum_keys(h), std::vector<std::u16string>{u"VelmoraCustom2"});

    // The recursive form takes the whole tree and nothing beside it.
    ASSERT_EQ(
        set_sz(HKEY_LOCAL_MACHINE,
               u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\A\\B\\C", u"v", u"1"),
        ERROR_SUCCESS);
    // The name is given in lower case. SHDeleteKeyW removes A together with B and C beneath it,
    // and a second call finds nothing.
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE,
                           u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\a"),
              ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE,
                           u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\a"),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(enum_keys(h), std::vector<std::u16string>{u"VelmoraCustom2"});
    RegCloseKey(h);
    // The dump must hold no row from the removed tree, and none from under the first deleted key.
    for (const auto &row : registry_dump(root.path())) {
        EXPECT_EQ(row.key.find("\\A"), std::string::npos) << row.key;
        EXPECT_EQ(row.key.find("VelmoraCustom\\"), std::string::npos) << row.key;
    }
}

TEST(RegistryTest, WildcardCharactersAreOrdinaryNames) {
    ScopedMachineRoot root;
    // Names containing % and _, a child under one of them, and names that % or _ would match if
    // they were wildcards.
    for (const char16_t *key : {u"T\\a%b", u"T\\a%b\\child", u"T\\a_b", u"T\\a%bc", u"T\\aXb"}) {
        ASSERT_EQ(set_sz(HKEY_CURRENT_USER, key, u"v", key), ERROR_SUCCESS);
    }
    // Removes a%b and its child only; a%bc, aXb and a_b must stay.
    EXPECT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"T\\a%b"), ERROR_SUCCESS);
    // In upper case, '%' is 0x25, 'X' is 0x58 and '_' is 0x5F, which gives the order a%bc, aXb,
    // a_b.
    HKEY h = open(HKEY_CURRENT_USER, u"T");
    // Upper-case order, as names compare: "AXB" before "A_B".
    EXPECT_EQ(enum_keys(h), (std::vector<std::u16string>{u"a%bc", u"aXb", u"a_b"}));
    RegCloseKey(h);
    EXPECT_EQ(get(HKEY_CURRENT_USER, u"T\\a_b", u"v").data, bytes(u"T\\a_b"));

    // Values too: deleting "a%" leaves "ab" and "a_".
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"V", u"a%", u"1"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"V", u"ab", u"2"), ERROR_SUCCESS);
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"V", u"a_", u"3"), ERROR_SUCCESS);
    // The second delete finds nothing, so the first removed exactly one value and left ab and a_.
    EXPECT_EQ(SHDeleteValueW(HKEY_CURRENT_USER, u"V", u"a%"), ERROR_SUCCESS);
    EXPECT_EQ(SHDeleteValueW(HKEY_CURRENT_USER, u"V", u"a%"), ERROR_FILE_NOT_FOUND);
    h = open(HKEY_CURRENT_USER, u"V");
    // Values are listed in write order, so ab comes before a_.
    EXPECT_EQ(enum_values(h), (std::vector<std::u16string>{u"ab", u"a_"}));
    RegCloseKey(h);
}

TEST(RegistryTest, BufferSizes) {
    ScopedMachineRoot root;
    // The path text is 26 characters plus a terminator, so 54 bytes.
    std::string path = bytes(u"C:\\Program Files\\kqvelmora");
    ASSERT_EQ(set(HKEY_LOCAL_MACHINE, kRun, u"kqvelmora", REG_SZ, path), ERROR_SUCCESS);
    HKEY h = open(HKEY_LOCAL_MACHINE, kRun, KEY_READ);

    DWORD type = 0;
    DWORD size = 0;
    // A null data pointer asks only for the type and the size, 54 bytes.
    EXPECT_EQ(RegQueryValueExW(h, u"kqvelmora", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, path.size());
    EXPECT_EQ(type, REG_SZ);

    std::string buffer(path.size(), 'x');
    // One byte short gives ERROR_MORE_DATA, sets size to the 54 needed and copies nothing. The
    // retry then succeeds with that size.
    size = static_cast<DWORD>(path.size() - 1);
    EXPECT_EQ(RegQueryValueExW(h, u"kqvelmora", nullptr, &type,
                               reinterpret_cast<BYTE *>(buffer.data()), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, path.size());
    EXPECT_EQ(buffer, std::string(path.size(), 'x'));  // nothing copied
    EXPECT_EQ(RegQueryValueExW(h, u"kqvelmora", nullptr, &type,
                               reinterpret_cast<BYTE *>(buffer.data()), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(buffer, path);

    size = 4;
    // SHGetValueW reports a short buffer the same way, giving back the full size.
    EXPECT_EQ(SHGetValueW(HKEY_LOCAL_MACHINE, kRun, u"kqvelmora", nullptr, buffer.data(), &size),
              ERROR_MORE_DATA);
    EXPECT_EQ(size, path.size());
    EXPECT_EQ(RegQueryValueExW(h, u"absent", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);

    // Enumeration: a short name buffer gives the characters needed.
    char16_t name[4];
    DWORD count = 4;
    // The only value name is 9 characters, and count returns 10, the room needed including its
    // terminator.
    EXPECT_EQ(RegEnumValueW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(count, 10u);
    RegCloseKey(h);
    h = open(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Windows");
    count = 4;
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(count, 15u);  // "CurrentVersion" and its terminator
    RegCloseKey(h);
}

TEST(RegistryTest, TypesRoundTripByteForByte) {
    ScopedMachineRoot root;
    std::string all_bytes;
    // Every byte value from 0 to 255, for a binary value that must keep them all.
    for (int i = 0; i < 256; ++i) {
        all_bytes.push_back(static_cast<char>(i));
    }
    struct Case {
        const char16_t *name;
        DWORD type;
        std::string data;
    };
    // Data is stored exactly as given: a REG_SZ of odd length (5 bytes), one without a terminator,
    // or an empty one is neither padded nor fixed up. The empty name is the default value, and
    // data of exactly KQ_REG_MAX_DATA bytes is accepted.
    const Case cases[] = {
        {u"sz", REG_SZ, bytes(u"kqvelmora --autorun")},
        {u"sz odd length", REG_SZ, bytes(u"abc").substr(0, 5)},
        {u"sz without terminator", REG_SZ, bytes(u"abc", false)},
        {u"sz empty", REG_SZ, ""},
        {u"expand", REG_EXPAND_SZ, bytes(u"%SystemRoot%\\x")},
        {u"binary", REG_BINARY, all_bytes},
        {u"binary empty", REG_BINARY, ""},
        {u"dword", REG_DWORD, std::string("\x01\x00\x00\x80", 4)},
        {u"multi", REG_MULTI_SZ, bytes(u"a") + bytes(u"") + bytes(u"b") + bytes(u"")},
        {u"qword", REG_QWORD, std::string("\xff\x00\x01\x02\x03\x04\x05\x80", 8)},
        {u"", REG_SZ, bytes(u"the default value")},
        {u"one MiB", REG_BINARY, std::string(KQ_REG_MAX_DATA, '\xA5')},
    };
    HKEY h = nullptr;
    // Created under HKEY_CURRENT_CONFIG and read back below as types, in lower case.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_CONFIG, u"Types", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    for (const Case &c : cases) {
        SCOPED_TRACE(compat::to_utf8(c.name));
        ASSERT_EQ(
            RegSetValueExW(h, c.name, 0, c.type, reinterpret_cast<const BYTE *>(c.data.data()),
                           static_cast<DWORD>(c.data.size())),
            ERROR_SUCCESS);
    }
    RegCloseKey(h);
    for (const Case &c : cases) {
        SCOPED_TRACE(compat::to_utf8(c.name));
        Read read = get(HKEY_CURRENT_CONFIG, u"types", c.name);
        EXPECT_EQ(read.result, ERROR_SUCCESS);
        EXPECT_EQ(read.type, c.type);
        EXPECT_EQ(read.data, c.data);
    }
    // NULL names the default value too.
    EXPECT_EQ(get(HKEY_CURRENT_CONFIG, u"Types", nullptr).data, bytes(u"the default value"));
}

TEST(RegistryTest, LimitsAndUnknownOptionsGive87) {
    ScopedMachineRoot root;
    std::string four(4, '\0');
    // Names of exactly KQ_REG_MAX_VALUE_NAME and KQ_REG_MAX_KEY_NAME characters are accepted; one
    // character more is refused.
    std::u16string long_name(KQ_REG_MAX_VALUE_NAME, u'n');
    std::u16string long_key(KQ_REG_MAX_KEY_NAME, u'k');
    struct Case {
        const char *what;
        LSTATUS result;
        LSTATUS expected;
    };
    // One byte over the data cap.
    std::string big(KQ_REG_MAX_DATA + 1, 'x');
    HKEY h = nullptr;
    char16_t name[8];
    DWORD count = 8;
    char16_t name_class[8];
    DWORD class_count = 8;
    // Each call runs while the array is built, in order, and its result is stored next to the
    // expected code.
    const Case cases[] = {
        {"dword of 3 bytes", set(HKEY_CURRENT_USER, u"L", u"v", REG_DWORD, "abc"), 87},
        {"qword of 4 bytes", set(HKEY_CURRENT_USER, u"L", u"v", REG_QWORD, four), 87},
        {"unknown type", set(HKEY_CURRENT_USER, u"L", u"v", 5, four), 87},
        {"data over 1 MiB", set(HKEY_CURRENT_USER, u"L", u"v", REG_BINARY, big), 87},
        {"value name of 16383", set(HKEY_CURRENT_USER, u"L", long_name.c_str(), REG_DWORD, four),
         0},
        {"value name of 16384",
         set(HKEY_CURRENT_USER, u"L", (long_name + u"n").c_str(), REG_DWORD, four), 87},
        {"key name of 255",
         set(HKEY_CURRENT_USER, (u"L\\" + long_key).c_str(), u"v", REG_DWORD, four), 0},
        {"key name of 256",
         set(HKEY_CURRENT_USER, (u"L\\" + long_key + u"k").c_str(), u"v", REG_DWORD, four), 87},
        {"open options", RegOpenKeyExW(HKEY_CURRENT_USER, u"L", 1, KEY_READ, &h), 87},
        {"open with a redirection flag",
         RegOpenKeyExW(HKEY_CURRENT_USER, u"L", 0, KEY_READ | 0x100, &h), 87},
        {"volatile key",
         RegCreateKeyExW(HKEY_CURRENT_USER, u"L", 0, nullptr, 1, KEY_READ, nullptr, &h, nullptr),
         87},
        {"enumeration with a class",
         RegEnumKeyExW(HKEY_CURRENT_USER, 0, name, &count, nullptr, name_class, &class_count,
                       nullptr),
         87},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    // None of the refused writes to L's value v landed. The accepted long-name writes went to
    // other names or to a sub-key.
    EXPECT_EQ(get(HKEY_CURRENT_USER, u"L", u"v").result, ERROR_FILE_NOT_FOUND);
}

TEST(RegistryTest, EnumerationOrderAndEnd) {
    ScopedMachineRoot root;
    // Sub-keys are created by writing their default value; c gets a child of its own, which must
    // not be listed under E.
    for (const char16_t *key : {u"E\\b", u"E\\A", u"E\\c\\deeper", u"E\\B2"}) {
        ASSERT_EQ(set_sz(HKEY_CLASSES_ROOT, key, nullptr, u""), ERROR_SUCCESS);
    }
    for (const char16_t *value : {u"zeta", u"Alpha", u"mid"}) {
        ASSERT_EQ(set_sz(HKEY_CLASSES_ROOT, u"E", value, value), ERROR_SUCCESS);
    }
    // Rewrites zeta under another spelling.
    ASSERT_EQ(set_sz(HKEY_CLASSES_ROOT, u"E", u"ZETA", u"again"), ERROR_SUCCESS);
    HKEY h = open(HKEY_CLASSES_ROOT, u"E");
    // Keys by name without case; only direct children.
    EXPECT_EQ(enum_keys(h), (std::vector<std::u16string>{u"A", u"b", u"B2", u"c"}));
    // Values in the order first written; a rewrite keeps the place.
    EXPECT_EQ(enum_values(h), (std::vector<std::u16string>{u"zeta", u"Alpha", u"mid"}));

    char16_t name[16];
    DWORD count = 16;
    DWORD type = 0;
    BYTE data[32];
    DWORD size = sizeof data;
    // Index 0 is zeta, whose data is now the rewritten "again".
    ASSERT_EQ(RegEnumValueW(h, 0, name, &count, nullptr, &type, data, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data), size), bytes(u"again"));
    count = 16;
    // E has three values and four sub-keys, so index 3 and index 4 are past the end.
    EXPECT_EQ(RegEnumValueW(h, 3, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    count = 16;
    EXPECT_EQ(RegEnumKeyExW(h, 4, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(h);
    // A hive root lists its top-level keys.
    EXPECT_EQ(enum_keys(HKEY_CLASSES_ROOT), std::vector<std::u16string>{u"E"});
    // HKEY_USERS was never written, so it lists nothing.
    EXPECT_TRUE(enum_keys(HKEY_USERS).empty());
}

TEST(RegistryTest, HandlesAndAccess) {
    ScopedMachineRoot root;
    ASSERT_EQ(set_sz(HKEY_LOCAL_MACHINE, kRun, u"kqvelmora", u"x"), ERROR_SUCCESS);
    HKEY reader = open(HKEY_LOCAL_MACHINE, kRun, KEY_READ);
    // A KEY_READ handle may neither set nor delete values.
    EXPECT_EQ(RegSetValueExW(reader, u"y", 0, REG_DWORD, reinterpret_cast<const BYTE *>("1234"), 4),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader, u"kqvelmora"), ERROR_ACCESS_DENIED);

    // KEY_SET_VALUE is enough to delete a value, matched without case, but not to query one.
    HKEY writer = open(HKEY_LOCAL_MACHINE, kRun, KEY_SET_VALUE);
    EXPECT_EQ(RegDeleteValueW(writer, u"KQVELMORA"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueW(writer, u"kqvelmora"), ERROR_FILE_NOT_FOUND);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(writer, u"kqvelmora", nullptr, nullptr, nullptr, &size),
              ERROR_ACCESS_DENIED);

    EXPECT_EQ(RegCloseKey(writer), ERROR_SUCCESS);
    // A closed handle is invalid for every later call, as is a value that was never returned as a
    // handle.
    EXPECT_EQ(RegCloseKey(writer), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(writer, nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    HKEY forged = reinterpret_cast<HKEY>(uintptr_t{0x1234});
    EXPECT_EQ(RegQueryValueExW(forged, nullptr, nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    // A null hive handle is refused outright.
    EXPECT_EQ(SHSetValueW(nullptr, u"x", u"y", REG_DWORD, "1234", 4), ERROR_INVALID_HANDLE);
    HKEY none = reinterpret_cast<HKEY>(uintptr_t{1});
    // On failure the out handle is set to null, overwriting the dummy value 1 placed there.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Absent", 0, KEY_READ, &none),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);  // hive roots stay open
    RegCloseKey(reader);

    DWORD disposition = 0;
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"Software\\New\\Deep", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &created, &disposition),
              ERROR_SUCCESS);
    // The first create makes both Software\New and Deep. A second create with other case and
    // KEY_READ opens that same key.
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(created);
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\new\\deep", 0, nullptr, 0, KEY_READ,
                              nullptr, &created, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    RegCloseKey(created);
}

TEST(RegistryTest, KeyDeletedUnderItsHandle) {
    ScopedMachineRoot root;
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"Gone\\Child", u"v", u"1"), ERROR_SUCCESS);
    HKEY h = open(HKEY_CURRENT_USER, u"Gone");
    // h stays open across the recursive delete of its own key.
    ASSERT_EQ(SHDeleteKeyW(HKEY_CURRENT_USER, u"Gone"), ERROR_SUCCESS);
    // A key of the same name made afresh is another key.
    ASSERT_EQ(set_sz(HKEY_CURRENT_USER, u"Gone", u"v", u"2"), ERROR_SUCCESS);

    DWORD size = 0;
    char16_t name[8];
    DWORD count = 8;
    HKEY sub = nullptr;
    // Every operation through h now gives ERROR_KEY_DELETED, even though a key named Gone exists
    // again, because the handle follows the key it opened rather than its name.
    EXPECT_EQ(RegQueryValueExW(h, u"v", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    EXPECT_EQ(RegSetValueExW(h, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE *>("1234"), 4),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumKeyExW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegEnumValueW(h, 0, name, &count, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(RegOpenKeyExW(h, u"Child", 0, KEY_READ, &sub), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCreateKeyExW(h, u"Child", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
              ERROR_KEY_DELETED);
    EXPECT_EQ(SHGetValueW(h, nullptr, u"v", nullptr, nullptr, &size), ERROR_KEY_DELETED);
    // Closing the stale handle still succeeds, and the new key holds its own value, 2.
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);
    EXPECT_EQ(get(HKEY_CURRENT_USER, u"Gone", u"v").data, bytes(u"2"));
}

TEST(RegistryTest, PendingRenamesAppendToTheSessionManagerList) {
    ScopedMachineRoot root;
    ASSERT_EQ(compat::registry_append_pending_rename(u"C:\\a\\old.dll", u"C:\\a\\new.dll"),
              ERROR_SUCCESS);
    ASSERT_EQ(compat::registry_append_pending_rename(u"C:\\a\\gone.dll", u""), ERROR_SUCCESS);
    Read read = get(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                    u"PendingFileRenameOperations");
    ASSERT_EQ(read.result, ERROR_SUCCESS);
    EXPECT_EQ(read.type, REG_MULTI_SZ);
    // Each entry is a NUL-terminated UTF-16 string, and the list ends with one more empty string,
    // the extra two zero bytes.
    EXPECT_EQ(read.data, bytes(u"\\??\\C:\\a\\old.dll") + bytes(u"C:\\a\\new.dll") +
                             bytes(u"\\??\\C:\\a\\gone.dll") + bytes(u"") + std::string(2, '\0'));
}

TEST(RegistryTest, WritesFromTwoProcessesAllLand) {
    ScopedMachineRoot root;
    constexpr int kWrites = 500;
    // Made before the children start, so that they share an existing file.
    ASSERT_EQ(set_sz(HKEY_LOCAL_MACHINE, u"Software\\Shared", nullptr, u""), ERROR_SUCCESS);
    bool all_landed = compat::testing::run_in_children(2, [&](int p) {
        int failures = 0;
        for (int i = 0; i < kWrites; ++i) {
            // Names differ by child and by index, so the final count reveals any lost write.
            std::u16string name = u"p" + compat::u16_from_int(p) + u"-" + compat::u16_from_int(i);
            DWORD value = static_cast<DWORD>(i);
            failures += SHSetValueW(HKEY_LOCAL_MACHINE, u"Software\\Shared", name.c_str(),
                                    REG_DWORD, &value, 4) != ERROR_SUCCESS;
            // A read, change and write of one shared value in one call.
            if (i % 5 == 0) {
                // Every fifth iteration appends a rename, 100 per child.
                failures += compat::registry_append_pending_rename(name, u"") != 0;
            }
        }
        return failures == 0;
    });
    EXPECT_TRUE(all_landed);
    HKEY h = open(HKEY_LOCAL_MACHINE, u"Software\\Shared", KEY_READ);
    std::vector<std::u16string> names = enum_values(h);
    RegCloseKey(h);
    std::set<std::u16string> unique(names.begin(), names.end());
    EXPECT_EQ(names.size(), 2u * kWrites + 1);  // and the default value
    EXPECT_EQ(unique.size(), names.size());

    Read list = get(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager",
                    u"PendingFileRenameOperations");
    size_t entries = 0;
    for (size_t at = 0; (at = list.data.find(bytes(u"\\??\\p", false), at)) != std::string::npos;
         ++at) {
        ++entries;
    }
    EXPECT_EQ(entries, 2u * kWrites / 5);
}

TEST(RegistryTest, UnreadableDatabaseGives1015AndStaysUntouched) {
    ScopedMachineRoot root;
    std::string garbage;
    // 8192 bytes that do not form a database.
    for (int i = 0; i < 8192; ++i) {
        garbage.push_back(static_cast<char>(i * 7 + 3));
    }
    // A SQLite database of someone else's is not ours either.
    std::string foreign_path = root.host("foreign.db");
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(foreign_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE t(a); INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    std::string foreign = compat::testing::read_file(foreign_path);

    // Each content is written as registry.db in turn, and every kind of call must fail with
    // ERROR_REGISTRY_CORRUPT.
    for (const std::string *content : {&garbage, &foreign}) {
        std::string path = root.host("registry.db");
        compat::testing::write_file(path, *content);
        HKEY h = nullptr;
        std::string four(4, '\0');
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRun, 0, KEY_READ, &h), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(set(HKEY_LOCAL_MACHINE, kRun, u"kqvelmora", REG_DWORD, four),
                  ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(get(HKEY_LOCAL_MACHINE, kRun, u"kqvelmora").result, ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"Software"), ERROR_REGISTRY_CORRUPT);
        EXPECT_EQ(compat::registry_append_pending_rename(u"C:\\x", u""), ERROR_REGISTRY_CORRUPT);
        // The file must stay byte for byte as written, and no -wal file may appear beside it.
        EXPECT_TRUE(compat::testing::read_file(path) == *content);
        EXPECT_NE(::access((path + "-wal").c_str(), F_OK), 0);
    }
}

TEST(RegistryTest, WithoutARootCallsGive21) {
    ScopedMachineRoot root;
    ::unsetenv("KQ_MACHINE_ROOT");
    compat::reset_machine_state();
    // Without a root, writes and reads alike give ERROR_NOT_READY.
    EXPECT_EQ(set_sz(HKEY_CURRENT_USER, u"x", u"y", u"z"), ERROR_NOT_READY);
    EXPECT_EQ(get(HKEY_CURRENT_USER, u"x", u"y").result, ERROR_NOT_READY);
}

}  // namespace
