// The thread's last error is the system's.
#include "kqwin32/errors.h"

#include "system.h"

DWORD GetLastError() {
    return sys::GetLastError();
}
void SetLastError(DWORD dwErrCode) {
    sys::SetLastError(dwErrCode);
}
int WSAGetLastError() {
    return sys::WSAGetLastError();
}
void WSASetLastError(int iError) {
    sys::WSASetLastError(iError);
}
