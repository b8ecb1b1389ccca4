// Manager messages as JSON, for programs that drive a gateway over text: a
// message the node sent, rendered with readings of its fields, and fields
// given as JSON, encoded. The readings are guesses (the protocol carries no
// types); the hex is always there.
#pragma once

#include <cJSON.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "localnet/lib/mgr_wire.h"

namespace localnet::mgr {

// {"id","encrypted","fields":[...]}, plus "conn" when conn >= 0. The caller
// deletes the result.
cJSON *message_json(const Message &m, int conn);
// {"tag","size","hex"} with "uint", "str", "array" or "record" where the
// bytes read as one. Nesting is read to a bounded depth.
cJSON *field_json(const Field &f);

// A string of any bytes that JSON carries: bytes above 0x7E are taken as
// Latin-1 (so each survives as the code point of its value).
std::string json_text(const std::string &bytes);

// Encodes a kind the table of fields_from_json does not know ("gcid", ...):
// the field's raw bytes from the JSON value, or false with *error.
using FieldKind = std::function<bool(const std::string &kind, const cJSON *value, Bytes *raw,
                                     std::string *error)>;

// [{"tag":T, KIND: VALUE}, ...] with KIND u8, u16, u32, u64 (a number or a
// decimal string), str, null_str, hex, record, array, or one that extra
// knows. nullopt with *error on anything else.
std::optional<std::vector<Field>> fields_from_json(const cJSON *list, const FieldKind &extra,
                                                   std::string *error);

// Reads a JSON number or decimal string as a u64.
bool json_u64(const cJSON *v, uint64_t *out);
// Hex digits to bytes; false on an odd count or a non-digit.
bool from_hex(const std::string &hex, Bytes *out);

}  // namespace localnet::mgr
