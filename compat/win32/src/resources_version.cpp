// Version information: the version resource of any file.
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/paths.h"
#include "kqwin32/text.h"
#include "resources_internal.h"

namespace compat {

namespace {

// When resolve_path fails, no error of its own is set. A file without a version resource gives
// ERROR_RESOURCE_TYPE_NOT_FOUND. Each call reads the file again.
std::optional<std::string> version_block(LPCWSTR file) {
    if (file == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    auto path = resolve_path(file);
    if (!path) {
        return std::nullopt;
    }
    auto block = read_version_resource(path->host);
    if (!block) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    return block;
}

}  // namespace

}  // namespace compat

// The handle is always 0. The size is the whole block, or 0 on failure.
DWORD GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) {
        *lpdwHandle = 0;
    }
    auto block = compat::version_block(lptstrFilename);
    return block ? static_cast<DWORD>(block->size()) : 0;
}

BOOL GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD dwHandle, DWORD dwLen, LPVOID lpData) {
    (void)dwHandle;
    if (lpData == nullptr || dwLen == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto block = compat::version_block(lptstrFilename);
    if (!block) {
        return FALSE;
    }
    // A short buffer gets a truncated copy, and the call still returns TRUE.
    std::memcpy(lpData, block->data(), std::min<size_t>(dwLen, block->size()));
    return TRUE;
}

BOOL VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Only the root query "\\" is answered.
    if (compat::u16cmp(lpSubBlock, u"\\") != 0) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    // The block states its own length in its first word.
    const auto *bytes = static_cast<const uint8_t *>(pBlock);
    // The length comes from the block itself, so the block must start with the length word the
    // builder wrote.
    size_t length = static_cast<size_t>(bytes[0] | (bytes[1] << 8));
    const VS_FIXEDFILEINFO *info = compat::find_fixed_file_info(bytes, length);
    if (info == nullptr) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return FALSE;
    }
    *lplpBuffer = const_cast<VS_FIXEDFILEINFO *>(info);
    if (puLen != nullptr) {
        *puLen = sizeof(VS_FIXEDFILEINFO);
    }
    return TRUE;
}
