// The process's handle table.
#include "kqwin32/handles.h"

#include <mutex>
#include <unordered_map>

#include "kqwin32/errors.h"

namespace compat {

namespace {

struct Table {
    std::mutex mutex;
    // Values only grow, so a closed handle's value is not handed out again.
    uintptr_t next = 0x1000;  // multiples of 4, as Windows hands them out
    std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects;
};

Table &table() {
    static Table *t = new Table;  // outlives static destructors that close handles
    return *t;
}

}  // namespace

void set_invalid_handle_error() {
    SetLastError(ERROR_INVALID_HANDLE);
}

HANDLE insert_handle(std::shared_ptr<KernelObject> object) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Example: the first three handles are 0x1000, 0x1004 and 0x1008.
    uintptr_t value = t.next;
    t.next += 4;
    t.objects.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

// Returns a shared owner, so the object stays alive for the caller even if another thread closes
// the handle in the meantime.
std::shared_ptr<KernelObject> lookup_handle(HANDLE handle) {
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
    return it == t.objects.end() ? nullptr : it->second;
}

bool remove_handle(HANDLE handle) {
    // Letting the object die after the mutex is released means a destructor that itself inserts or
    // closes handles does not deadlock on the table.
    std::shared_ptr<KernelObject> object;  // destroyed outside the lock
    {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
        if (it == t.objects.end()) {
            // An unknown or already closed handle sets ERROR_INVALID_HANDLE and returns false.
            set_invalid_handle_error();
            return false;
        }
        object = std::move(it->second);
        t.objects.erase(it);
    }
    return true;
}

}  // namespace compat

BOOL CloseHandle(HANDLE hObject) {
    return compat::remove_handle(hObject) ? TRUE : FALSE;
}
