// The host-name worker's cache: 29 entries found by name hash, with a
// least-recently-used list and a list ordered by expiry, all linked by entry
// index. Only the host-name worker touches it while the frame runs.
#include <cstring>

#include "asyn_frame/device.h"
#include "common/str_util.h"
#include "platform/vx_resolve.h"
#include "platform/vx_time.h"

// HOST_NONE equals the entry count, so it differs from every index 0..28, fits a uint8_t, and ends
// lists and chains and marks empty buckets.
enum {
    HOST_ENTRIES = 29,
    HOST_NONE = 29,
    HOST_NAME_SIZE = 1024,
    HOST_ADDRS = 12,
};

// Every stored address gets this TTL of five minutes; only ttl_ms[0] decides expiry.
static const uint32_t HOST_TTL_MS = 300000;

typedef struct host_entry {
    char name[HOST_NAME_SIZE];
    uint32_t name_len;
    uint32_t addr[HOST_ADDRS];
    uint32_t ttl_ms[HOST_ADDRS];
    uint32_t resolved_tick;
    uint32_t addr_count;
    uint32_t reserved;
} host_entry;

// A doubly linked list over entry indices. prev and next of an index not in the list hold stale
// values.
typedef struct index_list {
    uint8_t head;
    uint8_t tail;
    uint8_t prev[HOST_ENTRIES];
    uint8_t next[HOST_ENTRIES];
} index_list;

// bucket_of records each entry's bucket so unlinking needs no rehash. chain_next links the entries
// that share a bucket.
static struct {
    host_entry entries[HOST_ENTRIES];
    uint8_t in_use[HOST_ENTRIES];
    uint8_t bucket_of[HOST_ENTRIES];
    uint8_t chain_next[HOST_ENTRIES];
    uint8_t buckets[HOST_ENTRIES];
    index_list lru;
    index_list expiry;
    uint32_t used;
} g_hosts;

static void list_reset(index_list *l) {
    l->head = HOST_NONE;
    l->tail = HOST_NONE;
}

// i must be linked. A HOST_NONE neighbour means i was head or tail, so that end moves instead.
static void list_unlink(index_list *l, uint8_t i) {
    uint8_t p = l->prev[i];
    uint8_t n = l->next[i];
    (p == HOST_NONE ? l->head : l->next[p]) = n;
    (n == HOST_NONE ? l->tail : l->prev[n]) = p;
}

// Links i before `before` (HOST_NONE appends).
static void list_link_before(index_list *l, uint8_t i, uint8_t before) {
    uint8_t p = before == HOST_NONE ? l->tail : l->prev[before];
    l->prev[i] = p;
    l->next[i] = before;
    (p == HOST_NONE ? l->head : l->next[p]) = i;
    (before == HOST_NONE ? l->tail : l->prev[before]) = i;
}

int host_cache_clear() {
    memset(&g_hosts, 0, sizeof g_hosts);
    // Buckets need HOST_NONE, since the zero left by the first memset would name entry 0.
    memset(g_hosts.buckets, HOST_NONE, sizeof g_hosts.buckets);
    list_reset(&g_hosts.lru);
    list_reset(&g_hosts.expiry);
    return VX_OK;
}

static bool expired(uint8_t i, uint32_t now) {
    const host_entry *e = &g_hosts.entries[i];
    // The subtraction is unsigned: resolved at 0xFFFFFF00 and now 0x100 gives 0x200, i.e. 512 ms
    // elapsed.
    return now - e->resolved_tick >= e->ttl_ms[0];  // wraps with the tick count
}

static uint32_t time_left(uint8_t i, uint32_t now) {
    return expired(i, now)
               ? 0
               : g_hosts.entries[i].ttl_ms[0] - (now - g_hosts.entries[i].resolved_tick);
}

static uint8_t bucket_index(const char *name, uint32_t len) {
    uint32_t hash = 0;
    str_hash(len, name, &hash);
    return (uint8_t)(hash % HOST_ENTRIES);
}

static uint8_t lookup(const char *name, uint32_t len) {
    for (uint8_t i = g_hosts.buckets[bucket_index(name, len)]; i != HOST_NONE;
         i = g_hosts.chain_next[i]) {
        const host_entry *e = &g_hosts.entries[i];
        if (e->name_len == len && memcmp(e->name, name, len) == 0) {
            return i;
        }
    }
    return HOST_NONE;
}

