// The response parser and chunk decoder, fed whole, in 3-byte and in 1-byte
// pieces: every split must give the same outcome.
#include "net/http_response_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_codes.h"

namespace {

using namespace kq::win32::net;

// Keeps the result of the last feed, the response and body built up across all feeds, and surplus
// read at the end. The result starts as http_need_more so that empty input leaves it that way.
struct Outcome {
    int32_t result = http_need_more;
    http_response response;
    std::string body;
    bool surplus = false;
};

// Feeds slices of the given size and stops at the first result other than http_need_more, so bytes
// after a final result are never fed. For example, 10 bytes in pieces of 3 are fed as 3, 3, 3, 1.
// With SIZE_MAX, substr clamps and the whole input goes in at once.
Outcome feed_in_pieces(const std::string &bytes, size_t piece) {
    Outcome out;
    http_response_parser parser;
    for (size_t at = 0; at < bytes.size() && out.result == http_need_more; at += piece) {
        std::string chunk = bytes.substr(at, piece);
        out.result = parser.feed(chunk.data(), chunk.size(), &out.response, &out.body);
    }
    out.surplus = parser.surplus();
    return out;
}

// A named input with its expected final result and body. The name feeds SCOPED_TRACE so a failure
// shows which case it came from.
struct Case {
    const char *name;
    std::string bytes;
    int32_t result;
    std::string body;
};

// Builds a status line plus one header padded with 'a' to exactly total bytes, counting the
// closing CRLFCRLF when terminated. For example, 8192 unterminated gives the 20-byte prefix plus
// 8172 'a'.
std::string head_of_size(size_t total, bool terminated) {
    std::string head = "HTTP/1.1 200 OK\r\nX: ";
    size_t end = terminated ? 4 : 0;
    head += std::string(total - head.size() - end, 'a');
    if (terminated) {
        head += "\r\n\r\n";
    }
    return head;
}

// Builds a chunk-size line of exactly line_with_crlf bytes: "1;", padding of 'e' as an extension,
// then CRLF. For 8192 that is 8188 'e'. The one-byte chunk and the last chunk follow.
std::string chunk_line_of_size(size_t line_with_crlf) {
    std::string line = "1;" + std::string(line_with_crlf - 4, 'e') + "\r\n";
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + line + "x\r\n0\r\n\r\n";
}

// The size cases mark the limits. An unterminated head of 8192 bytes still waits, while 8193
// fails. A terminated head of 8193 is accepted and then waits for a body delimited by the close,
// while 8194 fails. A chunk line of 8192 bytes including CRLF passes, and 8193 fails.
const std::vector<Case> cases = {
    {"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", http_ok, "hello"},
    {"chunked_with_extension_and_trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
     "5; name = \"quoted value\" ;bare; =dropped\r\nhello\r\n3\r\nabc\r\n0\r\nX-Sum: 9\r\n\r\n",
     http_ok, "helloabc"},
    {"lower_case_chunked_wins_over_length",
     "HTTP/1.1 200 OK\r\ncontent-length: 3\r\ntransfer-encoding: CHUNKED\r\n\r\n"
     "4\r\nwxyz\r\n0\r\n\r\n",
     http_ok, "wxyz"},
    {"lower_case_content_length", "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok", http_ok, "ok"},
    {"no_content_after_204", "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n", http_ok, ""},
    {"no_content_after_304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", http_ok, ""},
    {"close_delimited_waits", "HTTP/1.1 200 OK\r\n\r\nsome body", http_need_more, "some body"},
    {"empty_value_accepted", "HTTP/1.1 200 OK\r\nX:\r\nContent-Length: 1\r\n\r\nz", http_ok, "z"},
    {"no_reason", "HTTP/1.1 404\r\nContent-Length: 0\r\n\r\n", http_ok, ""},
    {"head_8192_unterminated_waits", head_of_size(8192, false), http_need_more, ""},
    {"head_8193_unterminated_fails", head_of_size(8193, false), http_malformed_message, ""},
    {"head_8193_terminated", head_of_size(8193, true), http_need_more, ""},
    {"head_8194_terminated_fails", head_of_size(8194, true), http_malformed_message, ""},
    {"chunk_line_at_limit", chunk_line_of_size(8192), http_ok, "x"},
    {"chunk_line_over_limit", chunk_line_of_size(8193), http_malformed_message, ""},
    {"bad_chunk_terminator",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
     http_malformed_message, "ab"},
    {"non_hex_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     http_bad_chunk_size, ""},
    {"nine_digit_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n100000000\r\n",
     http_bad_chunk_size, ""},
    {"eight_digits_with_leading_zeros",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n000000001\r\nq\r\n0\r\n\r\n", http_ok,
     "q"},
    {"negative_length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", http_bad_header, ""},
    {"overflowing_length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
     http_bad_header, ""},
    {"two_different_lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 2\r\n\r\n",
     http_bad_header, ""},
    {"zero_status", "HTTP/1.1 000 X\r\n\r\n", http_bad_header, ""},
    {"header_without_colon", "HTTP/1.1 200 OK\r\nnocolon\r\n\r\n", http_bad_header, ""},
    {"empty_name", "HTTP/1.1 200 OK\r\n: v\r\n\r\n", http_bad_header, ""},
    {"bad_trailer",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nbroken trailer\r\n\r\n",
     http_malformed_message, ""},
};

// The test parameter is the piece size handed to feed_in_pieces.
class ParserSplits : public ::testing::TestWithParam<size_t> {};

TEST_P(ParserSplits, EveryCaseGivesTheSameOutcome) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome out = feed_in_pieces(c.bytes, GetParam());
        EXPECT_EQ(out.result, c.result);
        // Bodies are compared only for successful or waiting results. For failing cases the body
        // is whatever arrived before the error, and it is not checked.
        if (c.result == http_ok || c.result == http_need_more) {
            EXPECT_EQ(out.body, c.body);
        }
    }
}

