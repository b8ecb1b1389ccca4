// The cache store against what it is built from, in one run:
// - blocks stored and read through the worker's requests against pwrite
//   plus the same flush and pread of the same bytes at the same offsets in a
//   preallocated file beside the store (reads cold after dropping the cache,
//   and warm), whole blocks and, for 2 MiB blocks, 16 KiB windows;
// - index inserts and look-ups against raw prepared statements on the same
//   schema;
// - saving, loading and opening the index against a plain backup.
//
//   bench_fs_store [folder]   (default: the current folder; use a disk)
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/mempool.h"
#include "common/sha1.h"
#include "fs/fs_buddy.h"
#include "fs/fs_dm.h"
#include "fs/fs_index.h"
#include "fs/fs_store.h"
#include "fs/fs_stored_cipher.h"

#include "../bench_clock.h"
#include "../bench_ratio.h"
#include "../bench_sys.h"

namespace {

typedef std::chrono::steady_clock clock_type;

struct row {
    std::string name;
    double ours;       // seconds
    double reference;  // seconds
    double target;     // largest allowed ours / reference
};
std::vector<row> g_rows;

void report(const std::string &name, double ours, double reference, double target) {
    g_rows.push_back({name, ours, reference, target});
}

const uint8_t kKey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

std::vector<uint8_t> block_bytes(uint32_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t s = seed * 2654435761u + 1;
    for (uint32_t i = 0; i < n; i++) {
        s = s * 1103515245u + 12345u;
        b[i] = (uint8_t)(s >> 24);
    }
    return b;
}

void gcid_for(uint32_t n, uint8_t gcid[20]) {
    memset(gcid, 0, 20);
    memcpy(gcid, &n, sizeof(n));
    gcid[19] = 0x5A;
}

int32_t run(fs_request *req) {
    fs_worker_run(req);
    int32_t rc = req->result;
    fs_request_complete(req, 0);
    return rc;
}

void sha1_of(const std::vector<uint8_t> &data, uint8_t out[20]) {
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, data.data(), (uint32_t)data.size());
    sha1_final(&ctx, out);
}

// As fs_store_block: the caller's bytes copied into the request.
int32_t store(uint32_t content, uint64_t offset, const std::vector<uint8_t> &data,
              const uint8_t bcid[20]) {
    fs_request req = {};
    req.op = FS_OP_STORE;
    gcid_for(content, req.gcid);
    req.offset = offset;
    req.length = data.size();
    vx_malloc((uint32_t)data.size(), &req.data);
    memcpy(req.data, data.data(), data.size());
    memcpy(req.bcid, bcid, 20);
    return run(&req);
}

// A read through the index, or, given a hint from an earlier read of the
// same block, without it (as a reader serving one block does).
int32_t read(uint32_t content, uint64_t offset, uint32_t n, uint8_t *out,
             fs_read_hint *hint = nullptr) {
    fs_request req = {};
    req.op = FS_OP_READ;
    gcid_for(content, req.gcid);
    req.offset = offset;
    req.length = n;
    req.data = out;
    req.lookup = hint == nullptr || hint->datalen == 0;
    if (hint != nullptr) {
        req.hint = *hint;
    }
    fs_worker_run(&req);
    int32_t rc = req.result;
    if (hint != nullptr) {
        *hint = req.hint;
    }
    fs_request_complete(&req, 0);
    return rc;
}

// Both files cold, saying what is left resident.
void drop_both(const std::string &store_file, const std::string &raw, const char *what) {
    long a = bench_file_drop_cache(store_file.c_str());
    long b = bench_file_drop_cache(raw.c_str());
    printf("%s: cold by %s; resident pages after: store %ld, raw %ld\n", what, bench_cold_method(),
           a, b);
}

