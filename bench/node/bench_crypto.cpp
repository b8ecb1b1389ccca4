// Hashes and ciphers of the node against OpenSSL and zlib.
//
// OpenSSL runs twice: in this process as installed, and in a child process
// started with OPENSSL_ia32cap masking the vector, AES and SHA instruction
// bits (libcrypto reads it when it loads), which leaves its integer-only code.
// The child runs only the OpenSSL benchmarks and hands back its rates.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/aes.h"
#include "common/crc32.h"
#include "common/md5.h"
#include "common/rc4_enc.h"
#include "common/sha1.h"
#include "common/sha1_transform.h"

// The parent copies its environment from this when building the child's.
extern char **environ;

#include "../bench_ratio.h"

namespace {

// Appended unchanged as the child's only OPENSSL_ia32cap entry.
const char kMask[] = "OPENSSL_ia32cap=~0x1200020200000000:~0x20010128";
// Marks the child run; main strips it before handing the rest to the benchmark library.
const char kChildFlag[] = "--masked-openssl-child";

const size_t kBig = 16u << 20;
const size_t kMessage = 1024;
const size_t kStored = 512u << 10;

// g_in is filled in main. Every benchmark writes its output to g_out.
std::vector<uint8_t> g_in(kBig), g_out(kBig + 32);
const uint8_t kKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                          0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
// Fetched in main; the program exits if it is null.
EVP_CIPHER *g_rc4 = nullptr;

// Runs fn once per iteration over `size` bytes and reports the byte rate.
template <typename Fn>
void run_bytes(benchmark::State &state, size_t size, Fn fn) {
    for (auto _ : state) {
        // DoNotOptimize and ClobberMemory make the writes to g_out count as used, so the work is
        // not removed.
        fn(size);
        benchmark::DoNotOptimize(g_out.data());
        benchmark::ClobberMemory();
    }
    // This yields the bytes_per_second counter that RateReporter collects.
    state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)size);
}

// A full init, update and final runs on each call, so the 1 KiB size also measures setup and
// padding. The length is narrowed to uint32_t, which 16 MiB fits.
void ours_sha1(size_t n) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, g_in.data(), (uint32_t)n);
    sha1_final(&ctx, g_out.data());
}

void ours_md5(size_t n) {
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, g_in.data(), (uint32_t)n);
    MD5Final(g_out.data(), &ctx);
}

// The key schedule runs on each call, as OpenSSL's init does. Both sizes are whole 16-byte blocks,
// e.g. 1024 bytes is 64 blocks.
void ours_aes_encrypt(size_t n) {
    aes_ctx ctx;
    aes_key_setup(&ctx, kKey);
    for (size_t off = 0; off < n; off += 16) {
        aes_encrypt_block(&ctx, g_in.data() + off, g_out.data() + off);
    }
}

void ours_aes_decrypt(size_t n) {
    aes_ctx ctx;
    aes_key_setup(&ctx, kKey);
    for (size_t off = 0; off < n; off += 16) {
        aes_decrypt_block(&ctx, g_in.data() + off, g_out.data() + off);
    }
}

void ours_rc4(size_t n) {
    rc4_state st;
    rc4_set_key(&st, sizeof kKey, kKey);
    rc4_crypt(&st, (uint32_t)n, g_in.data(), g_out.data());
}

void ours_crc32(size_t n) {
    uint32_t c = crc32_calc(g_in.data(), (uint32_t)n);
    memcpy(g_out.data(), &c, 4);
}

void zlib_crc32(size_t n) {
    // crc32(0, Z_NULL, 0) returns zlib's starting value.
    uLong c = crc32(crc32(0L, Z_NULL, 0), g_in.data(), (uInt)n);
    memcpy(g_out.data(), &c, 4);
}

void openssl_digest(const EVP_MD *md, size_t n) {
    // Allocated once on first call and reused; each call initialises it again for the given
    // digest.
    static EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, g_in.data(), n);
    EVP_DigestFinal_ex(ctx, g_out.data(), nullptr);
}

