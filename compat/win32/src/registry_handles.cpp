// Key handles: the predefined hive roots, and a process table of opened keys
// whose values are never reused, so a closed or forged handle gives 6.
#include <mutex>
#include <unordered_map>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "registry_store.h"

namespace compat::reg {

namespace {

// access holds the mask requested at open, and handle_key checks it against each call's need.
struct OpenKey {
    Key key;
    REGSAM access;
};

struct HandleTable {
    std::mutex mutex;
    std::unordered_map<uintptr_t, OpenKey> keys;
    // Handle values start at 0x1000 and rise by 4 and are never handed out twice, so a closed
    // handle stays invalid instead of naming a newer key.
    uintptr_t next = 0x1000;
};

HandleTable &table() {
    // Always heap-allocated and never freed, so the table outlives static destructors.
    static HandleTable *t = new HandleTable;  // never destroyed: used from exit paths
    return *t;
}

void reset_hook() {
    HandleTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.keys.clear();
}

// Registering at static initialisation lets the reset hook clear every open handle.
[[maybe_unused]] const bool kHookRegistered = (register_reset_hook(reset_hook), true);

constexpr uintptr_t kPredefinedBase = 0x80000000;

bool predefined_hive(HKEY handle, int *hive) {
    uintptr_t v = reinterpret_cast<uintptr_t>(handle);
    // Accepts base + 0 through base + 5 except base + 4; 0x80000002 gives hive 2.
    if (v < kPredefinedBase || v > kPredefinedBase + 5 || v == kPredefinedBase + 4) {
        return false;
    }
    *hive = static_cast<int>(v - kPredefinedBase);
    return true;
}

}  // namespace

LSTATUS check_access_mask(REGSAM sam) {
    // Any bit outside KEY_ALL_ACCESS makes the whole mask invalid.
    return (sam & ~KEY_ALL_ACCESS) != 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

LSTATUS handle_key(HKEY handle, REGSAM need, Key *key) {
    int hive = 0;
    if (predefined_hive(handle, &hive)) {
        *key = Key{hive, 0, {}, {}};
        return ERROR_SUCCESS;
    }
    HandleTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.keys.find(reinterpret_cast<uintptr_t>(handle));
    if (it == t.keys.end()) {
        return ERROR_INVALID_HANDLE;
    }
    // A need of 0 always passes, which callers use when they only need the key's identity.
    if ((it->second.access & need) != need) {
        return ERROR_ACCESS_DENIED;
    }
    *key = it->second.key;
    return ERROR_SUCCESS;
}

HKEY insert_handle(const Key &key, REGSAM access) {
    HandleTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t value = t.next;
    t.next += 4;
    t.keys.emplace(value, OpenKey{key, access});
    return reinterpret_cast<HKEY>(value);
}

bool remove_handle(HKEY handle) {
    int hive = 0;
    if (predefined_hive(handle, &hive)) {
        // Closing a hive root always succeeds and changes nothing.
        return true;  // the hive roots stay open
    }
    HandleTable &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.keys.erase(reinterpret_cast<uintptr_t>(handle)) != 0;
}

}  // namespace compat::reg