// Walks the bucket's chain to the link that points at i and splices i out; i must be in that
// chain.
static void unlink_entry(uint8_t i) {
    list_unlink(&g_hosts.lru, i);
    list_unlink(&g_hosts.expiry, i);
    uint8_t *link = &g_hosts.buckets[g_hosts.bucket_of[i]];
    while (*link != i) {
        link = &g_hosts.chain_next[*link];
    }
    *link = g_hosts.chain_next[i];
}

// The entry a new name takes.
static uint8_t choose_entry(uint8_t same, uint32_t now) {
    // An expired entry of the same name is refreshed in place.
    if (same != HOST_NONE) {
        return same;
    }
    if (g_hosts.used < HOST_ENTRIES) {
        for (uint8_t i = 0; i < HOST_ENTRIES; i++) {
            if (!g_hosts.in_use[i]) {
                g_hosts.used++;
                return i;
            }
        }
    }
    // Cache full: take the soonest-expiring entry if it has already expired, else the least
    // recently used one.
    uint8_t first = g_hosts.expiry.head;
    return expired(first, now) ? first : g_hosts.lru.head;
}

static void store(const char *name, uint32_t len, const uint32_t *addrs, uint32_t count,
                  uint32_t now) {
    uint8_t same = lookup(name, len);
    // A live entry for the name is kept and the new addresses are dropped.
    if (same != HOST_NONE && !expired(same, now)) {
        return;
    }
    uint8_t i = choose_entry(same, now);
    // A reused entry leaves both lists and its chain before it is linked again under its new name.
    if (g_hosts.in_use[i]) {
        unlink_entry(i);
    }
    host_entry *e = &g_hosts.entries[i];
    // name_len is at most 255 by setup_resolve's check, which leaves room for the NUL in 1024
    // bytes.
    memcpy(e->name, name, len);
    e->name[len] = '\0';
    e->name_len = len;
    e->addr_count = count;
    for (uint32_t k = 0; k < HOST_ADDRS; k++) {
        e->addr[k] = k < count ? addrs[k] : 0;
        e->ttl_ms[k] = HOST_TTL_MS;
    }
    e->resolved_tick = now;
    g_hosts.in_use[i] = 1;
    list_link_before(&g_hosts.lru, i, HOST_NONE);
    uint8_t before = g_hosts.expiry.head;
    // The entry goes after every entry with as much or less time left; with the same TTL for all,
    // a fresh entry usually lands at the tail.
    while (before != HOST_NONE && time_left(before, now) <= time_left(i, now)) {
        before = g_hosts.expiry.next[before];
    }
    list_link_before(&g_hosts.expiry, i, before);
    uint8_t b = bucket_index(name, len);
    g_hosts.bucket_of[i] = b;
    g_hosts.chain_next[i] = HOST_NONE;
    uint8_t *link = &g_hosts.buckets[b];
    while (*link != HOST_NONE) {
        link = &g_hosts.chain_next[*link];
    }
    *link = i;
}

// p->count is the caller's capacity on entry and the number copied on return. With 3 addresses and
// capacity 2, 2 are copied; with no addrs buffer the count becomes 0.
static void copy_out(asyn_resolve_params *p, const uint32_t *addrs, uint32_t count) {
    uint32_t n = count < p->count ? count : p->count;
    if (p->addrs != nullptr) {
        memcpy(p->addrs, addrs, n * sizeof *addrs);
    }
    p->count = p->addrs != nullptr ? n : 0;
}

int host_resolve_perform(asyn_msg *msg, int *done) {
    asyn_resolve_params *p = (asyn_resolve_params *)msg->op.params;
    uint32_t now = 0;
    vx_time_ms(&now);
    *done = 1;
    uint8_t i = lookup(p->name, p->name_len);
    if (i != HOST_NONE && !expired(i, now)) {
        // A hit moves the entry to the LRU tail, the most recently used end.
        list_unlink(&g_hosts.lru, i);
        list_link_before(&g_hosts.lru, i, HOST_NONE);
        copy_out(p, g_hosts.entries[i].addr, g_hosts.entries[i].addr_count);
        msg->result = VX_OK;
        return VX_OK;
    }
    // The first address only, as the system's host entry gives for IPv4.
    uint32_t addr = 0;
    uint32_t count = 1;
    int rc = vx_resolve(p->name, &addr, &count);
    msg->result = rc;
    // A failure is not cached. The error goes back in msg->result with count 0, while the perform
    // still reports done with VX_OK.
    if (rc != VX_OK) {
        p->count = 0;
        return VX_OK;
    }
    // A successful lookup with no address is not cached.
    if (count > 0) {
        store(p->name, p->name_len, &addr, count, now);
    }
    copy_out(p, &addr, count);
    return VX_OK;
}