void openssl_cipher(const EVP_CIPHER *cipher, int encrypt, size_t n) {
    static EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // ECB with no IV. Padding is off because both sizes are whole blocks. Only CipherUpdate is
    // timed.
    EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, nullptr, encrypt);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, g_out.data(), &len, g_in.data(), (int)n);
}

// One benchmark per implementation; rows of the table pair them up.
struct Entry {
    const char *name;
    size_t size;
    void (*fn)(size_t);
};

// Names are "algo/impl"; register_all appends the size, and print_table pairs entries by those
// names.
const Entry kEntries[] = {
    {"sha1/ours", 0, ours_sha1},
    {"sha1/openssl", 0, [](size_t n) { openssl_digest(EVP_sha1(), n); }},
    {"md5/ours", 0, ours_md5},
    {"md5/openssl", 0, [](size_t n) { openssl_digest(EVP_md5(), n); }},
    {"aes128_encrypt/ours", 0, ours_aes_encrypt},
    {"aes128_encrypt/openssl", 0, [](size_t n) { openssl_cipher(EVP_aes_128_ecb(), 1, n); }},
    {"aes128_decrypt/ours", 0, ours_aes_decrypt},
    {"aes128_decrypt/openssl", 0, [](size_t n) { openssl_cipher(EVP_aes_128_ecb(), 0, n); }},
    {"rc4/ours", 0, ours_rc4},
    {"rc4/openssl", 0, [](size_t n) { openssl_cipher(g_rc4, 1, n); }},
    {"crc32/ours", 0, ours_crc32},
    {"crc32/zlib", 0, zlib_crc32},
};

// The stored-data scrambling against plain RC4 over the same bytes.
void stored_data(size_t n) {
    // Works in place on g_out with the storage key set in main.
    rc4_crypt_stored_data(g_out.data(), (uint32_t)n);
}

void plain_rc4(size_t n) {
    // Keyed once on first call. Later calls continue the keystream in place instead of rekeying.
    static rc4_state st;
    static bool keyed = rc4_set_key(&st, sizeof kKey, kKey) == 0;
    (void)keyed;
    rc4_crypt(&st, (uint32_t)n, g_out.data(), g_out.data());
}

std::string size_label(size_t n) {
    // kStored is the only other size in use, so it falls through to the last label.
    return n == kBig ? "16MiB" : n == kMessage ? "1KiB" : "512KiB";
}

void register_all(bool only_openssl) {
    for (size_t size : {kBig, kMessage}) {
        for (const Entry &e : kEntries) {
            std::string name = std::string(e.name) + "/" + size_label(size);
            // The child keeps only names containing "/openssl/", e.g. "sha1/openssl/16MiB".
            if (only_openssl && name.find("/openssl/") == std::string::npos) {
                continue;
            }
            // fn and size are captured by value because the lambda outlives this loop.
            auto fn = e.fn;
            benchmark::RegisterBenchmark(
                name.c_str(), [fn, size](benchmark::State &state) { run_bytes(state, size, fn); });
        }
    }
    // The stored-data pair runs only in the parent; print_table reads it from there.
    if (!only_openssl) {
        benchmark::RegisterBenchmark("stored_data/ours/512KiB", [](benchmark::State &state) {
            run_bytes(state, kStored, stored_data);
        });
        benchmark::RegisterBenchmark("stored_data/rc4_crypt/512KiB", [](benchmark::State &state) {
            run_bytes(state, kStored, plain_rc4);
        });
    }
}

// Keeps the best byte rate of every benchmark over its repetitions: on a
// shared machine the fastest run is the least disturbed one.
class RateReporter : public benchmark::ConsoleReporter {
  public:
    // Quiet in the child, so its stdout carries only the "name rate" lines.
    explicit RateReporter(bool quiet) : quiet_(quiet) {}
    std::map<std::string, double> best;

