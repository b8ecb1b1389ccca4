// Node containers against standard-library references fed the same work:
// the map against std::map with a function-pointer comparator, the range
// list against an interval set kept in a std::map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/map.h"
#include "common/range_list.h"

#include "../bench_ratio.h"

namespace {

// ---- map -------------------------------------------------------------------

constexpr size_t kMapKeys = 1000000;

// The map stores each key directly in its void * slot, so the callback compares the pointer bits
// as unsigned integers and returns -1, 0 or 1.
int compare_u64(const void *a, const void *b) {
    uintptr_t x = (uintptr_t)a;
    uintptr_t y = (uintptr_t)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

// RefMap takes this through a function pointer, so each std::map comparison is an indirect call,
// like the map's compare callback.
bool less_u64(const uint64_t &a, const uint64_t &b) {
    return a < b;
}

using RefMap = std::map<uint64_t, void *, bool (*)(const uint64_t &, const uint64_t &)>;

// Built once on first call from a fixed seed, so every benchmark and iteration uses the same 10^6
// keys in the same order. Random 64-bit values could repeat; emplace in fill_ref then keeps the
// first.
const std::vector<uint64_t> &map_keys() {
    static std::vector<uint64_t> keys = [] {
        std::mt19937_64 rng(42);
        std::vector<uint64_t> k(kMapKeys);
        for (auto &v : k) {
            v = rng();
        }
        return k;
    }();
    return keys;
}

// Another order of the same keys for finds and erases.
const std::vector<uint64_t> &map_keys_shuffled() {
    // Copied from map_keys and shuffled with its own seed, so finds and erases visit keys in a
    // different order than they were inserted.
    static std::vector<uint64_t> keys = [] {
        std::vector<uint64_t> k = map_keys();
        std::shuffle(k.begin(), k.end(), std::mt19937_64(7));
        return k;
    }();
    return keys;
}

void fill_ours(map *m) {
    for (uint64_t k : map_keys()) {
        map_insert(m, (void *)(uintptr_t)k);
    }
}

void fill_ref(RefMap *m) {
    for (uint64_t k : map_keys()) {
        m->emplace(k, nullptr);
    }
}

enum MapOp { kInsert, kFind, kErase };

// state.range(0) picks the MapOp (0 insert, 1 find, 2 erase). Each iteration clears the map, and
// for find and erase also refills it, with timing paused. Only the chosen pass over 10^6 keys is
// timed.
void BM_map_ours(benchmark::State &state) {
    MapOp op = (MapOp)state.range(0);
    map m;
    map_init(&m, compare_u64);
    for (auto _ : state) {
        state.PauseTiming();
        map_clear(&m);
        if (op != kInsert) {
            fill_ours(&m);
        }
        state.ResumeTiming();
        if (op == kInsert) {
            fill_ours(&m);
        } else if (op == kFind) {
            for (uint64_t k : map_keys_shuffled()) {
                void *out = nullptr;
                // Both the return value and out go through DoNotOptimize so the lookups cannot be
                // dropped.
                benchmark::DoNotOptimize(map_find(&m, &out, (void *)(uintptr_t)k));
                benchmark::DoNotOptimize(out);
            }
        } else {
            for (uint64_t k : map_keys_shuffled()) {
                map_erase(&m, (void *)(uintptr_t)k);
            }
        }
    }
    // Frees whatever the last iteration left; after an insert or find pass that is the full key
    // set.
    map_clear(&m);
}

// Mirrors BM_map_ours step for step, so the two differ only in the container.
void BM_map_ref(benchmark::State &state) {
    MapOp op = (MapOp)state.range(0);
    RefMap m(less_u64);
    for (auto _ : state) {
        state.PauseTiming();
        m.clear();
        if (op != kInsert) {
            fill_ref(&m);
        }
        state.ResumeTiming();
        if (op == kInsert) {
            fill_ref(&m);
        } else if (op == kFind) {
            for (uint64_t k : map_keys_shuffled()) {
                auto it = m.find(k);
                // Keeping the iterator alive stops the compiler from removing find.
                benchmark::DoNotOptimize(it);
            }
        } else {
            for (uint64_t k : map_keys_shuffled()) {
                m.erase(k);
            }
        }
    }
}

// ---- range list --------------------------------------------------------------

// Interval set over std::map: offset -> end, disjoint and never touching.
using IntervalSet = std::map<uint64_t, uint64_t>;

// Keeps the set disjoint and non-touching. upper_bound(off) gives the first interval starting
// after off, and its predecessor is the only one that can already cover off. For example, with
// {[0,10),[12,20)}, add(10,3) gives end 13. The predecessor [0,10) has 10 >= 10, so it is
// extended, [12,20) is absorbed, and the result is {[0,20)}.
void ref_add(IntervalSet *s, uint64_t off, uint64_t len) {
    uint64_t end = off + len;
    auto it = s->upper_bound(off);
    if (it != s->begin()) {
        auto p = std::prev(it);
        if (p->second >= off) {
            uint64_t e = std::max(p->second, end);
            // Swallows every later interval that starts at or before the growing end, so a long
            // add can merge several.
            while (it != s->end() && it->first <= e) {
                e = std::max(e, it->second);
                it = s->erase(it);
            }
            p->second = e;
            return;
        }
    }
    // No predecessor reaches off. Later intervals that start at or before end are merged into the
    // new one, which then goes in at it, the position right after them.
    while (it != s->end() && it->first <= end) {
        end = std::max(end, it->second);
        it = s->erase(it);
    }
    s->emplace_hint(it, off, end);
}

// Removes [off, off+len). A predecessor covering off is trimmed, or split when it reaches past
// end, and later intervals starting inside the hole are erased or cut. For example, with
// {[0,100)}, sub(30,20) gives {[0,30),[50,100)}.
void ref_sub(IntervalSet *s, uint64_t off, uint64_t len) {
    uint64_t end = off + len;
    auto it = s->upper_bound(off);
    if (it != s->begin()) {
        auto p = std::prev(it);
        if (p->second > off) {
            if (p->second > end) {
                // it now points at the new tail [end, ...), whose key equals end, so the loop
                // below stops at once.
                it = s->emplace_hint(it, end, p->second);
            }
            if (p->first == off) {
                s->erase(p);
            } else {
                p->second = off;
            }
        }
    }
    while (it != s->end() && it->first < end) {
        if (it->second > end) {
            // Map keys are const, so the node is taken out, re-keyed to end and put back without
            // reallocation. it is advanced before extract so it stays valid.
            auto node = s->extract(it++);
            node.key() = end;
            s->insert(it, std::move(node));
            break;
        }
        it = s->erase(it);
    }
}

// Two-pointer merge over sorted, disjoint sets. Output comes in ascending order, so hinting at
// out.end() is cheap. For example, a [0,10) and b [5,20) give [5,10), then a advances because it
// ends first.
IntervalSet ref_intersect(const IntervalSet &a, const IntervalSet &b) {
    IntervalSet out;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        uint64_t lo = std::max(i->first, j->first);
        uint64_t hi = std::min(i->second, j->second);
        if (lo < hi) {
            out.emplace_hint(out.end(), lo, hi);
        }
        if (i->second < j->second) {
            ++i;
        } else {
            ++j;
        }
    }
    return out;
}

// Each in-order add covers one 16 KiB chunk, starting where the previous one ended.
constexpr uint64_t kChunk = 16 * 1024;
constexpr size_t kInOrderAdds = 1000000;
constexpr size_t kListRanges = 100000;
constexpr size_t kRandomNodes = 4096;
constexpr size_t kRandomAdds = 100000;

struct Span {
    uint64_t offset, length;
};

// Two lists of 10^5 ranges that overlap each other in every way.
std::vector<Span> make_spans(int which) {
    // List 0 puts a range at i*100+[0,20) with length 30..69, so it ends by i*100+88. List 1
    // starts at i*100+[40,60) with length 1..55, so it ends by i*100+114. Within each list the
    // ranges never meet. Across lists, a range may sit inside, straddle, miss, or reach into the
    // next slot's list-0 range.
    std::mt19937_64 rng(3 + which);
    std::vector<Span> out;
    for (uint64_t i = 0; i < kListRanges; i++) {
        if (which == 0) {
            out.push_back({i * 100 + rng() % 20, 30 + rng() % 40});
        } else {
            out.push_back({i * 100 + 40 + rng() % 20, 1 + rng() % 55});
        }
    }
    return out;
}

const std::vector<Span> &spans(int which) {
    // Both lists are generated once and shared by both implementations and all iterations.
    static const std::vector<Span> lists[2] = {make_spans(0), make_spans(1)};
    return lists[which];
}

// Spans arrive in ascending offset order, and each add gets back the node the previous add
// reported.
void build_ours(range_list *l, const std::vector<Span> &from) {
    range_list_clear(l);
    range_node *hint = nullptr;
    for (const Span &s : from) {
        range r = {s.offset, s.length};
        range_list_add(&r, l, hint, &hint);
    }
}

IntervalSet build_ref(const std::vector<Span> &from) {
    IntervalSet s;
    for (const Span &sp : from) {
        ref_add(&s, sp.offset, sp.length);
    }
    return s;
}

// Range i is [i*16384, (i+1)*16384), so each add touches the last one. Clearing and rebuilding are
// both timed.
void BM_ranges_in_order_ours(benchmark::State &state) {
    range_list l;
    range_list_init(&l);
    for (auto _ : state) {
        range_list_clear(&l);
        range_node *prev = nullptr;
        for (uint64_t i = 0; i < kInOrderAdds; i++) {
            range r = {i * kChunk, kChunk};
            range_list_add(&r, &l, prev, &prev);
        }
        benchmark::DoNotOptimize(l.count);
    }
    range_list_clear(&l);
}

void BM_ranges_in_order_ref(benchmark::State &state) {
    for (auto _ : state) {
        // In ref_add every chunk merges into the single interval, e.g. add(16384,16384) extends
        // [0,16384) to [0,32768), so s.size() stays 1.
        IntervalSet s;
        for (uint64_t i = 0; i < kInOrderAdds; i++) {
            ref_add(&s, i * kChunk, kChunk);
        }
        benchmark::DoNotOptimize(s.size());
    }
}

enum ListOp { kAddList, kSubList, kIntersect };

// b is built once and a is rebuilt with timing paused, so each iteration times only the one list
// operation picked by ListOp.
void BM_range_lists_ours(benchmark::State &state) {
    ListOp op = (ListOp)state.range(0);
    range_list a, b;
    range_list_init(&a);
    range_list_init(&b);
    build_ours(&b, spans(1));
    for (auto _ : state) {
        state.PauseTiming();
        build_ours(&a, spans(0));
        state.ResumeTiming();
        if (op == kAddList) {
            range_list_add_list(&b, &a);
        } else if (op == kSubList) {
            range_list_sub_list(&b, &a);
        } else {
            range_list_intersect(&a, &b);
        }
        benchmark::DoNotOptimize(a.count);
    }
    range_list_clear(&a);
    range_list_clear(&b);
}

void BM_range_lists_ref(benchmark::State &state) {
    ListOp op = (ListOp)state.range(0);
    // Add and sub apply each interval of b to a one at a time; intersect uses the linear merge.
    IntervalSet b = build_ref(spans(1));
    for (auto _ : state) {
        state.PauseTiming();
        IntervalSet a = build_ref(spans(0));
        state.ResumeTiming();
        if (op == kAddList) {
            for (const auto &[off, end] : b) {
                ref_add(&a, off, end - off);
            }
        } else if (op == kSubList) {
            for (const auto &[off, end] : b) {
                ref_sub(&a, off, end - off);
            }
        } else {
            a = ref_intersect(a, b);
        }
        benchmark::DoNotOptimize(a.size());
        // Clearing with timing paused keeps node freeing out of the measurement.
        state.PauseTiming();
        a.clear();
        state.ResumeTiming();
    }
}

// 4,096 nodes of 500 bytes, 1,000 apart; every add falls inside one of them,
// found without a start node.
constexpr uint64_t kSpacing = 1000;

std::vector<Span> random_adds() {
    std::mt19937_64 rng(11);
    std::vector<Span> out;
    for (size_t i = 0; i < kRandomAdds; i++) {
        // The offset is 0..399 inside a node starting at a multiple of 1000, and the length is
        // 1..100, so each add ends by 499, inside that node's 500 bytes.
        out.push_back({(rng() % kRandomNodes) * kSpacing + rng() % 400, 1 + rng() % 100});
    }
    return out;
}

void BM_ranges_random_ours(benchmark::State &state) {
    static const std::vector<Span> adds = random_adds();
    range_list l;
    range_list_init(&l);
    // Nodes are appended in ascending order; each is 500 bytes long and 500 bytes from the next.
    for (uint64_t i = 0; i < kRandomNodes; i++) {
        range r = {i * kSpacing, 500};
        range_list_insert_before(&l, &r, nullptr);
    }
    for (auto _ : state) {
        for (const Span &s : adds) {
            range r = {s.offset, s.length};
            range_node *out = nullptr;
            // The null start argument makes each add find its place without a hint. Adds are never
            // undone between iterations.
            range_list_add(&r, &l, nullptr, &out);
        }
        benchmark::DoNotOptimize(l.count);
    }
    range_list_clear(&l);
}

void BM_ranges_random_ref(benchmark::State &state) {
    static const std::vector<Span> adds = random_adds();
    IntervalSet s;
    for (uint64_t i = 0; i < kRandomNodes; i++) {
        // Each add later merges into its node, so the set keeps 4096 intervals across iterations.
        ref_add(&s, i * kSpacing, 500);
    }
    for (auto _ : state) {
        for (const Span &sp : adds) {
            ref_add(&s, sp.offset, sp.length);
        }
        benchmark::DoNotOptimize(s.size());
    }
}

// ---- table -------------------------------------------------------------------

struct Row {
    const char *label;
    // Benchmark names exactly as TableReporter keys them.
    std::string ours;
    std::string ref;
    // Divides into seconds per iteration to give the items-per-second columns.
    double items;   // per iteration
    double target;  // 0: reported only
};

const Row kRows[] = {
    {"map insert 10^6", "BM_map_ours/0", "BM_map_ref/0", kMapKeys, 1.5},
    {"map find 10^6", "BM_map_ours/1", "BM_map_ref/1", kMapKeys, 1.5},
    {"map erase 10^6", "BM_map_ours/2", "BM_map_ref/2", kMapKeys, 1.5},
    {"ranges in-order 16K adds", "BM_ranges_in_order_ours", "BM_ranges_in_order_ref", kInOrderAdds,
     2.0},
    {"range_list_add_list 10^5", "BM_range_lists_ours/0", "BM_range_lists_ref/0", kListRanges, 2.0},
    {"range_list_sub_list 10^5", "BM_range_lists_ours/1", "BM_range_lists_ref/1", kListRanges, 2.0},
    {"range_list_intersect 10^5", "BM_range_lists_ours/2", "BM_range_lists_ref/2", kListRanges,
     2.0},
    {"random unhinted adds, 4096 nodes", "BM_ranges_random_ours", "BM_ranges_random_ref",
     kRandomAdds, 0},
};

// Keeps each run's seconds per iteration for the table at the end.
class TableReporter : public benchmark::ConsoleReporter {
  public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            // Skips aggregate rows; iterations > 0 guards the division.
            if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
                std::string name = run.benchmark_name();
                // Fixed Iterations() appends a suffix, e.g. "BM_map_ours/0/iterations:5" becomes
                // "BM_map_ours/0", which matches kRows. If the suffix is absent, npos keeps the
                // whole name.
                name = name.substr(0, name.find("/iterations:"));
                seconds[name] = run.real_accumulated_time / run.iterations;
            }
        }
        // Still prints the usual console output.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

