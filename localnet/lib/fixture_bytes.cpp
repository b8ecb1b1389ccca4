/*
 * Generates fixture content on demand from a seed. Each 8-byte-aligned word of the content is one
 * mixed value of the seed and the word index, and its bytes are taken starting from the low byte.
 * fixture_fill produces a range by doing single bytes up to a word boundary, then whole words,
 * then single bytes for the tail. fixture_mismatch regenerates the range in 4 KiB chunks and
 * compares it with the given data.
 */
#include "localnet/lib/fixture_bytes.h"

namespace localnet {

namespace {

// splitmix64 over (seed, word index): eight bytes per 64-bit word.
uint64_t fixture_word(uint64_t seed, uint64_t word_index) {
    uint64_t z = seed * 0xD1B54A32D192ED03ull + word_index * 0x9E3779B97F4A7C15ull + 1;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace

uint8_t fixture_byte(uint64_t seed, uint64_t offset) {
    // Byte 13, for example, is word 1 shifted right by 8 * 5 = 40 bits.
    return (uint8_t)(fixture_word(seed, offset / 8) >> (8 * (offset % 8)));
}

void fixture_fill(uint64_t seed, uint64_t offset, uint8_t *out, size_t length) {
    size_t i = 0;
    // Leading bytes up to a word boundary, then whole words, then the tail.
    while (i < length && (offset + i) % 8 != 0) {
        out[i] = fixture_byte(seed, offset + i);
        i++;
    }
    // Each word is computed once for all eight of its bytes, instead of once per byte.
    while (length - i >= 8) {
        uint64_t word = fixture_word(seed, (offset + i) / 8);
        for (int b = 0; b < 8; b++)
            out[i + b] = (uint8_t)(word >> (8 * b));
        i += 8;
    }
    for (; i < length; i++)
        out[i] = fixture_byte(seed, offset + i);
}

std::vector<uint8_t> fixture_range(uint64_t seed, uint64_t offset, size_t length) {
    std::vector<uint8_t> out(length);
    fixture_fill(seed, offset, out.data(), length);
    return out;
}

size_t fixture_mismatch(uint64_t seed, uint64_t offset, const uint8_t *data, size_t length) {
    // Comparing chunk by chunk keeps memory fixed at 4 KiB whatever the length.
    uint8_t chunk[4096];
    for (size_t done = 0; done < length;) {
        size_t n = length - done < sizeof chunk ? length - done : sizeof chunk;
        fixture_fill(seed, offset + done, chunk, n);
        for (size_t i = 0; i < n; i++) {
            if (chunk[i] != data[done + i])
                return done + i;
        }
        done += n;
    }
    return length;
}

}  // namespace localnet
