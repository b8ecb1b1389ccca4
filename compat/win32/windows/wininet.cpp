// WinINet: the system's own.
#include "kqwin32/wininet.h"

#include "system.h"

using namespace kqsys;

namespace {

// There are two overloads, one per direction, chosen by the argument's type: ours to the system's
// handle and back. Both are plain pointer casts.
sys::HINTERNET i(HINTERNET handle) {
    return cast<sys::HINTERNET>(handle);
}
HINTERNET i(sys::HINTERNET handle) {
    return cast<HINTERNET>(handle);
}

}  // namespace

// A null proxy or bypass name stays null through w(), since a cast of a null pointer gives a null
// pointer.
HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy,
                        LPCWSTR lpszProxyBypass, DWORD dwFlags) {
    return i(
        sys::InternetOpenW(w(lpszAgent), dwAccessType, w(lpszProxy), w(lpszProxyBypass), dwFlags));
}
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                        LPCSTR lpszProxyBypass, DWORD dwFlags) {
    return i(sys::InternetOpenA(lpszAgent, dwAccessType, lpszProxy, lpszProxyBypass, dwFlags));
}
BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer,
                        DWORD dwBufferLength) {
    return sys::InternetSetOptionW(i(hInternet), dwOption, lpBuffer, dwBufferLength);
}
// Closes any kind of handle the calls here return, from InternetOpenW's session to
// InternetOpenUrlW's request.
BOOL InternetCloseHandle(HINTERNET hInternet) {
    return sys::InternetCloseHandle(i(hInternet));
}
HINTERNET InternetOpenUrlW(HINTERNET hInternet, LPCWSTR lpszUrl, LPCWSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext) {
    return i(sys::InternetOpenUrlW(i(hInternet), w(lpszUrl), w(lpszHeaders), dwHeadersLength,
                                   dwFlags, dwContext));
}
HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext) {
    return i(sys::InternetOpenUrlA(i(hInternet), lpszUrl, lpszHeaders, dwHeadersLength, dwFlags,
                                   dwContext));
}
// The buffer length is in bytes both ways; on ERROR_INSUFFICIENT_BUFFER the system writes the size
// it needs there, and lpdwIndex may be null.
BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                    LPDWORD lpdwBufferLength, LPDWORD lpdwIndex) {
    return sys::HttpQueryInfoW(i(hRequest), dwInfoLevel, lpBuffer, d(lpdwBufferLength),
                               d(lpdwIndex));
}
// A success with *lpdwNumberOfBytesRead set to 0 marks the end of the data, so readers loop until
// then.
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead) {
    return sys::InternetReadFile(i(hFile), lpBuffer, dwNumberOfBytesToRead,
                                 d(lpdwNumberOfBytesRead));
}
BOOL InternetCanonicalizeUrlW(LPCWSTR lpszUrl, LPWSTR lpszBuffer, LPDWORD lpdwBufferLength,
                              DWORD dwFlags) {
    return sys::InternetCanonicalizeUrlW(w(lpszUrl), w(lpszBuffer), d(lpdwBufferLength), dwFlags);
}
// dwReserved must be 0; *lpdwFlags receives the kind of connection.
BOOL InternetGetConnectedState(LPDWORD lpdwFlags, DWORD dwReserved) {
    return sys::InternetGetConnectedState(d(lpdwFlags), dwReserved);
}
