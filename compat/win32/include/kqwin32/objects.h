// Named (and unnamed) mutexes and events.
//
// A named object is one file per name in $ROOT/objects/. Every open handle
// holds a shared flock on it, so the object exists exactly while a live
// process holds a handle: a crash drops the locks and leaves nothing behind.
// Create and open run under a second, per-name guard lock, so "create, or get
// the existing one with 183" is one step. Names are case-sensitive; mutexes
// and events share one name space (a clash gives 6). The signal state
// (event set, mutex owner) lives in each process: only the names are shared.
#pragma once

#include "kqwin32/threads.h"
#include "kqwin32/types.h"

inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002u;
inline constexpr DWORD EVENT_ALL_ACCESS = 0x001F0003u;
inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001u;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001u;

// NULL with 2 (no such name), 6 (the name is the other kind), 206 (a name
// over MAX_PATH), 21 (no root). A created object sets the last error to 0, an
// existing one to 183.
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL ReleaseMutex(HANDLE hMutex);

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                    LPCWSTR lpName);
HANDLE OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL SetEvent(HANDLE hEvent);
BOOL ResetEvent(HANDLE hEvent);
