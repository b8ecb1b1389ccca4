// Waits, threads, critical sections and Sleep: the system's own.
#include "kqwin32/sleep.h"
#include "kqwin32/threads.h"

#include "system.h"

using namespace kqsys;

// Critical sections are the system's own record in our type, passed by pointer, so size and
// alignment must match exactly; the system keeps its lock state inside the caller's memory.
KQ_SAME_LAYOUT(CRITICAL_SECTION, sys::CRITICAL_SECTION);

namespace {

sys::LPCRITICAL_SECTION cs(LPCRITICAL_SECTION section) {
    return cast<sys::LPCRITICAL_SECTION>(section);
}

}  // namespace

void Sleep(DWORD dwMilliseconds) {
    sys::Sleep(dwMilliseconds);
}
DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return sys::WaitForSingleObject(h(hHandle), dwMilliseconds);
}
DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE *lpHandles, BOOL bWaitAll,
                             DWORD dwMilliseconds) {
    return sys::WaitForMultipleObjects(nCount, cast<const sys::HANDLE *>(lpHandles), bWaitAll,
                                       dwMilliseconds);
}
// The start routine goes through fn<> because its parameter and return types are named differently
// on the two sides; the returned handle crosses back by h().
HANDLE CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                    LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                    DWORD dwCreationFlags, LPDWORD lpThreadId) {
    return h(sys::CreateThread(cast<sys::LPSECURITY_ATTRIBUTES>(lpThreadAttributes), dwStackSize,
                               fn<sys::LPTHREAD_START_ROUTINE>(lpStartAddress), lpParameter,
                               dwCreationFlags, d(lpThreadId)));
}
DWORD GetCurrentThreadId() {
    return sys::GetCurrentThreadId();
}
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode) {
    return sys::TerminateThread(h(hThread), dwExitCode);
}
// The system's order holds: initialise once before any Enter or Leave, balance each Enter with a
// Leave on the same thread, and Delete only when no thread holds or waits on the section.
void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    sys::InitializeCriticalSection(cs(lpCriticalSection));
}
void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    sys::EnterCriticalSection(cs(lpCriticalSection));
}
void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    sys::LeaveCriticalSection(cs(lpCriticalSection));
}
void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    sys::DeleteCriticalSection(cs(lpCriticalSection));
}
