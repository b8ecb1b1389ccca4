// Decimal, hexadecimal and IPv4 text conversions, the node's string hash and
// its path normaliser.
#pragma once

#include <cstdint>

// Size of path_normalize's output buffer; paths must be shorter.
enum { PATH_NORMALIZE_SIZE = 1024 };

// Result of str_hash for no text or an empty one.
enum { STR_HASH_NO_TEXT = -1 };

// Leading white space is skipped. '-' followed by a digit negates the
// unsigned 64-bit value of the digits; '-' followed by anything else gives 0.
// Otherwise an optional '+' and the digits up to the first other character,
// in wrapping 32-bit arithmetic. NULL gives 0.
int32_t str_to_int32(const char *text);
// White space, optional '+', digits to the first other character; wraps.
uint64_t str_to_uint64(const char *text);
// White space, then '-' and a digit negate the unsigned value; a '-' without
// a digit gives 0.
int64_t str_to_int64(const char *text);

// Decimal text with NUL; buf holds at least 21 bytes. Returns the length.
int uint64_to_str(uint64_t value, char *buf);
// Decimal text with NUL; buf holds at least 11 bytes. Returns the length.
int uint32_to_str(char *buf, uint32_t value);

// Dotted-decimal "a.b.c.d" (each part 0..255, no leading zeros, nothing
// around it) to an address in network byte order. 1924 for any other text
// and for "255.255.255.255", which callers treat as "no address"; 1624 for
// NULL out.
int vx_inet_addr(const char *text, uint32_t *out);
// Dotted text of addr (network byte order), at most n bytes copied; there is
// no NUL when the text fills n. 16 bytes always hold text and NUL.
int vx_inet_ntoa(uint32_t addr, char *buf, uint32_t n);

// ELF-style hash over len bytes, each taken as signed. -1 for NULL or len 0,
// else 0 with the hash (31 bits) in *out.
int str_hash(uint32_t len, const char *text, uint32_t *out);

// Upper-case hex pairs of bytes[0..n) while a whole pair fits in out_size;
// no NUL.
int bytes_to_hex(char *out, const uint8_t *bytes, uint32_t n, uint32_t out_size);
// Byte i from text[2i] and text[2i+1] while both lie within len and
// i < out_size; an odd last digit is ignored. Non-hex characters count as 0.
int hex_to_bytes(uint32_t len, const char *text, uint8_t *out, uint32_t out_size);
// '0'..'9', 'a'..'f', 'A'..'F' to 0..15; any other character 0.
int hex_char_value(char c);

// True when any of the 20 bytes is non-zero; false for all zero or NULL.
bool is_cid_valid(const uint8_t *bytes);

// Copies path into out (PATH_NORMALIZE_SIZE bytes, cleared first), turning
// every run of '/' and '\\' into one '\\'. 1624 for NULL out, a NULL or empty
// path, or one of PATH_NORMALIZE_SIZE characters or more; 1424 when the
// output would not fit. The length goes to *out_len when it is not NULL.
int path_normalize(char *out, const char *path, uint32_t *out_len);