// Blocks of one size: the store against pwrite + fdatasync and pread at the
// store's own positions in a preallocated file.
void blocks(const std::string &folder, uint32_t size, uint32_t count, const char *label) {
    std::string store_dir = folder + "/store_" + std::to_string(size);
    std::filesystem::remove_all(store_dir);
    if (fs_store_open(store_dir.c_str(), 4ull << 30) != 0) {
        printf("store open failed\n");
        return;
    }
    // The data file is made and sized before the clock starts, as the raw
    // file beside it is.
    uint8_t warm_bcid[20];
    sha1_of(block_bytes(100, 0), warm_bcid);
    if (store(2, 0, block_bytes(100, 0), warm_bcid) != 0) {
        printf("store failed\n");
        return;
    }
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::array<uint8_t, 20>> bcids(count);
    for (uint32_t i = 0; i < count; i++) {
        data.push_back(block_bytes(size, i));
        sha1_of(data[i], bcids[i].data());
    }
    auto t0 = clock_type::now();
    for (uint32_t i = 0; i < count; i++) {
        if (store(1, (uint64_t)i * size, data[i], bcids[i].data()) != 0) {
            printf("store failed\n");
            return;
        }
    }
    double t_store = bench_seconds_since(t0);
    std::vector<uint32_t> positions;
    uint32_t key = 0;
    uint8_t gcid[20];
    gcid_for(1, gcid);
    fs_index_key_get(gcid, &key);
    for (uint32_t i = 0; i < count; i++) {
        fs_index_gcid_row r = {};
        uint32_t got = 0;
        fs_index_gcid_query(key, (uint64_t)i * size, (uint64_t)i * size + 1, 1, &r, &got);
        positions.push_back(fs_buddy_node_pos(FS_DATAFILE_UNITS, r.inodeindex));
    }

    std::string raw = folder + "/raw_" + std::to_string(size);
    bench_file fd = bench_file_create(raw.c_str());
    bench_file_preallocate(fd, FS_DATAFILE_SIZE);
    t0 = clock_type::now();
    for (uint32_t i = 0; i < count; i++) {
        if (!bench_file_write_sync(fd, data[i].data(), size, positions[i])) {
            printf("raw write failed\n");
        }
    }
    double t_raw_write = bench_seconds_since(t0);

    const std::string store_file = store_dir + "/zeph_kernel_fv1-0";
    std::vector<uint8_t> out(size);
    // The reference reads the same bytes through a descriptor with the
    // access hint the store's data files carry (random access: the kernel
    // reads what is asked and nothing after it), and for the windows the
    // same read-ahead over the rest of the block the store asks for; the
    // rows are then the store's cost over the I/O it has to do. The default
    // hint is printed beside them: reading blocks in the order they lie on
    // disk, it fetches the next blocks before they are asked for, which
    // peers asking for blocks in any order do not get.
    bench_file rfd = bench_file_open_read(raw.c_str(), BENCH_HINT_RANDOM);
    auto store_reads = [&]() {
        auto s = clock_type::now();
        for (uint32_t i = 0; i < count; i++) {
            if (read(1, (uint64_t)i * size, size, out.data()) != 0) {
                printf("read failed\n");
            }
        }
        return bench_seconds_since(s);
    };
    auto raw_reads = [&](bench_file through) {
        auto s = clock_type::now();
        for (uint32_t i = 0; i < count; i++) {
            if (!bench_file_read_at(through, out.data(), size, positions[i])) {
                printf("raw read failed\n");
            }
        }
        return bench_seconds_since(s);
    };
    // An upload pipe's pattern: each block read from its start in 16 KiB
    // windows, the first through the index, the rest by its hint.
    const uint32_t window = 16 * 1024;
    auto store_windows = [&]() {
        auto s = clock_type::now();
        for (uint32_t i = 0; i < count; i++) {
            fs_read_hint hint = {};
            for (uint32_t o = 0; o < size; o += window) {
                if (read(1, (uint64_t)i * size + o, window, out.data(), &hint) != 0) {
                    printf("window read failed\n");
                }
            }
        }
        return bench_seconds_since(s);
    };
    auto raw_windows = [&](bench_file through, bool read_ahead) {
        auto s = clock_type::now();
        for (uint32_t i = 0; i < count; i++) {
            if (read_ahead) {
                bench_file_prefetch(through, positions[i] + window, size - window);
            }
            for (uint32_t o = 0; o < size; o += window) {
                if (!bench_file_read_at(through, out.data(), window, positions[i] + o)) {
                    printf("raw window read failed\n");
                }
            }
        }
        return bench_seconds_since(s);
    };
    std::string cold_note = std::string(label) + " cold read";
    drop_both(store_file, raw, cold_note.c_str());
    const double t_cold = store_reads(), t_raw_cold = raw_reads(rfd);
    const double t_warm = store_reads(), t_raw_warm = raw_reads(rfd);
    drop_both(store_file, raw, (cold_note + ", default hint").c_str());
    printf("%s cold reads, pread with the default hint in disk order: %.3f s\n", label,
           raw_reads(fd));
    double t_window = 0, t_raw_window = 0;
    const bool windows = size >= 2 * 1024 * 1024;
    if (windows) {
        drop_both(store_file, raw, (std::string(label) + " 16 KiB windows").c_str());
        t_window = store_windows();
        t_raw_window = raw_windows(rfd, true);
        // The same windows again, now cached: what is left is the store's own work.
        const double t_warm_window = store_windows();
        printf("%s warm 16 KiB windows: store %.3f s, pread %.3f s\n", label, t_warm_window,
               raw_windows(rfd, true));
        drop_both(store_file, raw, (std::string(label) + " 16 KiB windows, other reads").c_str());
        const double t_no_ahead = raw_windows(rfd, false);
        drop_both(store_file, raw, (std::string(label) + " 16 KiB windows, default hint").c_str());
        printf(
            "%s cold 16 KiB windows, pread without read-ahead: %.3f s; with the default hint in "
            "disk order: %.3f s\n",
            label, t_no_ahead, raw_windows(fd, false));
    }
    bench_file_close(rfd);
    bench_file_close(fd);
    std::error_code ignored;
    std::filesystem::remove(raw, ignored);

    // Where a store's time goes, over the same bytes.
    std::vector<uint8_t> scratch(size);
    uint8_t digest[20];
    double t_sha = 0, t_rc4 = 0, t_crc = 0;
    for (uint32_t i = 0; i < count; i++) {
        auto s = clock_type::now();
        sha1_ctx ctx;
        sha1_init(&ctx);
        sha1_update(&ctx, data[i].data(), size);
        sha1_final(&ctx, digest);
        t_sha += bench_seconds_since(s);
        memcpy(scratch.data(), data[i].data(), size);
        s = clock_type::now();
        fs_stored_cipher(scratch.data(), size);
        t_rc4 += bench_seconds_since(s);
        s = clock_type::now();
        volatile uint32_t c = crc32_calc(scratch.data(), size);
        (void)c;
        t_crc += bench_seconds_since(s);
    }
    double t_sql = t_store - t_sha - t_rc4 - t_crc - t_raw_write;
    printf(
        "%s store split: SHA-1 %.3f s, RC4 %.3f s, CRC %.3f s, I/O %.3f s, SQL and rest %.3f s\n",
        label, t_sha, t_rc4, t_crc, t_raw_write, t_sql < 0 ? 0 : t_sql);
    printf("%s warm reads: store %.3f s, pread %.3f s\n", label, t_warm, t_raw_warm);
    // Rate at least 70% of raw: time at most 1/0.7 of raw.
    report(std::string(label) + " store", t_store, t_raw_write, 1 / 0.7);
    report(std::string(label) + " cold read", t_cold, t_raw_cold, 1.5);
    if (windows) {
        report(std::string(label) + " cold 16 KiB windows", t_window, t_raw_window, 2.0);
    }
    fs_store_close();
    std::filesystem::remove_all(store_dir);
}

