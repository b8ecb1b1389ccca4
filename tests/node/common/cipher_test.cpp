// AES-128, the packet cipher, RC4 and the stored-data scrambling, against
// published vectors and libcrypto.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/rc4_enc.h"

namespace {

typedef std::vector<uint8_t> bytes;

// Reads two hex digits per byte. An odd trailing digit is dropped, and a non-hex pair makes
// std::stoul throw.
bytes from_hex(const std::string &h) {
    bytes out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Keeps the low 8 bits of each generator output; the fixed seeds in the tests make every run see
// the same bytes.
bytes random_bytes(std::mt19937 &rng, size_t n) {
    bytes b(n);
    for (uint8_t &x : b) {
        x = (uint8_t)rng();
    }
    return b;
}

// libcrypto cipher run over the whole input; padding only when asked.
bytes reference_cipher(const EVP_CIPHER *cipher, bool encrypt, const uint8_t *key, const bytes &in,
                       bool pad) {
    // The output gets 32 extra bytes for a padding block, and ECB takes no IV. Without padding the
    // input must be whole 16-byte blocks, or the final step fails its EXPECT.
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    bytes out(in.size() + 32);
    int n = 0, tail = 0;
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypt ? 1 : 0));
    EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()));
    EXPECT_EQ(1, EVP_CipherFinal_ex(ctx, out.data() + n, &tail));
    EVP_CIPHER_CTX_free(ctx);
    // Trimmed to what update and final actually produced.
    out.resize((size_t)(n + tail));
    return out;
}

bytes md5_of(const uint8_t *p, size_t n) {
    bytes d(16);
    EVP_Digest(p, n, d.data(), nullptr, EVP_md5(), nullptr);
    return d;
}

// The packet as the other side would build it, with libcrypto.
bytes reference_packet(const bytes &plain) {
    // The key is the MD5 of the first 8 bytes. Bytes 8 to 11 of plain are replaced by the
    // encrypted body's length, little-endian, and the body from byte 12 is padded and encrypted.
    // Example: a 12-byte packet has an empty body, which pads to one 16-byte block, so the wire
    // packet is 8 + 4 + 16 = 28 bytes with length bytes 16 0 0 0.
    bytes key = md5_of(plain.data(), 8);
    bytes body(plain.begin() + 12, plain.end());
    bytes enc = reference_cipher(EVP_aes_128_ecb(), true, key.data(), body, true);
    bytes out(plain.begin(), plain.begin() + 8);
    uint32_t e = (uint32_t)enc.size();
    for (int i = 0; i < 4; i++) {
        out.push_back((uint8_t)(e >> (8 * i)));
    }
    out.insert(out.end(), enc.begin(), enc.end());
    return out;
}

// Buffer of the packet, the 16 spare bytes and a guard zone after them.
constexpr size_t kSpare = 16;
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;

// Padding adds at most 16 bytes, so encryption needs kSpare bytes after the packet; the guard
// bytes after those reveal any write beyond.
bytes with_room(const bytes &packet) {
    bytes buf(packet);
    buf.resize(packet.size() + kSpare + kGuard, kGuardByte);
    return buf;
}

// Stops at the first written byte, so one overrun reports once rather than once per byte.
void expect_untouched_from(const bytes &buf, size_t from) {
    for (size_t i = from; i < buf.size(); i++) {
        ASSERT_EQ(kGuardByte, buf[i]) << "byte " << i << " written";
    }
}

TEST(Aes, Fips197AppendixC1) {
    const bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
    const bytes plain = from_hex("00112233445566778899aabbccddeeff");
    const bytes cipher = from_hex("69c4e0d86a7b0430d8cdb78070b4c55a");
    aes_ctx ctx;
    // One key setup serves both directions: the same context encrypts the block and decrypts it
    // back.
    ASSERT_EQ(0, aes_key_setup(&ctx, key.data()));
    uint8_t out[16];
    aes_encrypt_block(&ctx, plain.data(), out);
    EXPECT_EQ(cipher, bytes(out, out + 16));
    aes_decrypt_block(&ctx, cipher.data(), out);
    EXPECT_EQ(plain, bytes(out, out + 16));
}

