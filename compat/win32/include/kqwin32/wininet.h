// The WinINet subset the programs call, over libcurl: a session, blocking URL
// requests that return once the head has arrived, header queries, a streamed
// body read in the caller's thread, URL canonicalisation and the connected
// state. Proxies are never used; names go through the stand-ins' resolver.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kqwin32/types.h"

KQ_DECLARE_HANDLE(HINTERNET);

inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
inline constexpr DWORD INTERNET_OPEN_TYPE_DIRECT = 1;

inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;

inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000u;
inline constexpr DWORD INTERNET_FLAG_RESYNCHRONIZE = 0x800;
inline constexpr DWORD INTERNET_FLAG_HYPERLINK = 0x400;
inline constexpr DWORD INTERNET_FLAG_NEED_FILE = 0x10;

inline constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS_CRLF = 22;
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000u;

inline constexpr DWORD ICU_BROWSER_MODE = 0x02000000u;
inline constexpr DWORD INTERNET_CONNECTION_LAN = 0x2;

inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;

// A session: PRECONFIG or DIRECT, no proxy, no flags (others give 87).
// Connect, send and receive time-outs start at 60 s.
HINTERNET InternetOpenW(LPCWSTR lpszAgent, DWORD dwAccessType, LPCWSTR lpszProxy,
                        LPCWSTR lpszProxyBypass, DWORD dwFlags);
HINTERNET InternetOpenA(LPCSTR lpszAgent, DWORD dwAccessType, LPCSTR lpszProxy,
                        LPCSTR lpszProxyBypass, DWORD dwFlags);
// The three time-outs, a DWORD of milliseconds, on a session (for its later
// requests) or a request.
BOOL InternetSetOptionW(HINTERNET hInternet, DWORD dwOption, LPVOID lpBuffer, DWORD dwBufferLength);
// Closing a session closes its requests. A call blocked on the handle in
// another thread ends within a second with 12017.
BOOL InternetCloseHandle(HINTERNET hInternet);
// http and https only (others 12006, malformed 12005). Returns once the head
// of the final answer has arrived, after following 301/302/303/307 at most 10
// times (then 12156); any status is a success. RELOAD sends no-cache headers;
// RESYNCHRONIZE, HYPERLINK and NEED_FILE are accepted. Failures: 12007
// unresolved, 12029 no connection, 12002 time-out, 12030 aborted, 12031 reset.
HINTERNET InternetOpenUrlW(HINTERNET hInternet, LPCWSTR lpszUrl, LPCWSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext);
HINTERNET InternetOpenUrlA(HINTERNET hInternet, LPCSTR lpszUrl, LPCSTR lpszHeaders,
                           DWORD dwHeadersLength, DWORD dwFlags, DWORD_PTR dwContext);
// STATUS_CODE, CONTENT_LENGTH (as text, or a DWORD with FLAG_NUMBER) and
// RAW_HEADERS_CRLF. Lengths are in bytes; a short buffer gives 122 and the
// size needed; an absent header 12150.
BOOL HttpQueryInfoW(HINTERNET hRequest, DWORD dwInfoLevel, LPVOID lpBuffer,
                    LPDWORD lpdwBufferLength, LPDWORD lpdwIndex);
// What has arrived, up to the size asked; TRUE with 0 bytes at the end. At
// most 1 MiB is held: the transfer pauses until the caller reads. A body
// shorter than its Content-Length, or a broken transfer, gives FALSE with
// 12030 (12031 for a reset, 12002 after the receive time-out of silence).
BOOL InternetReadFile(HINTERNET hFile, LPVOID lpBuffer, DWORD dwNumberOfBytesToRead,
                      LPDWORD lpdwNumberOfBytesRead);
// ICU_BROWSER_MODE: see compat::canonicalize_url. The length is in
// characters: on success the text's, without the NUL; with 122 the size
// needed, with it. No scheme gives 12005.
BOOL InternetCanonicalizeUrlW(LPCWSTR lpszUrl, LPWSTR lpszBuffer, LPDWORD lpdwBufferLength,
                              DWORD dwFlags);
// machine.ini [network] connected (default 1): TRUE with INTERNET_CONNECTION_LAN.
BOOL InternetGetConnectedState(LPDWORD lpdwFlags, DWORD dwReserved);

#ifndef _WIN32
namespace compat {

// Browser-mode canonical form: blanks and controls before the trim are
// percent-encoded, as are non-ASCII characters (their UTF-8 bytes); "." and
// ".." path segments are resolved; the scheme is lower-cased; an empty path
// after a host becomes "/"; text from the first "?" or "#" on is kept as it
// is, and trailing blanks are trimmed only without it. Nothing without a
// scheme.
std::optional<std::u16string> canonicalize_url(std::u16string_view url);

}  // namespace compat
#endif  // _WIN32