    bool ReportContext(const Context &context) override {
        // When quiet, returning true skips the context banner and the run still continues.
        return quiet_ || ConsoleReporter::ReportContext(context);
    }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) {
                continue;
            }
            auto it = r.counters.find("bytes_per_second");
            if (it != r.counters.end()) {
                // operator[] inserts 0.0 first. function_name is the same for every repetition, so
                // b ends as the maximum of the three.
                double &b = best[r.run_name.function_name];
                b = std::max(b, (double)it->second);
            }
        }
        if (!quiet_) {
            ConsoleReporter::ReportRuns(runs);
        }
    }

  private:
    bool quiet_;
};

// Starts this program again with the instruction mask and reads back the
// rates of its OpenSSL benchmarks ("name rate" lines).
std::map<std::string, double> masked_openssl_rates(const std::vector<std::string> &bench_args) {
    // On any failure an empty map comes back, and print_table then shows missing measurements for
    // the masked rows.
    std::map<std::string, double> rates;
    int fds[2];
    if (pipe(fds) != 0) {
        return rates;
    }
    // On Linux, /proc/self/exe starts this same binary again with the same benchmark arguments.
    std::vector<std::string> args = {"/proc/self/exe", kChildFlag};
    args.insert(args.end(), bench_args.begin(), bench_args.end());
    std::vector<char *> argv;
    for (std::string &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++) {
        // 16 is the length of "OPENSSL_ia32cap=", so any inherited value is dropped in favour of
        // kMask.
        if (strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(const_cast<char *>(kMask));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout goes into the pipe, and its copy of the read end is closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so fscanf sees end of file once the child exits.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return rates;
    }
    FILE *f = fdopen(fds[0], "r");
    char name[256];
    double rate = 0;
    // %255s leaves room for the terminator. Reading stops at end of file or at the first line that
    // does not parse.
    while (fscanf(f, "%255s %lf", name, &rate) == 2) {
        rates[name] = rate;
    }
    fclose(f);
    int status = 0;
    // Reaps the child; its exit status is not checked.
    waitpid(pid, &status, 0);
    return rates;
}

void print_row(const char *row, double ours, double reference, const char *against, double target) {
    char goal[16];
    snprintf(goal, sizeof goal, "<=%.2f", target);
    std::string measure = bench_measure_name(std::string(row) + " vs " + against);
    // A zero rate means the measurement is absent. With a target set, the row is still passed to
    // bench_ratio as zeros with the false flag.
    if (ours <= 0 || reference <= 0) {
        printf("%-30s %-16s missing measurement\n", row, against);
        if (target > 0) {
            bench_ratio("crypto", measure.c_str(), 0, 0, 0, goal, false);
        }
        return;
    }
    // Our time over the reference's time: below 1.0 we are faster.
    double ratio = reference / ours;
    char target_text[16] = "-";
    if (target > 0) {
        snprintf(target_text, sizeof target_text, "%.1fx", target);
    }
    printf("%-30s %-16s %10.1f %10.1f %7.2f %7s %s\n", row, against, ours / 1e6, reference / 1e6,
           ratio, target_text, target > 0 && ratio > target ? "MISS" : "");
    if (target > 0) {
        // Rates in MB/s; the ratio is our time over the reference's.
        bench_ratio("crypto", measure.c_str(), ours / 1e6, reference / 1e6, ratio, goal);
    }
}

void print_table(const std::map<std::string, double> &here,
                 const std::map<std::string, double> &masked) {
    // Missing names read as 0, which print_row reports as missing.
    auto get = [](const std::map<std::string, double> &m, const std::string &k) {
        auto it = m.find(k);
        return it == m.end() ? 0.0 : it->second;
    };
    struct Row {
        const char *algo;
        double target_masked;
    };
    const Row rows[] = {{"sha1", 1.5},
                        {"md5", 1.5},
                        {"rc4", 1.5},
                        {"aes128_encrypt", 5.0},
                        {"aes128_decrypt", 5.0}};
    printf("\n%-30s %-16s %10s %10s %7s %7s\n", "row", "reference", "ours MB/s", "ref MB/s",
           "ratio", "target");
    for (const char *size : {"16MiB", "1KiB"}) {
        for (const Row &r : rows) {
            std::string row = std::string(r.algo) + "/" + size;
            std::string ours = std::string(r.algo) + "/ours/" + size;
            std::string ref = std::string(r.algo) + "/openssl/" + size;
            // Where our SHA-1 runs on the SHA extensions, its goal is OpenSSL
            // using them too.
            const bool same_instructions = strcmp(r.algo, "sha1") == 0 && sha1_ni_usable();
            print_row(row.c_str(), get(here, ours), get(masked, ref), "openssl masked",
                      same_instructions ? 0 : r.target_masked);
            print_row(row.c_str(), get(here, ours), get(here, ref), "openssl",
                      same_instructions ? r.target_masked : 0);
        }
        // CRC-32 is compared only with zlib, in this process.
        std::string row = std::string("crc32/") + size;
        print_row(row.c_str(), get(here, "crc32/ours/" + std::string(size)),
                  get(here, "crc32/zlib/" + std::string(size)), "zlib", 1.5);
    }
    print_row("stored_data/512KiB", get(here, "stored_data/ours/512KiB"),
              get(here, "stored_data/rc4_crypt/512KiB"), "rc4_crypt", 1.2);
}

}  // namespace

