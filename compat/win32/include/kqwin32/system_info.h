// Facts about the machine from machine.ini: the OS version, computer name,
// screen and cursor, network adapters, and the first disk's identity through
// the disk-identification device calls.
#pragma once

#include <ctime>
#include <string_view>

#include "kqwin32/types.h"

inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

struct OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXW : OSVERSIONINFOW {
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
struct OSVERSIONINFOA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
};
struct OSVERSIONINFOEXA : OSVERSIONINFOA {
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
using LPOSVERSIONINFOW = OSVERSIONINFOW *;
using LPOSVERSIONINFOA = OSVERSIONINFOA *;

// dwOSVersionInfoSize must be the size of the basic or the EX record (else 122).
BOOL GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
BOOL GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);

inline constexpr DWORD MAX_COMPUTERNAME_LENGTH = 15;
// Too small a buffer gives 111 and the size needed (with the NUL) in *nSize.
BOOL GetComputerNameW(LPWSTR lpBuffer, LPDWORD nSize);

inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
// [screen] width/height (1366 x 768); other indices give 0. Recorded in ui.log.
int GetSystemMetrics(int nIndex);
// [cursor] x/y (0, 0). Recorded in ui.log.
BOOL GetCursorPos(LPPOINT lpPoint);

// --- Network adapters: machine.ini [adapter0] ... [adapter15] ---
inline constexpr size_t MAX_ADAPTER_NAME_LENGTH = 256;
inline constexpr size_t MAX_ADAPTER_DESCRIPTION_LENGTH = 128;
inline constexpr size_t MAX_ADAPTER_ADDRESS_LENGTH = 8;
inline constexpr UINT MIB_IF_TYPE_ETHERNET = 6;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_NO_DATA = 232;

struct IP_ADDRESS_STRING {
    char String[16];
};
using IP_MASK_STRING = IP_ADDRESS_STRING;
struct IP_ADDR_STRING {
    IP_ADDR_STRING *Next;
    IP_ADDRESS_STRING IpAddress;
    IP_MASK_STRING IpMask;
    DWORD Context;
};
struct IP_ADAPTER_INFO {
    IP_ADAPTER_INFO *Next;
    DWORD ComboIndex;
    char AdapterName[MAX_ADAPTER_NAME_LENGTH + 4];
    char Description[MAX_ADAPTER_DESCRIPTION_LENGTH + 4];
    UINT AddressLength;
    BYTE Address[MAX_ADAPTER_ADDRESS_LENGTH];
    DWORD Index;
    UINT Type;
    UINT DhcpEnabled;
    IP_ADDR_STRING *CurrentIpAddress;
    IP_ADDR_STRING IpAddressList;
    IP_ADDR_STRING GatewayList;
    IP_ADDR_STRING DhcpServer;
    BOOL HaveWins;
    IP_ADDR_STRING PrimaryWinsServer;
    IP_ADDR_STRING SecondaryWinsServer;
    time_t LeaseObtained;
    time_t LeaseExpires;
};
using PIP_ADAPTER_INFO = IP_ADAPTER_INFO *;
using PULONG = ULONG *;

// Returns a Win32 code: 0; 111 with the size needed in *pOutBufLen; 232 when
// the machine has no adapter; 87 for a NULL length.
DWORD GetAdaptersInfo(PIP_ADAPTER_INFO pAdapterInfo, PULONG pOutBufLen);

// --- The first disk's identity: "\\.\PhysicalDrive0" when [disk] serial is set ---
inline constexpr DWORD SMART_GET_VERSION = 0x74080;
inline constexpr DWORD SMART_RCV_DRIVE_DATA = 0x7C088;
inline constexpr DWORD IOCTL_STORAGE_QUERY_PROPERTY = 0x2D1400;
inline constexpr BYTE ID_CMD = 0xEC;
inline constexpr BYTE ATAPI_ID_CMD = 0xA1;

// SMART needs a handle opened for reading and writing (else 5); the storage
// query works on any. Short buffers give 122; other codes 1.
BOOL DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                     LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                     struct OVERLAPPED *lpOverlapped);

#ifndef _WIN32
namespace compat {

// True for "\\.\..." names, which CreateFileW hands to open_device.
bool is_device_path(const char16_t *path);
// Opens a device: only "\\.\PhysicalDrive0" exists, and only when machine.ini
// [disk] serial is set; anything else gives INVALID_HANDLE_VALUE and 2.
// The handle joins the one handle table (CloseHandle ends it).
HANDLE open_device(const char16_t *path, DWORD desired_access, DWORD share_mode);

}  // namespace compat
#endif  // _WIN32
