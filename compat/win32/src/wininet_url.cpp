// InternetCanonicalizeUrlW in browser mode. URLs come from files and servers
// (update.cfg, update descriptions), so this is a decoder of outside text:
// it only scans and copies, bounded by the input.
#include <string>
#include <vector>

#include "kqwin32/errors.h"
#include "kqwin32/text.h"
#include "kqwin32/wininet.h"

namespace compat {

namespace {

bool is_blank_or_control(char16_t c) {
    return c <= 0x20 || c == 0x7F;
}

bool is_scheme_char(char16_t c, bool first) {
    bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    return alpha || (!first && ((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'));
}

// Blanks, controls and non-ASCII become %XX of their UTF-8 bytes; "%"
// sequences already there stay as they are.
std::u16string percent_encode(std::u16string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::u16string out;
    for (unsigned char byte : to_utf8(text)) {
        if (byte <= 0x20 || byte >= 0x7F) {
            out += u'%';
            out += static_cast<char16_t>(kHex[byte >> 4]);
            out += static_cast<char16_t>(kHex[byte & 15]);
        } else {
            out += static_cast<char16_t>(byte);
        }
    }
    return out;
}

// The "." and ".." segments of an absolute path resolved, as a browser does:
// ".." never climbs above the root, and a trailing dot segment leaves the
// slash before it.
std::u16string remove_dot_segments(std::u16string_view path) {
    std::vector<std::u16string_view> kept;
    size_t i = 1;  // past the leading '/'
    bool ends_in_folder = false;
    while (i <= path.size()) {
        size_t slash = path.find(u'/', i);
        size_t end = slash == std::u16string_view::npos ? path.size() : slash;
        std::u16string_view segment = path.substr(i, end - i);
        bool last = slash == std::u16string_view::npos;
        if (segment == u".") {
            ends_in_folder = last;
        } else if (segment == u"..") {
            if (!kept.empty()) {
                kept.pop_back();
            }
            ends_in_folder = last;
        } else {
            kept.push_back(segment);
            ends_in_folder = false;
        }
        i = end + 1;
    }
    std::u16string out;
    for (auto segment : kept) {
        out += u'/';
        out += segment;
    }
    if (out.empty() || ends_in_folder) {
        out += u'/';
    }
    return out;
}

}  // namespace

std::optional<std::u16string> canonicalize_url(std::u16string_view url) {
    while (!url.empty() && is_blank_or_control(url.front())) {
        url.remove_prefix(1);
    }
    size_t colon = 0;
    while (colon < url.size() && is_scheme_char(url[colon], colon == 0)) {
        ++colon;
    }
    if (colon == 0 || colon >= url.size() || url[colon] != u':') {
        return std::nullopt;
    }
    std::u16string out;
    for (char16_t c : url.substr(0, colon)) {
        out += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
    }
    out += u':';
    std::u16string_view rest = url.substr(colon + 1);
    size_t tail_at = rest.find_first_of(u"?#");
    std::u16string_view tail;
    if (tail_at != std::u16string_view::npos) {
        tail = rest.substr(tail_at);
        rest = rest.substr(0, tail_at);
    } else {
        while (!rest.empty() && is_blank_or_control(rest.back())) {
            rest.remove_suffix(1);
        }
    }
    if (rest.substr(0, 2) == u"//") {
        size_t path_at = rest.find(u'/', 2);
        std::u16string_view authority = rest.substr(
            2, path_at == std::u16string_view::npos ? std::u16string_view::npos : path_at - 2);
        std::u16string_view path =
            path_at == std::u16string_view::npos ? std::u16string_view() : rest.substr(path_at);
        out += u"//";
        out += percent_encode(authority);
        out += percent_encode(remove_dot_segments(path.empty() ? u"/" : path));
    } else if (!rest.empty() && rest.front() == u'/') {
        std::u16string path = remove_dot_segments(rest);
        // Without a host, a path starting "//" would read as one next time.
        if (path.substr(0, 2) == u"//") {
            path.insert(0, u"/.");
        }
        out += percent_encode(path);
    } else {
        out += percent_encode(rest);
    }
    out += tail;
    return out;
}

}  // namespace compat

BOOL InternetCanonicalizeUrlW(LPCWSTR lpszUrl, LPWSTR lpszBuffer, LPDWORD lpdwBufferLength,
                              DWORD dwFlags) {
    if (lpszUrl == nullptr || lpdwBufferLength == nullptr || dwFlags != ICU_BROWSER_MODE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto canonical = compat::canonicalize_url(lpszUrl);
    if (!canonical) {
        SetLastError(ERROR_INTERNET_INVALID_URL);
        return FALSE;
    }
    if (lpszBuffer == nullptr || *lpdwBufferLength <= canonical->size()) {
        *lpdwBufferLength = static_cast<DWORD>(canonical->size() + 1);
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    canonical->copy(lpszBuffer, canonical->size());
    lpszBuffer[canonical->size()] = u'\0';
    *lpdwBufferLength = static_cast<DWORD>(canonical->size());
    return TRUE;
}
