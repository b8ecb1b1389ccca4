// Facts about the machine: the system's own.
#include "kqwin32/system_info.h"

#include "system.h"

using namespace kqsys;

// These records reach the system by pointer cast, so size and alignment must match; the adapter
// record is also checked at three inner fields.
KQ_SAME_LAYOUT(OSVERSIONINFOW, sys::OSVERSIONINFOW);
KQ_SAME_LAYOUT(OSVERSIONINFOEXW, sys::OSVERSIONINFOEXW);
KQ_SAME_LAYOUT(OSVERSIONINFOA, sys::OSVERSIONINFOA);
KQ_SAME_LAYOUT(OSVERSIONINFOEXA, sys::OSVERSIONINFOEXA);
KQ_SAME_LAYOUT(IP_ADAPTER_INFO, sys::IP_ADAPTER_INFO);
KQ_SAME_FIELD(IP_ADAPTER_INFO, sys::IP_ADAPTER_INFO, Address);
KQ_SAME_FIELD(IP_ADAPTER_INFO, sys::IP_ADAPTER_INFO, IpAddressList);
KQ_SAME_FIELD(IP_ADAPTER_INFO, sys::IP_ADAPTER_INFO, LeaseExpires);

// The caller sets dwOSVersionInfoSize before the call, and the system reads it to tell the plain
// record from the extended one.
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation) {
    return sys::GetVersionExW(cast<sys::LPOSVERSIONINFOW>(lpVersionInformation));
}
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation) {
    return sys::GetVersionExA(cast<sys::LPOSVERSIONINFOA>(lpVersionInformation));
}
// nSize is in characters both ways: the buffer's capacity going in, the name's length without its
// NUL coming out.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize) {
    return sys::GetComputerNameW(w(lpBuffer), d(nSize));
}
int GetSystemMetrics(int nIndex) {
    return sys::GetSystemMetrics(nIndex);
}
BOOL GetCursorPos(LPPOINT lpPoint) {
    return sys::GetCursorPos(cast<sys::LPPOINT>(lpPoint));
}
// When the buffer is too small, the system returns ERROR_BUFFER_OVERFLOW and writes the size it
// needs into *pOutBufLen, so a caller can query first and call again.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen) {
    return sys::GetAdaptersInfo(cast<sys::PIP_ADAPTER_INFO>(pAdapterInfo),
                                cast<sys::PULONG>(pOutBufLen));
}
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     struct OVERLAPPED *lpOverlapped) {
    return sys::DeviceIoControl(h(hDevice), dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                nOutBufferSize, d(lpBytesReturned),
                                cast<sys::LPOVERLAPPED>(lpOverlapped));
}