// DenseRange(0, 2) registers /0, /1 and /2, the MapOp values. The fixed iteration counts keep each
// run short.
BENCHMARK(BM_map_ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_map_ref)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ranges_in_order_ours)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_ranges_in_order_ref)->Unit(benchmark::kMillisecond)->Iterations(10);
// Arguments 0 to 2 are the ListOp values.
BENCHMARK(BM_range_lists_ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_range_lists_ref)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ranges_random_ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ranges_random_ref)->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-34s %14s %14s %7s %7s\n", "name", "ours/s", "reference/s", "ratio", "target");
    for (const Row &row : kRows) {
        auto ours = reporter.seconds.find(row.ours);
        auto ref = reporter.seconds.find(row.ref);
        // Rows whose benchmarks did not run, e.g. under --benchmark_filter, are left out.
        if (ours == reporter.seconds.end() || ref == reporter.seconds.end()) {
            continue;
        }
        // Time ratio, ours over the reference. For example, 0.31 s against 0.20 s is 1.55, which
        // misses a 1.5 target.
        double ratio = ours->second / ref->second;
        char target[16] = "-";
        if (row.target > 0) {
            std::snprintf(target, sizeof target, "%.1f", row.target);
        }
        std::printf("%-34s %14.0f %14.0f %7.2f %7s%s\n", row.label, row.items / ours->second,
                    row.items / ref->second, ratio, target,
                    row.target > 0 && ratio > row.target ? "  MISS" : "");
        // Only rows with a target are passed to bench_ratio, with a goal string such as "<=1.50".
        if (row.target > 0) {
            char goal[16];
            std::snprintf(goal, sizeof goal, "<=%.2f", row.target);
            bench_ratio("containers", bench_measure_name(row.label).c_str(), ours->second,
                        ref->second, ratio, goal);
        }
    }
    benchmark::Shutdown();
    return 0;
}
