/*
 * Encodes a var tree into bencoding and decodes one back. Decoding goes through reader, which
 * takes characters straight from the stream buffer and reports failure through the stream's state
 * bits. decode_value picks a branch on the first character and recurses through decode_list and
 * decode_dict, which stop as soon as the stream is no longer good. Depth counts the open
 * containers, so nesting beyond max_depth fails before recursing further. Encoding walks the same
 * four types back out.
 */
#include "bencoding/codec.h"

#include <charconv>
#include <limits>
#include <streambuf>
#include <string>

namespace kq::bencoding {

namespace {

// Strings are read in pieces of at most 64 KiB, so a large declared length allocates memory only
// as the data arrives.
constexpr std::streamsize read_step = 64 * 1024;

void write_decimal(std::ostream &os, auto value) {
    // 24 characters hold any 64-bit integer with its sign (at most 20 digits), so to_chars has
    // room.
    char text[24];
    auto result = std::to_chars(text, text + sizeof text, value);
    os.write(text, result.ptr - text);
}

void write_bytes(std::ostream &os, const std::string &bytes) {
    // The byte string "spam" is written as 4:spam.
    write_decimal(os, bytes.size());
    os.put(':');
    os.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reads straight from the stream buffer, so white space and digits follow
// the classic locale whatever locale the stream carries.
class reader {
  public:
    explicit reader(std::istream &is) : is_(is), buf_(is.rdbuf()) {}

    bool ok() const { return is_.good(); }
    void fail() { is_.setstate(std::ios::failbit); }

    // The next character after white space, left in the stream; false at end.
    bool peek_token(char &ch) {
        if (!ok() || buf_ == nullptr) {
            fail();
            return false;
        }
        for (;;) {
            int c = buf_->sgetc();
            if (c == std::char_traits<char>::eof()) {
                // Running out of input while looking for a token sets eof and fail together.
                is_.setstate(std::ios::eofbit | std::ios::failbit);
                return false;
            }
            if (!is_space(c)) {
                ch = static_cast<char>(c);
                return true;
            }
            buf_->sbumpc();
        }
    }

    void skip() { buf_->sbumpc(); }

    // The next character after white space, taken from the stream.
    bool next_token(char &ch) {
        if (!peek_token(ch)) {
            return false;
        }
        skip();
        return true;
    }

    // A signed decimal after white space, as formatted extraction reads one:
    // an optional sign, then digits; none, or too large, fails.
    template <typename Int>
    bool read_number(Int &value) {
        char ch;
        if (!peek_token(ch)) {
            return false;
        }
        bool negative = false;
        if (ch == '+' || ch == '-') {
            negative = ch == '-';
            skip();
        }
        using U = std::make_unsigned_t<Int>;
        // The limit is the largest allowed magnitude. For int32_t it is 2147483647, or 2147483648
        // after a minus, so that INT32_MIN can be read.
        const U limit =
            negative ? U(std::numeric_limits<Int>::max()) + 1 : U(std::numeric_limits<Int>::max());
        U magnitude = 0;
        bool any = false, overflow = false;
        for (;;) {
            int c = buf_->sgetc();
            if (c == std::char_traits<char>::eof()) {
                // Ending at the end of input sets only eofbit, so the number itself succeeds; the
                // next read then fails because good() is false.
                is_.setstate(std::ios::eofbit);
                break;
            }
            if (c < '0' || c > '9') {
                break;
            }
            buf_->sbumpc();
            any = true;
            U digit = U(c - '0');
            // This check runs before multiplying. With limit 2147483647 and magnitude 214748364,
            // digit 8 gives (2147483647-8)/10 = 214748363, which is less, so it overflows; digit 7
            // gives 214748364 and yields 2147483647. Digits are still consumed after an overflow,
            // so the whole number leaves the stream.
            if (magnitude > (limit - digit) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + digit;
            }
        }
        if (!any || overflow) {
            fail();
            return false;
        }
        // Subtracting from 0 in the unsigned type gives the two's-complement value, so magnitude
        // 2147483648 becomes INT32_MIN without any signed overflow.
        value = negative ? Int(0 - magnitude) : Int(magnitude);
        return true;
    }

    // A length and its ":", then exactly that many bytes, read in steps so
    // that memory grows only with what really arrives.
    bool read_string(std::string &out) {
        // The length is an int32_t, so a declared length above 2147483647 fails as an overflow.
        int32_t length = 0;
        if (!read_number(length)) {
            return false;
        }
        char colon;
        if (!next_token(colon)) {
            return false;
        }
        // A negative length such as "-3:" or a missing colon fails.
        if (colon != ':' || length < 0) {
            fail();
            return false;
        }
        std::string bytes;
        std::streamsize left = length;
        while (left > 0) {
            std::streamsize step = left < read_step ? left : read_step;
            size_t old = bytes.size();
            bytes.resize(old + static_cast<size_t>(step));
            std::streamsize got = buf_->sgetn(bytes.data() + old, step);
            // A short sgetn means the input ended before the declared length.
            if (got != step) {
                is_.setstate(std::ios::eofbit | std::ios::failbit);
                return false;
            }
            left -= step;
        }
        // out is written only on success.
        out = std::move(bytes);
        return true;
    }

  private:
    // The space character plus 9 to 13 (tab, newline, vertical tab, form feed, carriage return)
    // are white space, as in the classic locale.
    static bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

    std::istream &is_;
    std::streambuf *buf_;
};

void decode_value(reader &in, var &target, int depth);

// After an element: true when another one follows.
bool more_follows(reader &in) {
    char ch;
    // At the end of input, peek_token sets fail, so a list or dictionary without its closing 'e'
    // fails.
    if (!in.peek_token(ch)) {
        return false;
    }
    if (ch == 'e') {
        in.skip();
        return false;
    }
    return true;
}

void decode_list(reader &in, var &target, int depth) {
    var::list_type &items = target.as_list();
    while (more_follows(in)) {
        var item;
        decode_value(in, item, depth);
        if (!in.ok()) {
            return;
        }
        // A failed item is not appended, but the items before it remain.
        items.push_back(std::move(item));
    }
}

void decode_dict(reader &in, var &target, int depth) {
    var::dict_type &entries = target.as_dict();
    while (more_follows(in)) {
        std::string key;
        // Keys must be byte strings; a key starting with anything but digits or a sign fails in
        // read_number.
        if (!in.read_string(key)) {
            return;
        }
        var value;
        decode_value(in, value, depth);
        if (!in.ok()) {
            return;
        }
        // A repeated key keeps its first value.
        entries.emplace(std::move(key), std::move(value));
    }
}

void decode_value(reader &in, var &target, int depth) {
    // The target is cleared first, so a failure leaves it as none, as an integer 0, or as a partly
    // filled container.
    target.clear();
    char ch;
    if (!in.peek_token(ch)) {
        return;
    }
    // Only a digit starts a string, so "-3:abc" reaches the final branch and fails there.
    if (ch >= '0' && ch <= '9') {
        std::string bytes;
        if (in.read_string(bytes)) {
            target.as_string() = std::move(bytes);
        }
        return;
    }
    in.skip();
    if (ch == 'i') {
        // The target becomes integer 0 before the digits are read and stays 0 if they fail.
        int64_t &stored = target.as_integer();
        int64_t value = 0;
        if (!in.read_number(value)) {
            return;
        }
        char end;
        if (!in.next_token(end)) {
            return;
        }
        if (end != 'e') {
            in.fail();
            return;
        }
        stored = value;
        return;
    }
    // The top-level value has depth 0, so 64 nested lists decode and a 65th inside them fails.
    if ((ch == 'l' || ch == 'd') && depth >= max_depth) {
        in.fail();
        return;
    }
    if (ch == 'l') {
        decode_list(in, target, depth + 1);
    } else if (ch == 'd') {
        decode_dict(in, target, depth + 1);
    } else {
        // Any other character in value position, such as 'x' or a stray 'e', fails after being
        // consumed.
        in.fail();
    }
}

}  // namespace

// The integer 42 is written as i42e.
std::ostream &encode(std::ostream &os, const var &value) {
    switch (value.type()) {
        case var::type_integer:
            os.put('i');
            write_decimal(os, value.as_integer());
            os.put('e');
            break;
        case var::type_string:
            write_bytes(os, value.as_string());
            break;
        case var::type_list:
            os.put('l');
            for (const var &item : value.as_list()) {
                encode(os, item);
            }
            os.put('e');
            break;
        case var::type_dict:
            os.put('d');
            // Dictionary entries come out in the map's key order, whatever order they were
            // inserted in.
            for (const auto &[key, item] : value.as_dict()) {
                write_bytes(os, key);
                encode(os, item);
            }
            os.put('e');
            break;
        default:
            break;
    }
    return os;
}

std::istream &decode(std::istream &is, var &target) {
    // The reader borrows the stream, and decode returns it so that callers can test its state.
    reader in(is);
    decode_value(in, target, 0);
    return is;
}

}  // namespace kq::bencoding
