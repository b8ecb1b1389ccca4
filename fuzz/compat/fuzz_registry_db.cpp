// registry.db is a file any program of the root can change: whatever bytes it
// holds, the registry calls give a result or an error, never a crash, and
// everything they hand out stays within the registry's limits.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "kqwin32/windows.h"

namespace {

std::string g_root;

// Runs at exit: it unlinks the database and its three side files, then removes the directory.
// rmdir fails if anything else remains in it.
void remove_root() {
    for (const char *name :
         {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db-journal"}) {
        ::unlink((g_root + "/" + name).c_str());
    }
    ::rmdir(g_root.c_str());
}

void make_root() {
    // mkdtemp fills in the XXXXXX in place, so pattern holds the new directory's path afterwards.
    char pattern[] = "/tmp/kq-fuzz-registry-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        ::abort();
    }
    g_root = pattern;
    ::setenv("KQ_MACHINE_ROOT", g_root.c_str(), 1);
    std::atexit(remove_root);
}

void check(bool condition) {
    if (!condition) {
        ::abort();
    }
}

// Walks the key's values and sub-keys, bounded in count and depth.
void walk(HKEY key, int depth) {
    for (DWORD i = 0; i < 32; ++i) {
        char16_t name[KQ_REG_MAX_VALUE_NAME + 1];
        DWORD count = KQ_REG_MAX_VALUE_NAME + 1;
        DWORD type = 0;
        DWORD size = 0;
        // The data pointer is null, so only the value's size comes back. The name buffer holds one
        // character more than the limit.
        LSTATUS r = RegEnumValueW(key, i, name, &count, nullptr, &type, nullptr, &size);
        if (r == ERROR_MORE_DATA) {
            // A name too long for this buffer must itself exceed the limit.
            check(count > KQ_REG_MAX_VALUE_NAME);
            continue;
        }
        if (r != ERROR_SUCCESS) {
            break;
        }
        check(count <= KQ_REG_MAX_VALUE_NAME && size <= KQ_REG_MAX_DATA);
        // The extra byte keeps data() usable for a zero-length value. The query must not report
        // more than the size it was given.
        std::vector<BYTE> data(size + 1);
        DWORD got = size;
        r = RegQueryValueExW(key, name, nullptr, &type, data.data(), &got);
        check(r != ERROR_SUCCESS || got <= size);
    }
    // Depth 4 and 16 sub-keys per level bound the walk, whatever nesting the file claims.
    if (depth == 4) {
        return;
    }
    for (DWORD i = 0; i < 16; ++i) {
        char16_t name[KQ_REG_MAX_KEY_NAME + 1];
        DWORD count = KQ_REG_MAX_KEY_NAME + 1;
        if (RegEnumKeyExW(key, i, name, &count, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        HKEY sub = nullptr;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, &sub) == ERROR_SUCCESS) {
            walk(sub, depth + 1);
            RegCloseKey(sub);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (g_root.empty()) {
        make_root();
    }
    compat::reset_machine_state();  // closes the previous input's connection
    // Side files left by the previous input would otherwise be read with this input's database.
    for (const char *name : {"registry.db-wal", "registry.db-shm", "registry.db-journal"}) {
        ::unlink((g_root + "/" + name).c_str());
    }
    // The input bytes become the whole database file.
    FILE *file = std::fopen((g_root + "/registry.db").c_str(), "wb");
    check(file != nullptr);
    check(std::fwrite(data, 1, size, file) == size);
    std::fclose(file);

    for (HKEY hive : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS,
                      HKEY_CURRENT_CONFIG}) {
        walk(hive, 0);
    }
    DWORD value = 1;
    (void)SHSetValueW(HKEY_CURRENT_USER, u"Software\\Fuzz", u"v", REG_DWORD, &value, 4);
    (void)compat::registry_append_pending_rename(u"C:\\a", u"");
    (void)SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SYSTEM");
    return 0;
}
