/*
 * Tests the bencoding value type var and its stream codec. A var holds none, an integer, a string,
 * a list or a dict; non-const accessors such as as_string, as_list and operator[] turn it into the
 * type asked for and drop the old contents, while a const var is left as is. encode writes dict
 * keys in unsigned byte order and writes nothing for none. decode reads a single value from an
 * istream, sets failbit on bad input while keeping what it had parsed, skips white space by the
 * classic locale and limits nesting to max_depth. Random values must survive an encode-decode
 * round trip unchanged.
 */
#include <gtest/gtest.h>

#include <locale>
#include <random>
#include <sstream>
#include <string>

#include "bencoding/codec.h"

namespace kq::bencoding {
namespace {

// Encodes into a string stream so results compare as exact bytes, embedded NULs included.
std::string encoded(const var &v) {
    std::ostringstream os;
    encode(os, v);
    return os.str();
}

struct decoded_result {
    var value;
    bool failed;
    bool eof;
};

// Records failbit and eofbit right after a single decode, so tests can tell a clean read from a
// partial one.
decoded_result decode_text(const std::string &text) {
    std::istringstream is(text);
    decoded_result r;
    decode(is, r.value);
    r.failed = is.fail();
    r.eof = is.eof();
    return r;
}

TEST(BencodingVar, DictionaryEncodesKeysInByteOrder) {
    var v;
    v["serial"].set_string("S1");
    v["mac"].set_string("M2");
    v["hash"].set_string("A1B");
    EXPECT_EQ(encoded(v), "d4:hash3:A1B3:mac2:M26:serial2:S1e");

    var w;
    w["\x80"].set_integer(1);
    w["b"].set_integer(2);
    w["ab"].set_integer(3);
    w["a"].set_integer(4);
    // Keys sort by unsigned byte: "a" before "ab" before "b", and 0x80 after all of them.
    EXPECT_EQ(encoded(w), "d1:ai4e2:abi3e1:bi2e1:\x80i1ee");
}

TEST(BencodingVar, EncodesEachType) {
    var i, neg, s, empty, l, none;
    i.set_integer(42);
    // INT64_MIN is written in full, minus sign included.
    neg.set_integer(INT64_MIN);
    s.set_string(std::string("a\0b", 3));
    empty.set_string("");
    l.push_back(i);
    l.push_back(none);
    l.push_back(s);
    var d;
    d["k"];  // none value: the key stays without a value
    EXPECT_EQ(encoded(i), "i42e");
    EXPECT_EQ(encoded(neg), "i-9223372036854775808e");
    EXPECT_EQ(encoded(s), std::string("3:a\0b", 5));
    EXPECT_EQ(encoded(empty), "0:");
    EXPECT_EQ(encoded(none), "");
    // The none element in the list writes nothing, leaving only i42e and the string between l and
    // e.
    EXPECT_EQ(encoded(l), std::string("li42e3:a\0be", 11));
    EXPECT_EQ(encoded(d), "d1:ke");
}

TEST(BencodingVar, CopiesAreDeep) {
    var a;
    a["list"].push_back(var());
    a["list"].as_list()[0].set_string("x");
    var b = a;
    b["list"].as_list()[0].set_string("y");
    EXPECT_EQ(a["list"].as_list()[0].as_string(), "x");
    var c;
    c = b;
    // Self-assignment, through a reference so that it reads as intended.
    const var &same = c;
    c = same;
    EXPECT_EQ(encoded(c), "d4:listl1:yee");
    // Assigning a value its own child replaces it with a copy of the child.
    c = c["list"];
    EXPECT_EQ(encoded(c), "l1:ye");
}

// Each non-const accessor converts the value: as_string on an integer gives an empty string, then
// as_list and operator[] change the type again.
TEST(BencodingVar, AccessorsCoerce) {
    var v;
    v.set_integer(5);
    EXPECT_EQ(v.as_string(), "");
    EXPECT_EQ(v.type(), var::type_string);
    v.as_list().push_back(var());
    EXPECT_EQ(v.type(), var::type_list);
    v["mac"];
    EXPECT_EQ(v.type(), var::type_dict);
    EXPECT_EQ(v.as_dict().size(), 1u);
    EXPECT_EQ(v["mac"].type(), var::type_none);
    EXPECT_EQ(v["mac"].as_string(), "");
    // A const copy is not converted: as_string on the dict gives an empty string and the type
    // stays dict.
    const var fixed = v;
    EXPECT_EQ(fixed.as_string(), "");
    EXPECT_EQ(fixed.type(), var::type_dict);
}

// reencoded shows what decode kept. Integers accept a sign, leading zeros and white space between
// tokens; a repeated dict key keeps its first value; out-of-order keys are sorted again on encode.
// In " 3 : abc" the three bytes after the colon are taken raw, space included. An integer that
// overflows int64 fails and leaves 0; a length that is negative, too large or past the input fails
// and leaves none.
TEST(BencodingDecode, Table) {
    struct row {
        std::string text;
        std::string reencoded;  // of what was kept
        bool failed;
        int32_t type;
    };
    const row rows[] = {
        {"le", "le", false, var::type_list},
        {"de", "de", false, var::type_dict},
        {"i0e", "i0e", false, var::type_integer},
        {"i-5e", "i-5e", false, var::type_integer},
        {"i+7e", "i7e", false, var::type_integer},
        {"i007e", "i7e", false, var::type_integer},
        {" i 3 e", "i3e", false, var::type_integer},
        {"d1:ai1e1:ai2ee", "d1:ai1ee", false, var::type_dict},
        {" 3 : abc", "3: ab", false, var::type_string},
        {"0:", "0:", false, var::type_string},
        {"l 1:a\n1:b e", "l1:a1:be", false, var::type_list},
        {"d1:bi1e1:ai2ee", "d1:ai2e1:bi1ee", false, var::type_dict},
        {"x", "", true, var::type_none},
        {"3abc", "", true, var::type_none},
        {"i12x", "i0e", true, var::type_integer},
        {"ie", "i0e", true, var::type_integer},
        {"i9223372036854775808e", "i0e", true, var::type_integer},
        {"l4:spam", "l4:spame", true, var::type_list},
        {"li1ei2ex", "li1ei2ee", true, var::type_list},
        {"d1:ai1e1:b", "d1:ai1ee", true, var::type_dict},
        {"d-1:", "de", true, var::type_dict},
        {"d1:a-1:", "de", true, var::type_dict},
        {"d1x", "de", true, var::type_dict},
        {"-1:", "", true, var::type_none},
        {"4:abc", "", true, var::type_none},
        {"2147483648:x", "", true, var::type_none},
        {"999999999:abc", "", true, var::type_none},
        {"", "", true, var::type_none},
        {"   ", "", true, var::type_none},
        {"z\x80", "", true, var::type_none},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        decoded_result d = decode_text(r.text);
        EXPECT_EQ(d.failed, r.failed);
        EXPECT_EQ(d.value.type(), r.type);
        EXPECT_EQ(encoded(d.value), r.reencoded);
    }
}

// A list with no closing 'e' keeps the elements read so far and stops at end of input.
TEST(BencodingDecode, ListWithoutEndStopsAtEndOfInput) {
    decoded_result d = decode_text("l4:spam");
    EXPECT_TRUE(d.eof);
    ASSERT_EQ(d.value.as_list().size(), 1u);
    EXPECT_EQ(d.value.as_list()[0].as_string(), "spam");
}

// Only the first value is consumed and the stream stays good, so the next decode reads "i2e".
TEST(BencodingDecode, ReadsOnlyOneValue) {
    std::istringstream is("i1ei2e");
    var v;
    decode(is, v);
    EXPECT_TRUE(is.good());
    decode(is, v);
    EXPECT_EQ(v.as_integer(), 2);
}

// On a stream that has already failed, decode still resets the value to none.
TEST(BencodingDecode, FailedStreamDecodesNothing) {
    std::istringstream is("i1e");
    is.setstate(std::ios::failbit);
    var v;
    v.set_integer(9);
    decode(is, v);
    EXPECT_EQ(v.type(), var::type_none);
}

// max_depth nested lists decode, one level more fails, and long runs of unclosed lists fail too.
TEST(BencodingDecode, NestingIsLimited) {
    std::string deep_ok = std::string(max_depth, 'l') + std::string(max_depth, 'e');
    EXPECT_FALSE(decode_text(deep_ok).failed);
    std::string too_deep = std::string(max_depth + 1, 'l') + std::string(max_depth + 1, 'e');
    EXPECT_TRUE(decode_text(too_deep).failed);
    EXPECT_TRUE(decode_text(std::string(100, 'l')).failed);
    EXPECT_TRUE(decode_text(std::string(100000, 'l')).failed);
}

TEST(BencodingDecode, LargeStringArrivesWhole) {
    std::string body(200000, 'q');
    body[70000] = '\0';
    decoded_result d = decode_text("200000:" + body);
    EXPECT_FALSE(d.failed);
    EXPECT_EQ(d.value.as_string(), body);
}

// A locale whose white space and digits differ from the classic ones.
struct odd_ctype : std::ctype<char> {
    // Copies the classic table, then makes 'x' white space and ' ' not. The table is static
    // because ctype<char> keeps only a pointer to it, so it must outlive the facet.
    static const mask *make_table() {
        static mask table[table_size];
        std::copy(classic_table(), classic_table() + table_size, table);
        table[static_cast<unsigned char>('x')] |= space;
        table[static_cast<unsigned char>(' ')] &= ~space;
        return table;
    }
    odd_ctype() : std::ctype<char>(make_table()) {}
};

// decode keeps the classic rules whatever the stream's locale: the leading space is still skipped
// and 'x' still fails.
TEST(BencodingDecode, FollowsClassicLocaleWhateverTheStreamLocale) {
    std::istringstream is(" i1e");
    is.imbue(std::locale(std::locale::classic(), new odd_ctype));
    var v;
    decode(is, v);
    EXPECT_FALSE(is.fail());
    EXPECT_EQ(v.as_integer(), 1);
    std::istringstream is2("xi1e");
    is2.imbue(std::locale(std::locale::classic(), new odd_ctype));
    decode(is2, v);
    EXPECT_TRUE(is2.fail());
}

// At depths 0 to 3 any of the four kinds may be picked; deeper levels pick only integers or
// strings, so containers nest at most four deep.
var random_value(std::mt19937 &rng, int depth) {
    var v;
    int kind = static_cast<int>(rng() % (depth > 3 ? 2 : 4));
    switch (kind) {
        case 0:
            // rng() is below 2^32 and 65537 is about 2^16, so the signed product stays well inside
            // int64.
            v.set_integer(static_cast<int64_t>(rng()) * (rng() % 2 ? 1 : -1) * 65537);
            break;
        case 1: {
            std::string s(rng() % 20, '\0');
            for (char &c : s) {
                c = static_cast<char>(rng());
            }
            v.set_string(s);
            break;
        }
        case 2:
            // Setting the list type first keeps an empty list a list when n is 0, rather than
            // none.
            v.as_list();
            for (unsigned n = rng() % 5; n > 0; --n) {
                v.push_back(random_value(rng, depth + 1));
            }
            break;
        default:
            v.as_dict();
            for (unsigned n = rng() % 5; n > 0; --n) {
                // Keys of 0 to 3 random bytes; a repeated key replaces the earlier value through
                // operator[].
                std::string key(rng() % 4, '\0');
                for (char &c : key) {
                    c = static_cast<char>(rng());
                }
                v[key] = random_value(rng, depth + 1);
            }
            break;
    }
    return v;
}

TEST(BencodingDecode, RoundTripsGeneratedValues) {
    std::mt19937 rng(1234);
    for (int i = 0; i < 500; ++i) {
        var v = random_value(rng, 0);
        std::string text = encoded(v);
        decoded_result d = decode_text(text);
        ASSERT_FALSE(d.failed) << i;
        ASSERT_TRUE(d.value == v) << i;
    }
}

}  // namespace
}  // namespace kq::bencoding
