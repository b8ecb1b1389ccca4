/*
 * Windows answers to the same system facts. The local address comes from a routing-interface query
 * on a datagram socket. The release text is the product version of kernel32.dll, read once under
 * InitOnce. Adapters come from GetAdaptersInfo in one fixed buffer, and the volume serial is that
 * of the current folder. The public folder is found through shell32 functions looked up at run
 * time, then converted to the ANSI code page.
 */
#include "platform/vx_sysinfo.h"

#include "platform/vx_win32.h"

#include <iphlpapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>

#include "common/vx_errors.h"
#include "platform/vx_platform_errors.h"
#include "platform/vx_socket.h"

// ADAPTER_LIST_BYTES is the whole adapter buffer. PUBLIC_FOLDER_MAX bounds both the wide and ANSI
// path buffers. CSIDL_FALLBACK is passed to SHGetFolderPathW.
enum {
    OS_VERSION_MAX = 63,
    ADAPTER_LIST_BYTES = 7776,
    PUBLIC_FOLDER_MAX = 260,
    CSIDL_FALLBACK = 35,
};

uint32_t vx_default_local_ip(void) {
    // A documentation address: the routing query only asks the table.
    struct sockaddr_in target = {};
    target.sin_family = AF_INET;
    target.sin_port = htons(80);
    target.sin_addr.s_addr = htonl(0xC0000201);  // 192.0.2.1
    vx_socket s = VX_INVALID_SOCKET;
    if (vx_socket_create(VX_SOCK_DGRAM, &s) != VX_OK) {
        return 0;
    }
    struct sockaddr_in local = {};
    DWORD bytes = 0;
    // The query returns the local interface address the table would use for target. A failure or a
    // non-IPv4 answer gives 0.
    if (WSAIoctl((SOCKET)s, SIO_ROUTING_INTERFACE_QUERY, &target, sizeof target, &local,
                 sizeof local, &bytes, NULL, NULL) != 0 ||
        local.sin_family != AF_INET) {
        local.sin_addr.s_addr = 0;
    }
    vx_socket_close(&s);
    return local.sin_addr.s_addr;
}

static char g_os_version[OS_VERSION_MAX + 1];
static INIT_ONCE g_os_version_once = INIT_ONCE_STATIC_INIT;

// The product version text of kernel32.dll's version resource, in the
// first language it lists.
static BOOL CALLBACK read_os_version(PINIT_ONCE, PVOID, PVOID *) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA("kernel32.dll", &ignored);
    if (size == 0) {
        return TRUE;
    }
    void *info = HeapAlloc(GetProcessHeap(), 0, size);
    if (info == NULL) {
        return TRUE;
    }
    const WORD *lang = NULL;
    UINT len = 0;
    if (GetFileVersionInfoA("kernel32.dll", 0, size, info) &&
        VerQueryValueA(info, "\\VarFileInfo\\Translation", (void **)&lang, &len) &&
        len >= 2 * sizeof(WORD)) {
        char key[64];
        // For example, language 0x0409 with code page 0x04b0 gives
        // "\StringFileInfo\040904b0\ProductVersion".
        snprintf(key, sizeof key, "\\StringFileInfo\\%04x%04x\\ProductVersion", lang[0], lang[1]);
        const char *text = NULL;
        if (VerQueryValueA(info, key, (void **)&text, &len) && text != NULL) {
            const UINT most = OS_VERSION_MAX;
            // Capped at 63 characters and stopped at any earlier NUL.
            size_t n = strnlen(text, len < most ? len : most);
            memcpy(g_os_version, text, n);
            g_os_version[n] = '\0';
        }
    }
    // Freed on every path once allocated.
    HeapFree(GetProcessHeap(), 0, info);
    return TRUE;
}

const char *vx_get_os_version(void) {
    InitOnceExecuteOnce(&g_os_version_once, read_os_version, NULL, NULL);
    return g_os_version;
}

int vx_default_adapters(vx_adapter *list, uint32_t capacity, uint32_t *count) {
    *count = 0;
    // One fixed buffer: a list that does not fit is a list that cannot be read.
    static_assert(ADAPTER_LIST_BYTES % alignof(IP_ADAPTER_INFO) == 0, "aligned buffer");
    alignas(IP_ADAPTER_INFO) unsigned char buf[ADAPTER_LIST_BYTES];
    ULONG size = sizeof buf;
    // Any GetAdaptersInfo error, including a buffer too small for the list, is returned as is.
    DWORD rc = GetAdaptersInfo((IP_ADAPTER_INFO *)buf, &size);
    if (rc != NO_ERROR) {
        return (int)rc;
    }
    // Follows the Next links in the system's order until capacity is reached.
    for (const IP_ADAPTER_INFO *a = (const IP_ADAPTER_INFO *)buf; a != NULL && *count < capacity;
         a = a->Next) {
        vx_adapter *out = &list[(*count)++];
        static_assert(sizeof out->description >= sizeof a->Description, "whole description");
        // The record is zeroed first, so the unused bytes of the description are 0.
        memset(out, 0, sizeof *out);
        memcpy(out->description, a->Description, sizeof a->Description);
        out->description[sizeof out->description - 1] = '\0';
        // Copies the size of the mac field from Address, whatever AddressLength says.
        memcpy(out->mac, a->Address, sizeof out->mac);
    }
    return 0;
}

