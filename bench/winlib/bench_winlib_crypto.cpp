// The helper library's MD5 of a file and AES-256 ECB against libcrypto.
//
// The program starts itself again with OPENSSL_ia32cap masking the vector
// and AES instruction bits, so libcrypto runs its integer-only code, as the
// helper library does. Each side is timed best of five.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "crypto/aes.h"
#include "crypto/md5_file.h"

#include "../bench_ratio.h"

namespace {

const char kMask[] = "~0x1200020200000000:~0x20010128";
const size_t kFileSize = 256u << 20;
const size_t kCipherSize = 64u << 20;

double best_seconds(const std::function<void()> &run) {
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        run();
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// Our time over the reference's (below 1.0 we are faster); target is the
// most the goal allows.
void print_row(const char *row, size_t bytes, double ours, double reference, double target) {
    double ratio = ours / reference;
    std::printf("%-24s %10.1f %10.1f %7.2f %7.2f %s\n", row, bytes / ours / 1e6,
                bytes / reference / 1e6, ratio, target, ratio > target ? "MISS" : "");
    char goal[16];
    std::snprintf(goal, sizeof goal, "<=%.2f", target);
    bench_ratio("winlib", (bench_measure_name(row) + "_s").c_str(), ours, reference, ratio, goal);
}

}  // namespace

int main(int argc, char **argv) {
    if (std::getenv("OPENSSL_ia32cap") == nullptr) {
        ::setenv("OPENSSL_ia32cap", kMask, 1);
        ::execv("/proc/self/exe", argv);
        std::perror("execv");
        return 1;
    }
    (void)argc;
    // A machine root of its own beside the program, removed at the end.
    char root[] = "bench-root-XXXXXX";
    if (::mkdtemp(root) == nullptr ||
        ::setenv("KQ_MACHINE_ROOT", ::realpath(root, nullptr), 1) != 0 ||
        ::mkdir((std::string(root) + "/drives").c_str(), 0755) != 0 ||
        ::mkdir((std::string(root) + "/drives/c").c_str(), 0755) != 0) {
        std::perror("machine root");
        return 1;
    }
    std::vector<uint8_t> data(kFileSize);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
    }
    const std::string host = std::string(root) + "/drives/c/big.bin";
    FILE *big = std::fopen(host.c_str(), "wb");
    if (big == nullptr || std::fwrite(data.data(), 1, data.size(), big) != data.size() ||
        std::fclose(big) != 0) {
        std::perror(host.c_str());
        return 1;
    }

    uint8_t digest[16];
    double ours_md5 = best_seconds([&] { kq::md5_file(u"C:\\big.bin", digest); });
    double ref_md5 = best_seconds([&] {
        FILE *file = std::fopen(host.c_str(), "rb");
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
        uint8_t block[1024];
        size_t got;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0) {
            EVP_DigestUpdate(ctx, block, got);
        }
        EVP_DigestFinal_ex(ctx, digest, nullptr);
        EVP_MD_CTX_free(ctx);
        std::fclose(file);
    });

    uint8_t key[32];
    for (int i = 0; i < 32; ++i) {
        key[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    std::vector<uint8_t> out(kCipherSize + 32);
    kq::aes_context ctx;
    kq::aes_setkey_enc(&ctx, key, 256);
    double ours_aes = best_seconds([&] {
        for (size_t at = 0; at < kCipherSize; at += 16) {
            kq::aes_crypt_ecb(&ctx, kq::aes_encrypt_mode, data.data() + at, out.data() + at);
        }
    });
    double ref_aes = best_seconds([&] {
        EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
        int len = 0;
        EVP_EncryptInit_ex(c, EVP_aes_256_ecb(), nullptr, key, nullptr);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_EncryptUpdate(c, out.data(), &len, data.data(), static_cast<int>(kCipherSize));
        EVP_CIPHER_CTX_free(c);
    });

    std::printf("\n%-24s %10s %10s %7s %7s\n", "row", "ours MB/s", "ref MB/s", "ratio", "target");
    // Goals: at least 0.6 and 0.3 of the reference's speed.
    print_row("md5_file/256MiB", kFileSize, ours_md5, ref_md5, 1 / 0.6);
    print_row("aes256_ecb/64MiB masked", kCipherSize, ours_aes, ref_aes, 1 / 0.3);
    std::remove(host.c_str());
    ::rmdir((std::string(root) + "/drives/c").c_str());
    ::rmdir((std::string(root) + "/drives").c_str());
    ::rmdir(root);
    return 0;
}