int main(int argc, char **argv) {
    // The flag is recognised only as the first argument.
    bool child = argc > 1 && strcmp(argv[1], kChildFlag) == 0;
    std::vector<std::string> bench_args;
    for (int i = child ? 2 : 1; i < argc; i++) {
        bench_args.push_back(argv[i]);
    }

    // RC4 lives in OpenSSL 3's legacy provider.
    OSSL_PROVIDER_load(nullptr, "legacy");
    // Once a provider is loaded explicitly, OpenSSL no longer loads the default one on its own,
    // and AES, SHA-1 and MD5 come from the default provider.
    OSSL_PROVIDER_load(nullptr, "default");
    g_rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
    if (g_rc4 == nullptr) {
        fprintf(stderr, "OpenSSL's RC4 (legacy provider) is not available\n");
        return 1;
    }
    // The multiplicative hash gives a fixed byte pattern, so the parent and the child process
    // identical input.
    for (size_t i = 0; i < g_in.size(); i++) {
        g_in[i] = (uint8_t)(i * 2654435761u >> 13);
    }
    // Must happen before the stored_data benchmark runs.
    rc4_set_storage_key(sizeof kKey, kKey);

    // Three repetitions feed the best-rate choice. Disabling aggregates-only keeps each repetition
    // reaching ReportRuns. User arguments follow these defaults.
    std::vector<std::string> args = {argv[0], "--benchmark_repetitions=3",
                                     "--benchmark_report_aggregates_only=false"};
    args.insert(args.end(), bench_args.begin(), bench_args.end());
    std::vector<char *> cargs;
    for (std::string &a : args) {
        cargs.push_back(a.data());
    }
    // Counted before the terminating nullptr is pushed.
    int cargc = (int)cargs.size();
    cargs.push_back(nullptr);
    benchmark::Initialize(&cargc, cargs.data());

    register_all(child);
    RateReporter reporter(child);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    if (child) {
        // Writes the "name rate" format that masked_openssl_rates parses.
        for (const auto &[name, rate] : reporter.best) {
            printf("%s %.0f\n", name.c_str(), rate);
        }
        return 0;
    }
    // The child starts only after the parent's own runs finish, so the two never compete for the
    // CPU.
    std::map<std::string, double> masked = masked_openssl_rates(bench_args);
    print_table(reporter.best, masked);
    return 0;
}
