#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/http_message.h"

namespace kq::win32::net {

// Decodes a chunked body incrementally. Chunk records and trailers go into
// the response; decoded bytes are appended to *out. It buffers at most a
// size line (8192) or a trailer block (8193) plus one fed block.
class http_chunk_decoder {
  public:
    // 0 at the end of the body, http_need_more, or a failure code;
    // *consumed is how many of the fed bytes belong to the body.
    int32_t feed(const char *data, size_t size, http_response *response, std::string *out,
                 size_t *consumed);
    bool done() const { return trailer_done_; }

  private:
    int32_t step(http_response *response, std::string *out, size_t *pos);
    int32_t read_size_line(http_response *response, size_t *pos);
    int32_t read_trailer(http_response *response, size_t *pos);

    std::string buffer_;
    uint32_t chunk_size_ = 0;
    uint32_t chunk_taken_ = 0;
    bool chunk_open_ = false;
    bool last_chunk_ = false;
    bool trailer_done_ = false;
};

}  // namespace kq::win32::net
