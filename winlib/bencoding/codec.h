#pragma once

#include <istream>
#include <ostream>

#include "bencoding/var.h"

namespace kq::bencoding {

// Containers nested deeper than this fail to decode.
inline constexpr int max_depth = 64;

// Writes the encoding of value; none writes nothing.
std::ostream &encode(std::ostream &os, const var &value);

// Reads one value into target. Success leaves the stream good; failure sets
// fail (with eof after a read past the end). What was decoded before a
// failure stays in target.
std::istream &decode(std::istream &is, var &target);

}  // namespace kq::bencoding
