/*
 * Decodes a chunked HTTP body from blocks of any size. feed appends each block to buffer_ and
 * calls step repeatedly. step reads a size line, then the chunk data, then its CRLF, and after the
 * zero-size chunk reads the trailer. Chunk sizes and extensions and the trailer headers are stored
 * in the response. Position flags carry the parse across calls, and unparsed bytes stay in buffer_
 * until the next feed.
 */
#include "net/http_chunk_decoder.h"

#include <algorithm>
#include <string_view>

#include "crypto/hex.h"
#include "net/http_codes.h"
#include "net/http_header_lines.h"

namespace kq::win32::net {

namespace {

// A size line of this many bytes without "\r\n" is refused, whatever the
// split, so the longest accepted one is two bytes shorter.
constexpr size_t size_line_limit = 8192;
// A trailer block, including its closing blank line, may be at most this many bytes.
constexpr size_t trailer_limit = 8193;

// Strips every leading and trailing c; other characters stop the trim.
std::string_view trim(std::string_view text, char c) {
    while (!text.empty() && text.front() == c) {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == c) {
        text.remove_suffix(1);
    }
    return text;
}

// Splits on ';' into name=value pairs, trims spaces from both and quotes from the value, and drops
// empty names. For example, " a=1; b=\"x\"; c" yields (a,1), (b,x), (c,"").
void parse_extensions(std::string_view text, http_chunk *chunk) {
    while (!text.empty()) {
        size_t semi = text.find(';');
        std::string_view item = text.substr(0, semi);
        text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
        size_t equals = item.find('=');
        std::string_view name = trim(item.substr(0, equals), ' ');
        std::string_view value;
        if (equals != std::string_view::npos) {
            value = trim(trim(item.substr(equals + 1), ' '), '"');
        }
        if (!name.empty()) {
            chunk->extensions.emplace_back(std::string(name), std::string(value));
        }
    }
}

}  // namespace

// After http_ok the decoder refuses all further input.
int32_t http_chunk_decoder::feed(const char *data, size_t size, http_response *response,
                                 std::string *out, size_t *consumed) {
    *consumed = 0;
    if (data == nullptr || size == 0) {
        return http_no_data;
    }
    if (trailer_done_) {
        return http_unexpected_data;
    }
    size_t held = buffer_.size();
    buffer_.append(data, size);
    size_t pos = 0;
    int32_t result = http_need_more;
    // The loop stops on any final result, or when a step made no progress because it needs more
    // bytes.
    while (!trailer_done_) {
        size_t before = pos;
        result = step(response, out, &pos);
        if (result != http_need_more || pos == before) {
            break;
        }
    }
    if (result == http_ok) {
        // Bytes past the end belong to nobody.
        *consumed = pos > held ? pos - held : 0;
        buffer_.clear();
        return result;
    }
    // Otherwise the whole block counts as taken, and the unparsed tail stays buffered.
    buffer_.erase(0, pos);
    *consumed = size;
    return result;
}

int32_t http_chunk_decoder::step(http_response *response, std::string *out, size_t *pos) {
    size_t left = buffer_.size() - *pos;
    if (last_chunk_) {
        return read_trailer(response, pos);
    }
    if (chunk_open_) {
        if (chunk_taken_ < chunk_size_) {
            size_t take = std::min<size_t>(chunk_size_ - chunk_taken_, left);
            out->append(buffer_, *pos, take);
            *pos += take;
            chunk_taken_ += static_cast<uint32_t>(take);
            return http_need_more;
        }
        // After the data exactly "\r\n" must follow; a lone '\r' at the end of the buffer waits
        // for more.
        if (left >= 1 && buffer_[*pos] != '\r') {
            return http_malformed_message;
        }
        if (left < 2) {
            return http_need_more;
        }
        if (buffer_[*pos + 1] != '\n') {
            return http_malformed_message;
        }
        *pos += 2;
        chunk_open_ = false;
        return http_need_more;
    }
    return read_size_line(response, pos);
}

int32_t http_chunk_decoder::read_size_line(http_response *response, size_t *pos) {
    std::string_view rest(buffer_.data() + *pos, buffer_.size() - *pos);
    size_t end = rest.find("\r\n");
    if (end == std::string_view::npos) {
        return rest.size() < size_line_limit ? http_need_more : http_malformed_message;
    }
    if (end + 1 >= size_line_limit) {
        return http_malformed_message;
    }
    std::string_view line = rest.substr(0, end);
    // Leading zeros do not count, but more than 8 significant hex digits are refused, so the size
    // fits in 32 bits. For example, "000000010" has 2 significant digits and gives 16.
    size_t digits = 0;
    uint64_t size = 0;
    size_t significant = 0;
    while (digits < line.size() && kq::hex_digit_value(line[digits]) >= 0) {
        int v = kq::hex_digit_value(line[digits]);
        if (significant > 0 || v != 0) {
            ++significant;
        }
        if (significant > 8) {
            return http_bad_chunk_size;
        }
        size = size * 16 + static_cast<uint64_t>(v);
        ++digits;
    }
    if (digits == 0) {
        return http_bad_chunk_size;
    }
    std::string_view after = line.substr(digits);
    size_t semi = after.find(';');
    // Between the digits and ';' only spaces and tabs may appear.
    if (trim(trim(after.substr(0, semi), ' '), '\t').size() != 0) {
        return http_bad_chunk_size;
    }
    *pos += end + 2;
    // The zero-size last chunk creates no chunk record, and its extensions are dropped.
    if (size == 0) {
        last_chunk_ = true;
        return http_need_more;
    }
    http_chunk chunk;
    chunk.size = static_cast<uint32_t>(size);
    if (semi != std::string_view::npos) {
        parse_extensions(after.substr(semi + 1), &chunk);
    }
    response->chunks.push_back(std::move(chunk));
    chunk_size_ = static_cast<uint32_t>(size);
    chunk_taken_ = 0;
    chunk_open_ = true;
    return http_need_more;
}

int32_t http_chunk_decoder::read_trailer(http_response *response, size_t *pos) {
    std::string_view rest(buffer_.data() + *pos, buffer_.size() - *pos);
    // A lone '\r' may be the start of the final "\r\n", so it waits.
    if (rest.empty() || (rest.size() == 1 && rest[0] == '\r')) {
        return http_need_more;
    }
    // An empty trailer is just "\r\n"; otherwise the header lines must end with a blank line.
    if (rest.substr(0, 2) == "\r\n") {
        *pos += 2;
        trailer_done_ = true;
        return http_ok;
    }
    size_t end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        return rest.size() < trailer_limit ? http_need_more : http_malformed_message;
    }
    if (end + 4 > trailer_limit) {
        return http_malformed_message;
    }
    if (!parse_header_lines(rest.substr(0, end + 4), &response->trailers)) {
        return http_malformed_message;
    }
    *pos += end + 4;
    trailer_done_ = true;
    return http_ok;
}

}  // namespace kq::win32::net
