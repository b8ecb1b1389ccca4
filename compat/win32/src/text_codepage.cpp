// MultiByteToWideChar / WideCharToMultiByte over the machine's code pages:
// UTF-8 done here, 936 through iconv (glibc's GBK).
#include <iconv.h>

#include <cerrno>
#include <cstring>

#include "kqwin32/errors.h"
#include "kqwin32/machine.h"
#include "kqwin32/text.h"

namespace compat {

namespace {

constexpr UINT kGbk = 936;

// Resolves CP_ACP/CP_OEMCP; 0 for a code page this machine lacks.
UINT effective_code_page(UINT code_page) {
    if (code_page == CP_ACP || code_page == CP_OEMCP) {
        return ansi_code_page();
    }
    return code_page == CP_UTF8 || code_page == kGbk ? code_page : 0;
}

class Iconv {
  public:
    Iconv(const char *to, const char *from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) {
            iconv_close(cd_);
        }
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts as much as possible; returns false on an invalid or incomplete
    // sequence, leaving in/in_left at it.
    bool run(char **in, size_t *in_left, std::string *out) {
        char buffer[256];
        while (*in_left > 0) {
            char *o = buffer;
            size_t o_left = sizeof buffer;
            size_t rc = iconv(cd_, in, in_left, &o, &o_left);
            out->append(buffer, sizeof buffer - o_left);
            if (rc == static_cast<size_t>(-1) && errno != E2BIG) {
                return false;
            }
        }
        return true;
    }

  private:
    iconv_t cd_;
};

// GBK bytes to UTF-16; a byte that starts no valid character gives U+FFFD.
std::u16string gbk_to_utf16(std::string_view bytes, bool *invalid) {
    Iconv cv("UTF-16LE", "GBK");
    std::u16string result;
    if (!cv.ok()) {
        return result;
    }
    std::string out;
    std::string input(bytes);
    char *in = input.data();
    size_t left = input.size();
    while (!cv.run(&in, &left, &out)) {
        out.append("\xFD\xFF", 2);
        ++in;
        --left;
        *invalid = true;
    }
    result.resize(out.size() / 2);
    std::memcpy(result.data(), out.data(), result.size() * 2);
    return result;
}

// UTF-16 to GBK; an unmappable character becomes default_char.
std::string utf16_to_gbk(std::u16string_view text, char default_char, bool *used_default) {
    Iconv cv("GBK", "UTF-16LE");
    std::string out;
    if (!cv.ok()) {
        return out;
    }
    std::string input(reinterpret_cast<const char *>(text.data()), text.size() * 2);
    char *in = input.data();
    size_t left = input.size();
    while (!cv.run(&in, &left, &out)) {
        out.push_back(default_char);
        // Skip a whole surrogate pair when one stands here.
        size_t skip = 2;
        if (left >= 4) {
            char16_t unit;
            std::memcpy(&unit, in, 2);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                skip = 4;
            }
        }
        skip = skip > left ? left : skip;
        in += skip;
        left -= skip;
        *used_default = true;
    }
    return out;
}

}  // namespace

UINT ansi_code_page() {
    int64_t cp = machine_ini()->integer("os", "codepage", CP_UTF8);
    return cp == kGbk ? kGbk : CP_UTF8;
}

std::u16string ansi_to_utf16(std::string_view ansi) {
    bool invalid = false;
    return ansi_code_page() == kGbk ? gbk_to_utf16(ansi, &invalid) : to_utf16(ansi);
}

std::string utf16_to_ansi(std::u16string_view text) {
    bool used = false;
    return ansi_code_page() == kGbk ? utf16_to_gbk(text, '?', &used) : to_utf8(text);
}

}  // namespace compat

UINT GetACP() {
    return compat::ansi_code_page();
}
UINT GetOEMCP() {
    return compat::ansi_code_page();
}

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
    UINT cp = compat::effective_code_page(CodePage);
    if (cp == 0 || (dwFlags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0 ||
        lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (cchWideChar > 0 && lpWideCharStr == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length =
        cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::string_view input(lpMultiByteStr, length);
    bool invalid = false;
    std::u16string wide;
    if (cp == CP_UTF8) {
        invalid = !compat::is_valid_utf8(input);
        wide = compat::to_utf16(input);
    } else {
        wide = compat::gbk_to_utf16(input, &invalid);
    }
    if (invalid && (dwFlags & MB_ERR_INVALID_CHARS) != 0) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide.size() > INT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchWideChar == 0) {
        return static_cast<int>(wide.size());
    }
    if (wide.size() > static_cast<size_t>(cchWideChar)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpWideCharStr, wide.data(), wide.size() * sizeof(char16_t));
    return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        LPBOOL lpUsedDefaultChar) {
    UINT cp = compat::effective_code_page(CodePage);
    // UTF-8 has no default character: Windows refuses one there.
    bool default_given = lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr;
    if (cp == 0 || dwFlags != 0 || lpWideCharStr == nullptr || cchWideChar == 0 ||
        cchWideChar < -1 || cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr) ||
        (cp == CP_UTF8 && default_given)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t length =
        cchWideChar == -1 ? compat::u16len(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::u16string_view input(lpWideCharStr, length);
    std::string bytes;
    bool used_default = false;
    if (cp == CP_UTF8) {
        bytes = compat::to_utf8(input);
    } else {
        char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
        bytes = compat::utf16_to_gbk(input, fallback, &used_default);
    }
    if (lpUsedDefaultChar != nullptr) {
        *lpUsedDefaultChar = used_default ? TRUE : FALSE;
    }
    if (bytes.size() > INT32_MAX) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cbMultiByte == 0) {
        return static_cast<int>(bytes.size());
    }
    if (bytes.size() > static_cast<size_t>(cbMultiByte)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpMultiByteStr, bytes.data(), bytes.size());
    return static_cast<int>(bytes.size());
}