TEST(Aes, RandomKeysAgainstLibcrypto) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 64; round++) {
        bytes key = random_bytes(rng, 16);
        bytes plain = random_bytes(rng, 16 * 8);
        // Padding is off, so libcrypto's output lines up block for block with the 8 single-block
        // calls per key, over 64 keys.
        bytes want = reference_cipher(EVP_aes_128_ecb(), true, key.data(), plain, false);
        aes_ctx ctx;
        aes_key_setup(&ctx, key.data());
        bytes got(plain.size()), back(plain.size());
        for (size_t off = 0; off < plain.size(); off += 16) {
            aes_encrypt_block(&ctx, plain.data() + off, got.data() + off);
            aes_decrypt_block(&ctx, got.data() + off, back.data() + off);
        }
        ASSERT_EQ(want, got) << "key " << round;
        ASSERT_EQ(plain, back) << "key " << round;
    }
}

TEST(PacketCipher, EmptyBodyBecomesOnePaddingBlock) {
    std::mt19937 rng(5);
    bytes plain = random_bytes(rng, 12);
    bytes buf = with_room(plain);
    uint32_t len = 12;
    // A bare 12-byte head with an empty body grows to 28 bytes, adding one whole padding block.
    ASSERT_EQ(0, aes_encrypt_packet(buf.data(), &len));
    ASSERT_EQ(28u, len);
    EXPECT_EQ((bytes{16, 0, 0, 0}), bytes(buf.begin() + 8, buf.begin() + 12));
    EXPECT_EQ(reference_packet(plain), bytes(buf.begin(), buf.begin() + len));
    expect_untouched_from(buf, 28);
}

TEST(PacketCipher, FullBlockGetsAWholePaddingBlock) {
    std::mt19937 rng(6);
    bytes buf = with_room(random_bytes(rng, 28));
    uint32_t len = 28;
    // 28 bytes hold a 16-byte body, which gets a full extra padding block: 12 + 32 = 44.
    ASSERT_EQ(0, aes_encrypt_packet(buf.data(), &len));
    EXPECT_EQ(44u, len);
    expect_untouched_from(buf, 44);
}

// Every body length 0..40: the wire bytes match libcrypto's, decryption gives
// the plain packet back (offset 8 aside) and nothing past the packet's end
// plus 16 is written.
TEST(PacketCipher, RoundTripsMatchLibcrypto) {
    std::mt19937 rng(7);
    for (size_t body = 0; body <= 40; body++) {
        SCOPED_TRACE("body length " + std::to_string(body));
        bytes plain = random_bytes(rng, 12 + body);
        bytes buf = with_room(plain);
        uint32_t len = (uint32_t)plain.size();
        ASSERT_EQ(0, aes_encrypt_packet(buf.data(), &len));
        bytes wire = reference_packet(plain);
        ASSERT_EQ(wire, bytes(buf.begin(), buf.begin() + len));
        // Encryption may use the 16 spare bytes after the plain packet, but nothing further.
        expect_untouched_from(buf, plain.size() + kSpare);

        bytes dec = with_room(wire);
        uint32_t dlen = (uint32_t)wire.size();
        // Decryption shrinks in place to the plain length and writes nothing past the wire length.
        ASSERT_EQ(0, aes_decrypt_packet(dec.data(), &dlen));
        ASSERT_EQ(plain.size(), dlen);
        EXPECT_TRUE(std::equal(plain.begin(), plain.begin() + 8, dec.begin()));
        EXPECT_TRUE(std::equal(plain.begin() + 12, plain.end(), dec.begin() + 12));
        expect_untouched_from(dec, wire.size());
    }
}