int vx_default_volume_serial(uint32_t *serial) {
    // No root given: the volume of the current folder.
    DWORD value = 0;
    if (!GetVolumeInformationA(NULL, NULL, 0, &value, NULL, NULL, NULL, 0)) {
        return (int)GetLastError();
    }
    *serial = (uint32_t)value;
    return 0;
}

// These signatures match the two shell32 exports, which are looked up by name.
typedef HRESULT(WINAPI *known_folder_fn)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR *);
typedef HRESULT(WINAPI *folder_path_fn)(HWND, int, HANDLE, DWORD, LPWSTR);

// The public folder in UTF-16: the known folder where the system has it
// (looked up at run time), else the fallback CSIDL's folder.
static int public_folder_wide(WCHAR *out, size_t n) {
    static const GUID public_id = {
        0xDFDF76A2, 0xC82A, 0x4D63, {0x90, 0x6A, 0x56, 0x44, 0xAC, 0x45, 0x73, 0x85}};
    // Loaded on each call and freed before returning.
    HMODULE shell = LoadLibraryA("shell32.dll");
    if (shell == NULL) {
        return (int)GetLastError();
    }
    // Returned when neither lookup yields a path.
    int rc = ERROR_PATH_NOT_FOUND;
    known_folder_fn known = (known_folder_fn)(void *)GetProcAddress(shell, "SHGetKnownFolderPath");
    PWSTR path = NULL;
    if (known != NULL && SUCCEEDED(known(public_id, 0, NULL, &path)) && path != NULL) {
        // It fits only if shorter than n, which leaves the terminator room. With n = 261, a
        // 261-character path fails.
        rc = wcslen(path) < n ? VX_OK : (int)VX_ERR_BUFFER_TOO_SMALL;
        if (rc == VX_OK) {
            wcscpy(out, path);
        }
        // Freed whether or not it was copied.
        CoTaskMemFree(path);
    } else {
        // Used only when the known-folder function is missing or fails.
        folder_path_fn by_csidl = (folder_path_fn)(void *)GetProcAddress(shell, "SHGetFolderPathW");
        WCHAR buf[MAX_PATH];
        if (by_csidl != NULL && SUCCEEDED(by_csidl(NULL, CSIDL_FALLBACK, NULL, 0, buf))) {
            rc = wcslen(buf) < n ? VX_OK : (int)VX_ERR_BUFFER_TOO_SMALL;
            if (rc == VX_OK) {
                wcscpy(out, buf);
            }
        }
    }
    FreeLibrary(shell);
    return rc;
}

int vx_get_public_folder(char *out, uint32_t n) {
    if (out == NULL || n == 0) {
        return VX_ERR_BAD_ARGUMENT;
    }
    // Emptied first, so every failure below leaves an empty string.
    out[0] = '\0';
    WCHAR wide[PUBLIC_FOLDER_MAX + 1];
    // n is counted in WCHARs.
    int rc = public_folder_wide(wide, sizeof wide / sizeof wide[0]);
    if (rc != VX_OK) {
        return rc;
    }
    char ansi[PUBLIC_FOLDER_MAX + 1];
    // A length of -1 converts the terminator too, so len includes the NUL. For example, a
    // 15-character path gives 16.
    int len = WideCharToMultiByte(CP_ACP, 0, wide, -1, ansi, sizeof ansi, NULL, NULL);
    if (len == 0) {
        return (int)GetLastError();
    }
    // out needs room for len bytes, NUL included.
    if ((uint32_t)len > n) {
        return VX_ERR_BUFFER_TOO_SMALL;
    }
    memcpy(out, ansi, (size_t)len);
    return VX_OK;
}

int vx_get_host_name(char *buf, uint32_t n) {
    if (buf == nullptr || n == 0) {
        return -1;
    }
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {0};
    DWORD size = sizeof name;
    // size starts as the buffer size. A name that does not fit fails the call.
    if (!GetComputerNameA(name, &size)) {
        buf[0] = '\0';
        return -1;
    }
    // Cut to n bytes, NUL included.
    snprintf(buf, n, "%s", name);
    return 0;
}
