#pragma once

#include <cstdint>

namespace kq::win32::net {

// Results of the HTTP client and its parsers; socket codes pass through.
inline constexpr int32_t http_ok = 0;
inline constexpr int32_t http_no_data = 20100001;
inline constexpr int32_t http_unexpected_data = 20100013;
inline constexpr int32_t http_need_more = 20100018;  // internal only
inline constexpr int32_t http_client_gone = 20100019;
inline constexpr int32_t http_malformed_message = 25000021;
inline constexpr int32_t http_closed_early = 26000001;
inline constexpr int32_t http_too_many_redirects = 26000002;
inline constexpr int32_t http_bad_redirect = 26000003;
inline constexpr int32_t http_bad_header = 26000004;
inline constexpr int32_t http_bad_chunk_size = 26000007;

}  // namespace kq::win32::net