// Whole input, then 3-byte pieces, then 1-byte pieces, so every header and chunk boundary is split
// at least once.
INSTANTIATE_TEST_SUITE_P(Pieces, ParserSplits, ::testing::Values(SIZE_MAX, 3, 1));

// cases[1] is the chunked input with extensions and a trailer. The quoted value comes back
// unquoted, the bare name gets an empty value, and the entry with an empty name is absent. Header
// and trailer lookups use lower case.
TEST(HttpResponseParser, RecordsHeadChunksAndTrailers) {
    for (size_t piece : {SIZE_MAX, size_t{3}, size_t{1}}) {
        Outcome out = feed_in_pieces(cases[1].bytes, piece);
        ASSERT_EQ(out.result, http_ok);
        EXPECT_EQ(out.response.status, 200);
        EXPECT_EQ(out.response.reason, "OK");
        ASSERT_EQ(out.response.chunks.size(), 2u);
        EXPECT_EQ(out.response.chunks[0].size, 5u);
        using Ext = std::vector<std::pair<std::string, std::string>>;
        EXPECT_EQ(out.response.chunks[0].extensions, (Ext{{"name", "quoted value"}, {"bare", ""}}));
        EXPECT_EQ(out.response.trailers.get("x-sum"), "9");
        EXPECT_EQ(out.response.headers.get("transfer-encoding"), "chunked");
    }
}

TEST(HttpResponseParser, StatusWithoutReasonAndEmptyValues) {
    // A status line with no reason phrase, plus one header with nothing after the colon and one
    // with only a space. Both must be present with empty values.
    Outcome out = feed_in_pieces("HTTP/1.0 404\r\nX:\r\nY: \r\n\r\n", 1);
    EXPECT_EQ(out.response.status, 404);
    EXPECT_EQ(out.response.reason, "");
    EXPECT_EQ(out.response.version, "HTTP/1.0");
    EXPECT_TRUE(out.response.headers.has("X"));
    EXPECT_EQ(out.response.headers.get("Y"), "");
}

// Null data and zero length both give http_no_data. Bytes after a complete message set surplus,
// and any later feed gives http_unexpected_data.
TEST(HttpResponseParser, RefusesEmptyInputAndDataAfterTheEnd) {
    http_response_parser parser;
    http_response response;
    std::string body;
    EXPECT_EQ(parser.feed(nullptr, 1, &response, &body), http_no_data);
    EXPECT_EQ(parser.feed("x", 0, &response, &body), http_no_data);
    std::string all = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA";
    EXPECT_EQ(parser.feed(all.data(), all.size(), &response, &body), http_ok);
    EXPECT_EQ(body, "ok");
    EXPECT_TRUE(parser.surplus());
    EXPECT_EQ(parser.feed("z", 1, &response, &body), http_unexpected_data);
}

// With neither a length nor chunking, the body runs until the close. content_length is -1 and
// body_received counts the 3 bytes that have arrived so far.
TEST(HttpResponseParser, CloseDelimitedBodyIsKnownAsSuch) {
    http_response_parser parser;
    http_response response;
    std::string body;
    std::string all = "HTTP/1.1 200 OK\r\n\r\nabc";
    EXPECT_EQ(parser.feed(all.data(), all.size(), &response, &body), http_need_more);
    EXPECT_TRUE(parser.headers_done());
    EXPECT_FALSE(parser.chunked());
    EXPECT_EQ(parser.content_length(), -1);
    EXPECT_EQ(parser.body_received(), 3u);
}

}  // namespace
