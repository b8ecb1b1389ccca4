// SHA-1 rounds on the x86 SHA extensions: four rounds per instruction, the
// message schedule computed alongside. Several times the portable speed, and
// every stored or fetched block is hashed.
#include "common/sha1_transform.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#include <immintrin.h>

// Read from CPUID itself: not every compiler knows "sha" as a feature name.
static int cpu_has_sha_and_sse41(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSE4_1) == 0) {
        return 0;
    }
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) {
        return 0;
    }
    return (b & (1u << 29)) != 0;  // leaf 7 EBX bit 29: SHA extensions
}

int sha1_ni_usable(void) {
    static const int usable = cpu_has_sha_and_sse41();
    return usable;
}

// Four rounds g (0-19) once the first four message words are loaded: e_in
// takes the next message word group into the fifth variable, e_out keeps the
// state for the group after, and the schedule moves one group on (words
// computed after round 79 are never used).
#define SHA1_NI_GROUP(g, e_in, e_out, m0, m1, m2, m3) \
    e_in = _mm_sha1nexte_epu32(e_in, m0);             \
    e_out = abcd;                                     \
    m1 = _mm_sha1msg2_epu32(m1, m0);                  \
    abcd = _mm_sha1rnds4_epu32(abcd, e_in, (g) / 5);  \
    m3 = _mm_sha1msg1_epu32(m3, m0);                  \
    m2 = _mm_xor_si128(m2, m0)

__attribute__((target("sha,sse4.1"))) void sha1_transform_ni(uint32_t *h, const uint8_t *block) {
    const __m128i order = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128((const __m128i *)h), 0x1B);
    __m128i e0 = _mm_set_epi32((int)h[4], 0, 0, 0);
    const __m128i abcd_start = abcd, e_start = e0;
    __m128i e1;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)block), order);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(block + 16)), order);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(block + 32)), order);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i *)(block + 48)), order);

    // Rounds 0-11: the words as loaded, the schedule starting.
    e0 = _mm_add_epi32(e0, m0);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    e1 = _mm_sha1nexte_epu32(e1, m1);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 0);
    m0 = _mm_sha1msg1_epu32(m0, m1);
    e0 = _mm_sha1nexte_epu32(e0, m2);
    e1 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e0, 0);
    m1 = _mm_sha1msg1_epu32(m1, m2);
    m0 = _mm_xor_si128(m0, m2);

    SHA1_NI_GROUP(3, e1, e0, m3, m0, m1, m2);
    SHA1_NI_GROUP(4, e0, e1, m0, m1, m2, m3);
    SHA1_NI_GROUP(5, e1, e0, m1, m2, m3, m0);
    SHA1_NI_GROUP(6, e0, e1, m2, m3, m0, m1);
    SHA1_NI_GROUP(7, e1, e0, m3, m0, m1, m2);
    SHA1_NI_GROUP(8, e0, e1, m0, m1, m2, m3);
    SHA1_NI_GROUP(9, e1, e0, m1, m2, m3, m0);
    SHA1_NI_GROUP(10, e0, e1, m2, m3, m0, m1);
    SHA1_NI_GROUP(11, e1, e0, m3, m0, m1, m2);
    SHA1_NI_GROUP(12, e0, e1, m0, m1, m2, m3);
    SHA1_NI_GROUP(13, e1, e0, m1, m2, m3, m0);
    SHA1_NI_GROUP(14, e0, e1, m2, m3, m0, m1);
    SHA1_NI_GROUP(15, e1, e0, m3, m0, m1, m2);
    SHA1_NI_GROUP(16, e0, e1, m0, m1, m2, m3);
    SHA1_NI_GROUP(17, e1, e0, m1, m2, m3, m0);
    SHA1_NI_GROUP(18, e0, e1, m2, m3, m0, m1);
    // Rounds 76-79.
    e1 = _mm_sha1nexte_epu32(e1, m3);
    e0 = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, e1, 3);

    e0 = _mm_sha1nexte_epu32(e0, e_start);
    abcd = _mm_add_epi32(abcd, abcd_start);
    _mm_storeu_si128((__m128i *)h, _mm_shuffle_epi32(abcd, 0x1B));
    h[4] = (uint32_t)_mm_extract_epi32(e0, 3);
}

#else

int sha1_ni_usable(void) {
    return 0;
}

void sha1_transform_ni(uint32_t *h, const uint8_t *block) {
    sha1_transform_portable(h, block);
}

#endif
