// Files, folders, finds and volumes: the system's own calls.
#include "kqwin32/files.h"

#include "kqwin32/handles.h"
#include "system.h"

using namespace kqsys;

// The structure pointers below are passed straight to the system, so each compat type must agree
// in layout with its sys counterpart.
KQ_SAME_LAYOUT(WIN32_FIND_DATAW, sys::WIN32_FIND_DATAW);
// The system writes the found name into cFileName through the casted pointer, so that field is
// checked on its own as well.
KQ_SAME_FIELD(WIN32_FIND_DATAW, sys::WIN32_FIND_DATAW, cFileName);
KQ_SAME_LAYOUT(WIN32_FILE_ATTRIBUTE_DATA, sys::WIN32_FILE_ATTRIBUTE_DATA);
KQ_SAME_LAYOUT(FILETIME, sys::FILETIME);
KQ_SAME_LAYOUT(LARGE_INTEGER, sys::LARGE_INTEGER);
KQ_SAME_LAYOUT(ULARGE_INTEGER, sys::ULARGE_INTEGER);
KQ_SAME_LAYOUT(SECURITY_ATTRIBUTES, sys::SECURITY_ATTRIBUTES);

// Closes any handle the system issued except find handles, which go to FindClose.
BOOL CloseHandle(HANDLE hObject) {
    return sys::CloseHandle(h(hObject));
}

// Failure comes back as INVALID_HANDLE_VALUE, with the reason in GetLastError.
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return h(sys::CreateFileW(w(lpFileName), dwDesiredAccess, dwShareMode,
                              cast<sys::LPSECURITY_ATTRIBUTES>(lpSecurityAttributes),
                              dwCreationDisposition, dwFlagsAndAttributes, h(hTemplateFile)));
}
// With lpOverlapped null the read is synchronous; TRUE with zero bytes read means end of file.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return sys::ReadFile(h(hFile), lpBuffer, nNumberOfBytesToRead, d(lpNumberOfBytesRead),
                         cast<sys::LPOVERLAPPED>(lpOverlapped));
}
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    return sys::WriteFile(h(hFile), lpBuffer, nNumberOfBytesToWrite, d(lpNumberOfBytesWritten),
                          cast<sys::LPOVERLAPPED>(lpOverlapped));
}
// Sizes above 4 GiB put the high half in lpFileSizeHigh; a low half equal to INVALID_FILE_SIZE can
// be a real size, so callers check GetLastError as well.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    return sys::GetFileSize(h(hFile), d(lpFileSizeHigh));
}
BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    return sys::GetFileSizeEx(h(hFile), cast<sys::PLARGE_INTEGER>(lpFileSize));
}
// lpDistanceToMoveHigh is both input and output: it carries the upper half of the move and
// receives the upper half of the new position.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod) {
    return sys::SetFilePointer(h(hFile), lDistanceToMove, l(lpDistanceToMoveHigh), dwMoveMethod);
}
// The LARGE_INTEGER arrives by value, so it is copied into a system one through QuadPart rather
// than cast; QuadPart carries all 64 bits, so a 5 GiB move keeps both halves.
BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                      DWORD dwMoveMethod) {
    sys::LARGE_INTEGER distance;
    distance.QuadPart = liDistanceToMove.QuadPart;
    return sys::SetFilePointerEx(h(hFile), distance, cast<sys::PLARGE_INTEGER>(lpNewFilePointer),
                                 dwMoveMethod);
}
// Cuts or extends the file at the current file pointer, so it is called after positioning with
// SetFilePointer or SetFilePointerEx.
BOOL SetEndOfFile(HANDLE hFile) {
    return sys::SetEndOfFile(h(hFile));
}
BOOL FlushFileBuffers(HANDLE hFile) {
    return sys::FlushFileBuffers(h(hFile));
}
// Each of the three time pointers may be null to skip that time.
BOOL GetFileTime(HANDLE hFile, LPFILETIME lpCreationTime, LPFILETIME lpLastAccessTime,
                 LPFILETIME lpLastWriteTime) {
    return sys::GetFileTime(h(hFile), cast<sys::LPFILETIME>(lpCreationTime),
                            cast<sys::LPFILETIME>(lpLastAccessTime),
                            cast<sys::LPFILETIME>(lpLastWriteTime));
}
// A null time pointer leaves that time on the file unchanged.
BOOL SetFileTime(HANDLE hFile, const FILETIME *lpCreationTime, const FILETIME *lpLastAccessTime,
                 const FILETIME *lpLastWriteTime) {
    return sys::SetFileTime(h(hFile), cast<const sys::FILETIME *>(lpCreationTime),
                            cast<const sys::FILETIME *>(lpLastAccessTime),
                            cast<const sys::FILETIME *>(lpLastWriteTime));
}