// Too short for a head (encryption) or not a whole number of blocks with at
// least the padding block (decryption): -1 and not a byte touched.
TEST(PacketCipher, RefusesMalformedLengths) {
    // Encryption refuses lengths under the 12-byte head. Decryption accepts only 12 + 16k with k
    // at least 1, so 12, 13, 27, 29, 43 and 45 fail. The buffer is all guard bytes, so checking
    // from 0 catches any write, and len must come back unchanged.
    typedef int (*packet_fn)(uint8_t *, uint32_t *);
    const struct {
        const char *name;
        packet_fn fn;
        uint32_t length;
    } cases[] = {
        {"encrypt", aes_encrypt_packet, 0},  {"encrypt", aes_encrypt_packet, 1},
        {"encrypt", aes_encrypt_packet, 11}, {"decrypt", aes_decrypt_packet, 0},
        {"decrypt", aes_decrypt_packet, 12}, {"decrypt", aes_decrypt_packet, 13},
        {"decrypt", aes_decrypt_packet, 27}, {"decrypt", aes_decrypt_packet, 29},
        {"decrypt", aes_decrypt_packet, 43}, {"decrypt", aes_decrypt_packet, 45},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " length " + std::to_string(c.length));
        bytes buf = with_room(bytes(c.length, kGuardByte));
        uint32_t len = c.length;
        EXPECT_EQ(-1, c.fn(buf.data(), &len));
        EXPECT_EQ(c.length, len);
        expect_untouched_from(buf, 0);
    }
    // Both functions refuse a null buffer or a null length pointer.
    for (packet_fn fn : {aes_encrypt_packet, aes_decrypt_packet}) {
        uint32_t len = 28;
        uint8_t packet[28 + kSpare] = {};
        EXPECT_EQ(-1, fn(nullptr, &len));
        EXPECT_EQ(-1, fn(packet, nullptr));
    }
}

// A last plain byte of 0 or above 16 is not padding; 16 is the whole block.
TEST(PacketCipher, DecryptChecksThePaddingByte) {
    // The 32-byte body is encrypted without padding, so its last byte becomes the pad byte the
    // decryptor sees. A value of 1 strips one byte (44 to 43), and 16 strips a whole block (44 to
    // 28) even though the other 15 bytes are random, so only the last byte's value decides.
    const struct {
        uint8_t last;
        int result;
        uint32_t length;
    } cases[] = {{0, -1, 44}, {17, -1, 44}, {0xFF, -1, 44}, {1, 0, 43}, {16, 0, 28}};
    std::mt19937 rng(8);
    for (const auto &c : cases) {
        bytes head = random_bytes(rng, 12);
        bytes body = random_bytes(rng, 32);
        body.back() = c.last;
        bytes key = md5_of(head.data(), 8);
        bytes enc = reference_cipher(EVP_aes_128_ecb(), true, key.data(), body, false);
        bytes buf(head);
        buf.insert(buf.end(), enc.begin(), enc.end());
        buf = with_room(buf);
        uint32_t len = 44;
        EXPECT_EQ(c.result, aes_decrypt_packet(buf.data(), &len)) << "last byte " << +c.last;
        EXPECT_EQ(c.length, len) << "last byte " << +c.last;
        expect_untouched_from(buf, 44);
    }
}

// Flipping bits of the last wire byte garbles the last block; the answer
// must follow what the garbled block's last byte really is.
TEST(PacketCipher, CorruptedLastByte) {
    std::mt19937 rng(9);
    bytes plain = random_bytes(rng, 12 + 20);
    // A 20-byte body pads to 32, so the wire is 44 bytes.
    bytes wire = reference_packet(plain);
    bytes key = md5_of(plain.data(), 8);
    int refused = 0;
    for (int flip = 1; flip < 256; flip++) {
        bytes bad = wire;
        bad.back() ^= (uint8_t)flip;
        bytes last(bad.end() - 16, bad.end());
        // Decrypting the garbled last block with libcrypto gives the pad byte the decryptor will
        // see. A value from 1 to 16 is accepted and strips that many bytes.
        uint8_t p = reference_cipher(EVP_aes_128_ecb(), false, key.data(), last, false).back();
        bool valid = p >= 1 && p <= 16;
        bytes buf = with_room(bad);
        uint32_t len = (uint32_t)bad.size();
        int rc = aes_decrypt_packet(buf.data(), &len);
        ASSERT_EQ(valid ? 0 : -1, rc) << "flip " << flip;
        ASSERT_EQ(valid ? bad.size() - p : bad.size(), len) << "flip " << flip;
        refused += rc == -1;
    }
    // A garbled byte lands in 1 to 16 about 16 times in 256, so roughly 239 of the 255 flips
    // should be refused.
    EXPECT_GT(refused, 200);
}

