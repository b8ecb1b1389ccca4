/*
 * Builds and reads the product's link texts. Encoding wraps the URL in the marks "AA" and "ZZ",
 * base64-encodes the result and puts the scheme in front. Decoding checks the scheme, undoes
 * percent escapes of base64 symbols, decodes the base64, checks the head mark and strips the tail
 * mark, then percent-decodes printable bytes.
 */
#include "fs/quillon_url.h"

#include "base/errors.h"
#include "crypto/base64.h"
#include "fs/text_replace.h"

namespace kq {

namespace {

constexpr std::string_view scheme = "quillon://";
constexpr std::string_view head = "AA";
constexpr std::string_view tail = "ZZ";

bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

bool is_quillon_url(std::string_view text) {
    if (text.size() <= scheme.size()) {
        return false;
    }
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != scheme[i]) {
            return false;
        }
    }
    return true;
}

std::string quillon_url_encode(std::string_view url) {
    if (url.empty()) {
        SetLastError(error_bad_argument);
        return {};
    }
    std::string payload;
    payload.reserve(head.size() + url.size() + tail.size());
    payload.append(head).append(url).append(tail);
    std::string text;
    if (!base64_encode(payload, text)) {
        return {};
    }
    return std::string(scheme) + text;
}

std::string quillon_url_decode(std::string_view link) {
    if (!is_quillon_url(link)) {
        return {};
    }
    std::string_view body = link.substr(scheme.size());
    // One trailing "/" is dropped before decoding, because it is not part of the base64 text.
    if (ends_with(body, "/")) {
        body.remove_suffix(1);
    }
    // Mail and chat programs escape the base64 text's own symbols.
    std::string text = replace_all(body, "%2B", "+", true);
    text = replace_all(text, "%3D", "=", true);
    text = replace_all(text, "%2F", "/", true);
    std::string bytes;
    // Fewer than 2 decoded bytes, or bytes that do not start with "AA", give "".
    if (!base64_decode(text, bytes) || bytes.size() <= 1 || bytes.compare(0, 2, head) != 0) {
        return {};
    }
    std::string_view rest = std::string_view(bytes).substr(head.size());
    if (ends_with(rest, tail)) {
        rest.remove_suffix(tail.size());
    } else if (rest.size() > 2 && rest.substr(rest.size() - 3, 2) == tail) {
        // Some senders leave one byte after the end mark.
        rest.remove_suffix(tail.size() + 1);
    } else {
        // Without a tail mark, the rest is returned as it stands, with no percent decoding.
        return std::string(rest);
    }
    return percent_decode_printable(rest);
}

}  // namespace kq
