// The download reference: curl_easy writing a body to a file. Its own
// translation unit, since curl's headers bring the POSIX socket names that
// the Winsock stand-in also declares.
#pragma once

#include <cstdint>
#include <string>

// Bytes per second, or 0 unless exactly size bytes arrived.
double curl_fetch_to_file(const std::string &url, const std::string &path, uint64_t size);