TEST(Rc4, PublishedVector) {
    rc4_state st;
    // A three-byte key and a nine-byte message with a fixed expected output.
    ASSERT_EQ(0, rc4_set_key(&st, 3, (const uint8_t *)"Key"));
    uint8_t out[9];
    rc4_crypt(&st, 9, (const uint8_t *)"Plaintext", out);
    EXPECT_EQ(from_hex("BBF316E8D940AF0AD3"), bytes(out, out + 9));
}

TEST(Rc4, RefusesEmptyKey) {
    rc4_state st;
    // A zero key length or a null key is refused with 1624.
    EXPECT_EQ(1624, rc4_set_key(&st, 0, (const uint8_t *)"k"));
    EXPECT_EQ(1624, rc4_set_key(&st, 1, nullptr));
}

// RC4 comes from OpenSSL's legacy provider. Explicitly loading one provider stops the default one
// from loading on its own, so both are loaded. Members initialize in declaration order, so the
// providers are loaded before the fetch. cipher is null when the legacy provider is missing, which
// the tests check first, and the destructor frees the cipher before unloading the providers.
struct LegacyRc4 {
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    ~LegacyRc4() {
        EVP_CIPHER_free(cipher);
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (deflt)
            OSSL_PROVIDER_unload(deflt);
    }
};

// libcrypto's RC4 keystream of n bytes for a key of any length.
bytes reference_rc4(const LegacyRc4 &rc4, const bytes &key, const bytes &in) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key length is set between a keyless init and a second init that supplies the key;
    // otherwise RC4's default length would apply.
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, rc4.cipher, nullptr, nullptr, nullptr, 1));
    EXPECT_EQ(1, EVP_CIPHER_CTX_set_key_length(ctx, (int)key.size()));
    EXPECT_EQ(1, EVP_CipherInit_ex(ctx, nullptr, nullptr, key.data(), nullptr, 1));
    bytes out(in.size());
    int n = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(ctx, out.data(), &n, in.data(), (int)in.size()));
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Pieces are 0 to 99 bytes, zero included, so the keystream position must carry exactly across
// calls; key lengths run from 1 to 256 bytes.
TEST(Rc4, AgainstLibcryptoInRandomPieces) {
    LegacyRc4 rc4;
    ASSERT_NE(nullptr, rc4.cipher) << "OpenSSL legacy provider missing";
    std::mt19937 rng(10);
    for (size_t key_len : {1u, 5u, 16u, 40u, 256u}) {
        bytes key = random_bytes(rng, key_len);
        bytes in = random_bytes(rng, 3000);
        rc4_state st;
        rc4_set_key(&st, (uint32_t)key.size(), key.data());
        bytes out(in.size());
        size_t off = 0;
        while (off < in.size()) {
            size_t take = std::min<size_t>(in.size() - off, rng() % 100);
            rc4_crypt(&st, (uint32_t)take, in.data() + off, out.data() + off);
            off += take;
        }
        EXPECT_EQ(reference_rc4(rc4, key, in), out) << "key length " << key_len;
    }
}

class StoredData : public ::testing::Test {
  protected:
    // The storage key is process-wide state, so it is cleared before and after each test.
    void SetUp() override { rc4_storage_key_reset_for_test(); }
    void TearDown() override { rc4_storage_key_reset_for_test(); }