// INVALID_FILE_ATTRIBUTES signals failure, with the reason in GetLastError.
DWORD GetFileAttributesW(LPCWSTR lpFileName) {
    return sys::GetFileAttributesW(w(lpFileName));
}
// For GetFileExInfoStandard lpFileInformation points at a WIN32_FILE_ATTRIBUTE_DATA, which is why
// that structure's layout is checked above.
BOOL GetFileAttributesExW(LPCWSTR lpFileName, GET_FILEEX_INFO_LEVELS fInfoLevelId,
                          LPVOID lpFileInformation) {
    return sys::GetFileAttributesExW(
        w(lpFileName), static_cast<sys::GET_FILEEX_INFO_LEVELS>(fInfoLevelId), lpFileInformation);
}
BOOL SetFileAttributesW(LPCWSTR lpFileName, DWORD dwFileAttributes) {
    return sys::SetFileAttributesW(w(lpFileName), dwFileAttributes);
}
BOOL DeleteFileW(LPCWSTR lpFileName) {
    return sys::DeleteFileW(w(lpFileName));
}
BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
    return sys::CreateDirectoryW(w(lpPathName),
                                 cast<sys::LPSECURITY_ATTRIBUTES>(lpSecurityAttributes));
}
BOOL RemoveDirectoryW(LPCWSTR lpPathName) {
    return sys::RemoveDirectoryW(w(lpPathName));
}
// Creates any missing parent folders too, and returns an error code (ERROR_SUCCESS on success)
// instead of a BOOL.
int SHCreateDirectoryExW(HWND hwnd, LPCWSTR pszPath, const SECURITY_ATTRIBUTES *psa) {
    return sys::SHCreateDirectoryExW(cast<sys::HWND>(hwnd), w(pszPath),
                                     cast<const sys::SECURITY_ATTRIBUTES *>(psa));
}

// When nothing matches the result is INVALID_HANDLE_VALUE; any other handle must be closed with
// FindClose.
HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData) {
    return h(sys::FindFirstFileW(w(lpFileName), cast<sys::LPWIN32_FIND_DATAW>(lpFindFileData)));
}
// Returns FALSE with ERROR_NO_MORE_FILES once the listing is exhausted.
BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData) {
    return sys::FindNextFileW(h(hFindFile), cast<sys::LPWIN32_FIND_DATAW>(lpFindFileData));
}
BOOL FindClose(HANDLE hFindFile) {
    return sys::FindClose(h(hFindFile));
}

// dwFlags pass through unchanged, so the system's MOVEFILE_ values apply as they are.
BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
    return sys::MoveFileExW(w(lpExistingFileName), w(lpNewFileName), dwFlags);
}
BOOL CopyFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, BOOL bFailIfExists) {
    return sys::CopyFileW(w(lpExistingFileName), w(lpNewFileName), bFailIfExists);
}
// The narrow strings pass through with no conversion and are read in the system's ANSI code page.
BOOL CopyFileA(LPCSTR lpExistingFileName, LPCSTR lpNewFileName, BOOL bFailIfExists) {
    return sys::CopyFileA(lpExistingFileName, lpNewFileName, bFailIfExists);
}

// Any of the three outputs may be null; the caller's figure reflects disk quotas and can be below
// the total free bytes.
BOOL GetDiskFreeSpaceExW(LPCWSTR lpDirectoryName, PULARGE_INTEGER lpFreeBytesAvailableToCaller,
                         PULARGE_INTEGER lpTotalNumberOfBytes,
                         PULARGE_INTEGER lpTotalNumberOfFreeBytes) {
    return sys::GetDiskFreeSpaceExW(w(lpDirectoryName),
                                    cast<sys::PULARGE_INTEGER>(lpFreeBytesAvailableToCaller),
                                    cast<sys::PULARGE_INTEGER>(lpTotalNumberOfBytes),
                                    cast<sys::PULARGE_INTEGER>(lpTotalNumberOfFreeBytes));
}
// Both buffer sizes count characters, not bytes, and any output may be null.
BOOL GetVolumeInformationW(LPCWSTR lpRootPathName, LPWSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPWSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize) {
    return sys::GetVolumeInformationW(w(lpRootPathName), w(lpVolumeNameBuffer), nVolumeNameSize,
                                      d(lpVolumeSerialNumber), d(lpMaximumComponentLength),
                                      d(lpFileSystemFlags), w(lpFileSystemNameBuffer),
                                      nFileSystemNameSize);
}
BOOL GetVolumeInformationA(LPCSTR lpRootPathName, LPSTR lpVolumeNameBuffer, DWORD nVolumeNameSize,
                           LPDWORD lpVolumeSerialNumber, LPDWORD lpMaximumComponentLength,
                           LPDWORD lpFileSystemFlags, LPSTR lpFileSystemNameBuffer,
                           DWORD nFileSystemNameSize) {
    // The narrow buffers pass through with no conversion, so names come back in the system's ANSI
    // code page.
    return sys::GetVolumeInformationA(lpRootPathName, lpVolumeNameBuffer, nVolumeNameSize,
                                      d(lpVolumeSerialNumber), d(lpMaximumComponentLength),
                                      d(lpFileSystemFlags), lpFileSystemNameBuffer,
                                      nFileSystemNameSize);
}
