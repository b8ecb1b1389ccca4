// Named and unnamed mutexes and events: the system's kernel objects.
#include "kqwin32/objects.h"

#include "system.h"

using namespace kqsys;

namespace {

// Converts the optional security attributes pointer for the create calls below; null stays null.
sys::LPSECURITY_ATTRIBUTES sa(LPSECURITY_ATTRIBUTES attributes) {
    return cast<sys::LPSECURITY_ATTRIBUTES>(attributes);
}

}  // namespace

// If a mutex of that name already exists, its handle is returned, GetLastError reports
// ERROR_ALREADY_EXISTS and bInitialOwner has no effect.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName) {
    return h(sys::CreateMutexW(sa(lpMutexAttributes), bInitialOwner, w(lpName)));
}
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return h(sys::OpenMutexW(dwDesiredAccess, bInheritHandle, w(lpName)));
}
// Only the thread that owns the mutex can release it.
BOOL ReleaseMutex(HANDLE hMutex) {
    return sys::ReleaseMutex(h(hMutex));
}
// With bManualReset the event stays signaled until ResetEvent; otherwise it resets itself after
// releasing one waiter.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName) {
    return h(sys::CreateEventW(sa(lpEventAttributes), bManualReset, bInitialState, w(lpName)));
}
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName) {
    return h(sys::OpenEventW(dwDesiredAccess, bInheritHandle, w(lpName)));
}
BOOL SetEvent(HANDLE hEvent) {
    return sys::SetEvent(h(hEvent));
}
BOOL ResetEvent(HANDLE hEvent) {
    return sys::ResetEvent(h(hEvent));
}