const char *const kSchema[] = {
    "CREATE TABLE tbl_gcid(key INTEGER ,offset INTEGER,datalen INTEGER,lastchecktime "
    "INTEGER,fileindex INTEGER,inodeindex INTEGER,crc32 INTEGER,need_check INTEGER)",
    "CREATE INDEX gcidindex ON tbl_gcid(key, offset)",
};

// A plain file into memory, with its integrity check first when asked.
void plain_load(const std::string &path, bool check) {
    sqlite3 *file = nullptr;
    sqlite3_open(path.c_str(), &file);
    if (check) {
        sqlite3_exec(file, "PRAGMA integrity_check", nullptr, nullptr, nullptr);
    }
    sqlite3 *mem = nullptr;
    sqlite3_open(":memory:", &mem);
    sqlite3_backup *b = sqlite3_backup_init(mem, "main", file, "main");
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(file);
    sqlite3_close(mem);
}

// Inserts and look-ups of n blocks through the index calls against raw
// prepared statements on an equal database.
void index_rates(const std::string &folder, uint32_t n) {
    std::string store_dir = folder + "/index_bench";
    std::filesystem::remove_all(store_dir);
    std::filesystem::create_directories(store_dir);
    if (fs_index_open(store_dir.c_str(), 0) != 0) {
        printf("index open failed\n");
        return;
    }
    uint32_t key = 0;
    uint8_t gcid[20];
    gcid_for(7, gcid);
    fs_index_key_add(gcid, &key);
    sqlite3 *db = nullptr;
    fs_index_memory_db(&db);
    auto t0 = clock_type::now();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        fs_index_gcid_row r = {(uint64_t)i * 262144, 262144, i / 2048, i % 2048, 1, i, 0};
        fs_index_gcid_add(key, &r);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double t_insert = bench_seconds_since(t0);
    // Look-ups spread over the content, sampled: the reference walks the
    // content from its start for each.
    const uint32_t lookups = 2000;
    t0 = clock_type::now();
    for (uint32_t i = 0; i < n; i += n / lookups) {
        fs_index_gcid_row r;
        uint32_t got = 0;
        fs_index_gcid_query(key, (uint64_t)i * 262144, (uint64_t)i * 262144 + 1, 1, &r, &got);
    }
    double t_lookup = bench_seconds_since(t0);

    sqlite3 *plain = nullptr;
    sqlite3_open(":memory:", &plain);
    for (const char *sql : kSchema) {
        sqlite3_exec(plain, sql, nullptr, nullptr, nullptr);
    }
    sqlite3_stmt *ins = nullptr, *sel = nullptr;
    sqlite3_prepare_v2(plain,
                       "INSERT INTO tbl_gcid(key,offset,datalen,fileindex,inodeindex,lastchecktime,"
                       "crc32,need_check) VALUES(?,?,?,?,?,?,?,0)",
                       -1, &ins, nullptr);
    sqlite3_prepare_v2(plain,
                       "SELECT offset,datalen,fileindex,inodeindex,lastchecktime,crc32,need_check "
                       "FROM  tbl_gcid WHERE key = ?1 AND ( (offset >= ?2 AND offset < ?3) OR "
                       "(offset+datalen > ?2 and offset+datalen <?3) OR(offset <= ?2 and "
                       "offset+datalen >= ?3) )ORDER BY offset LIMIT ?4",
                       -1, &sel, nullptr);
    t0 = clock_type::now();
    sqlite3_exec(plain, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < n; i++) {
        sqlite3_reset(ins);
        sqlite3_bind_int64(ins, 1, key);
        sqlite3_bind_int64(ins, 2, (sqlite3_int64)i * 262144);
        sqlite3_bind_int64(ins, 3, 262144);
        sqlite3_bind_int64(ins, 4, i / 2048);
        sqlite3_bind_int64(ins, 5, i % 2048);
        sqlite3_bind_int64(ins, 6, 1);
        sqlite3_bind_int64(ins, 7, i);
        sqlite3_step(ins);
    }
    sqlite3_exec(plain, "COMMIT", nullptr, nullptr, nullptr);
    double r_insert = bench_seconds_since(t0);
    t0 = clock_type::now();
    for (uint32_t i = 0; i < n; i += n / lookups) {
        sqlite3_reset(sel);
        sqlite3_bind_int64(sel, 1, key);
        sqlite3_bind_int64(sel, 2, (sqlite3_int64)i * 262144);
        sqlite3_bind_int64(sel, 3, (sqlite3_int64)i * 262144 + 1);
        sqlite3_bind_int64(sel, 4, 1);
        while (sqlite3_step(sel) == SQLITE_ROW) {
        }
    }
    double r_lookup = bench_seconds_since(t0);
    sqlite3_finalize(ins);
    sqlite3_finalize(sel);
    report("index insert 100k", t_insert, r_insert, 2.0);
    report("index look-up (2k of 100k)", t_lookup, r_lookup, 2.0);

    // Save, load and open: keyed file against a plain backup of the same db.
    // The first save makes the file; the timed ones replace it, as the
    // periodic saves do, each followed by a plain backup into a new file.
    // Both wait for the disk, so the figures are the medians of five.
    std::string plain_path = folder + "/index_bench_plain.db";
    auto plain_save = [&] {
        std::error_code ignored;
        std::filesystem::remove(plain_path, ignored);
        auto start = clock_type::now();
        sqlite3 *file = nullptr;
        sqlite3_open(plain_path.c_str(), &file);
        sqlite3_exec(file, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
        sqlite3_backup *b = sqlite3_backup_init(file, "main", db, "main");
        sqlite3_backup_step(b, -1);
        sqlite3_backup_finish(b);
        sqlite3_close(file);
        return bench_seconds_since(start);
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    fs_index_mark_dirty();
    bool saved = fs_index_sync(1) == 0;
    std::vector<double> saves, plain_saves;
    for (int i = 0; i < 5 && saved; i++) {
        fs_index_mark_dirty();
        t0 = clock_type::now();
        saved = fs_index_sync(1) == 0;
        saves.push_back(bench_seconds_since(t0));
        plain_saves.push_back(plain_save());
    }
    if (!saved) {
        printf("index save failed\n");
    }
    double t_save = saved ? median(saves) : 0;
    double r_save = saved ? median(plain_saves) : 0;
    // Loads and opens in turn with the plain file's, medians as well.
    std::vector<double> loads, plain_loads, opens, plain_opens;
    for (int i = 0; i < 5; i++) {
        t0 = clock_type::now();
        fs_index_sync(0);
        loads.push_back(bench_seconds_since(t0));
        t0 = clock_type::now();
        plain_load(plain_path, false);
        plain_loads.push_back(bench_seconds_since(t0));
    }
    for (int i = 0; i < 5; i++) {
        fs_index_close();
        t0 = clock_type::now();
        fs_index_open(store_dir.c_str(), 0);
        opens.push_back(bench_seconds_since(t0));
        fs_index_stats ist = {};
        fs_index_get_stats(&ist);
        if (ist.check_index_result != 0) {
            printf("index check failed: %d\n", ist.check_index_result);
        }
        t0 = clock_type::now();
        plain_load(plain_path, true);
        plain_opens.push_back(bench_seconds_since(t0));
    }
    double t_load = median(loads), r_load = median(plain_loads);
    double t_open = median(opens), r_open = median(plain_opens);

    // Context: the store's save must also reach the disk before its rename.
    t0 = clock_type::now();
    bench_file_sync_path(plain_path.c_str());
    printf(
        "index save context: fsync of the plain copy afterwards %.4f s (the reference row "
        "leaves it out)\n",
        bench_seconds_since(t0));
    printf("index file %llu bytes, plain copy %llu bytes\n",
           (unsigned long long)std::filesystem::file_size(store_dir + "/" FS_INDEX_FILE_NAME),
           (unsigned long long)std::filesystem::file_size(plain_path));
    sqlite3_close(plain);
    report("index save 100k", t_save, r_save, 1.25);
    report("index load 100k", t_load, r_load, 1.25);
    report("index open 100k (check + load)", t_open, r_open, 1.25);

    // Last, so the rows above see the 100k blocks alone: a look-up's cost
    // should not grow with its place in the content, the last block of a
    // 16 GiB content against its first.
    uint32_t deep_key = 0;
    gcid_for(8, gcid);
    fs_index_memory_db(&db);
    fs_index_key_add(gcid, &deep_key);
    const uint32_t deep_blocks = (uint32_t)((16ull << 30) / 262144);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (uint32_t i = 0; i < deep_blocks; i++) {
        fs_index_gcid_row r = {(uint64_t)i * 262144, 262144, i / 2048, i % 2048, 1, i, 0};
        fs_index_gcid_add(deep_key, &r);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    auto lookups_at = [&](uint64_t offset) {
        auto s = clock_type::now();
        for (uint32_t i = 0; i < 500; i++) {
            fs_index_gcid_row r;
            uint32_t got = 0;
            fs_index_gcid_query(deep_key, offset, offset + 262144, 1, &r, &got);
            if (got != 1 || r.offset != offset) {
                printf("deep look-up failed\n");
            }
        }
        return bench_seconds_since(s);
    };
    // The first look-up after a fill takes the index's bounds: not timed.
    lookups_at(0);
    const double t_first = lookups_at(0);
    const double t_last = lookups_at((uint64_t)(deep_blocks - 1) * 262144);
    report("index look-up at 16 GiB vs at 0", t_last, t_first, 2.0);
    fs_index_close();
    std::error_code ignored;
    std::filesystem::remove(plain_path, ignored);
    std::filesystem::remove_all(store_dir);
}

}  // namespace

int main(int argc, char **argv) {
    bench_stdout_lines();
    std::string folder = argc > 1 ? argv[1] : std::filesystem::current_path().string();
    folder += "/bench_fs_work";
    std::filesystem::create_directories(folder);
    char fs_name[128];
    bench_fs_describe(folder.c_str(), fs_name, sizeof fs_name);
    printf("folder %s, file system %s\n", folder.c_str(), fs_name);
    fs_set_storage_key(kKey, sizeof(kKey));
    // BENCH_FS_ONLY=index skips the blocks (about 30 s) to time the index
    // alone; BENCH_FS_ONLY=blocks skips the index rows.
    const char *only = getenv("BENCH_FS_ONLY");
    if (only == nullptr || strcmp(only, "index") != 0) {
        blocks(folder, 256 * 1024, 400, "256 KiB");
        blocks(folder, 2 * 1024 * 1024, 60, "2 MiB");
    }
    if (only == nullptr || strcmp(only, "blocks") != 0) {
        index_rates(folder, 100000);
    }
    printf("\n%-34s %10s %10s %7s %7s\n", "name", "ours s", "ref s", "ratio", "target");
    for (const row &r : g_rows) {
        double ratio = r.reference > 0 ? r.ours / r.reference : 0;
        printf("%-34s %10.4f %10.4f %7.2f %7.2f%s\n", r.name.c_str(), r.ours, r.reference, ratio,
               r.target, ratio > r.target ? "  MISS" : "");
    }
    for (const row &r : g_rows) {
        std::string measure = bench_measure_name(r.name);
        char goal[32];
        snprintf(goal, sizeof goal, "<=%.2f", r.target);
        bench_ratio("fs_store", measure.c_str(), r.ours, r.reference,
                    r.reference > 0 ? r.ours / r.reference : 0, goal, r.reference > 0);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