    const bytes key_ = from_hex("00112233445566778899aabbccddeeff");
    LegacyRc4 rc4_;
};

TEST_F(StoredData, NoKeyNoChange) {
    EXPECT_EQ(0, rc4_storage_key_is_set());
    std::mt19937 rng(11);
    bytes data = random_bytes(rng, 40000);
    bytes copy = data;
    // Without a storage key, both calls return 0 and change nothing.
    EXPECT_EQ(0, rc4_crypt_stored_data(data.data(), (uint32_t)data.size()));
    EXPECT_EQ(0, rc4_crypt_global_chunk((uint32_t)data.size(), data.data()));
    EXPECT_EQ(copy, data);
}

TEST_F(StoredData, EveryChunkRestartsTheKeystream) {
    ASSERT_NE(nullptr, rc4_.cipher) << "OpenSSL legacy provider missing";
    ASSERT_EQ(0, rc4_set_storage_key((uint32_t)key_.size(), key_.data()));
    EXPECT_EQ(1, rc4_storage_key_is_set());
    // The first 16384 keystream bytes of the storage key.
    const bytes keystream = reference_rc4(rc4_, key_, bytes(16384, 0));

    bytes zeros(2 * 16384, 0);
    // Encrypting zeros exposes the keystream. Both 16384-byte halves equal it, so it restarts at
    // each chunk.
    rc4_crypt_stored_data(zeros.data(), (uint32_t)zeros.size());
    EXPECT_TRUE(std::equal(keystream.begin(), keystream.end(), zeros.begin()));
    EXPECT_TRUE(std::equal(keystream.begin(), keystream.end(), zeros.begin() + 16384));

    std::mt19937 rng(12);
    bytes data = random_bytes(rng, 16385);
    bytes plain = data;
    rc4_crypt_stored_data(data.data(), (uint32_t)data.size());
    for (size_t i = 0; i < 16384; i++) {
        ASSERT_EQ(plain[i] ^ keystream[i], data[i]) << "byte " << i;
    }
    // Byte 16384 opens a second chunk and so takes keystream byte 0.
    EXPECT_EQ(plain[16384] ^ keystream[0], data[16384]);

    // XOR with the same restarted keystream undoes the first pass.
    rc4_crypt_stored_data(data.data(), (uint32_t)data.size());
    EXPECT_EQ(plain, data);
}

TEST_F(StoredData, GlobalChunkRestartsAtEveryCall) {
    ASSERT_NE(nullptr, rc4_.cipher) << "OpenSSL legacy provider missing";
    rc4_set_storage_key((uint32_t)key_.size(), key_.data());
    const bytes keystream = reference_rc4(rc4_, key_, bytes(100, 0));
    for (int call = 0; call < 2; call++) {
        bytes data(100, 0);
        // Each call starts from keystream byte 0, so both calls give the same 100 bytes.
        rc4_crypt_global_chunk(100, data.data());
        EXPECT_EQ(keystream, data) << "call " << call;
    }
}

TEST_F(StoredData, OnlyTheFirstKeyCounts) {
    ASSERT_NE(nullptr, rc4_.cipher) << "OpenSSL legacy provider missing";
    // A zero-length key is refused and leaves no key set.
    EXPECT_EQ(1624, rc4_set_storage_key(0, key_.data()));
    EXPECT_EQ(0, rc4_storage_key_is_set());
    ASSERT_EQ(0, rc4_set_storage_key((uint32_t)key_.size(), key_.data()));
    const bytes other = from_hex("ffeeddccbbaa99887766554433221100");
    // A second key returns 0 yet is ignored; the data below comes out under the first key.
    EXPECT_EQ(0, rc4_set_storage_key((uint32_t)other.size(), other.data()));
    bytes data(64, 0);
    rc4_crypt_stored_data(data.data(), (uint32_t)data.size());
    EXPECT_EQ(reference_rc4(rc4_, key_, bytes(64, 0)), data);
}

}  // namespace
