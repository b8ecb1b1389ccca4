// The operation table: how each op's parameters are copied and released, and
// which device performs it.
#include <atomic>
#include <cstddef>
#include <cstring>

#include "asyn_frame/device.h"
#include "common/mempool.h"

enum { HOST_NAME_MAX_LEN = 255 };

// Atomics, because registration may run on another thread than the kernel and the file worker that
// read these.
static std::atomic<asyn_store_copy_fn> g_store_copy{nullptr};
static std::atomic<asyn_store_free_fn> g_store_free{nullptr};
static std::atomic<asyn_store_run_fn> g_store_run{nullptr};

int asyn_frame_set_store_handler(asyn_store_copy_fn copy, asyn_store_free_fn free_fn,
                                 asyn_store_run_fn run) {
    // Each handler is stored on its own. Passing NULL for any of them makes
    // device_store_handler_ready false again.
    g_store_copy.store(copy);
    g_store_free.store(free_fn);
    g_store_run.store(run);
    return VX_OK;
}

bool device_store_handler_ready() {
    return g_store_copy.load() != nullptr && g_store_free.load() != nullptr &&
           g_store_run.load() != nullptr;
}

// The whole store request runs in one attempt, handing the registered handler the copied params
// and the op.
int file_store_perform(asyn_msg *msg, int *done) {
    msg->result = g_store_run.load()(msg->op.params, &msg->op);
    *done = 1;
    return VX_OK;
}

// ---- parameter records ----

static constexpr uint32_t max_param_size() {
    // Pool blocks take the size of the largest fixed record, so one pool serves every op whose
    // param_size is not 0.
    uint32_t sizes[] = {
        sizeof(asyn_resolve_params), sizeof(asyn_accept_params),     sizeof(asyn_stream_params),
        sizeof(asyn_dgram_params),   sizeof(asyn_connect_params),    sizeof(asyn_file_open_params),
        sizeof(asyn_file_io_params), sizeof(asyn_file_close_params), sizeof(asyn_sha1_params)};
    uint32_t m = 0;
    for (uint32_t s : sizes) {
        m = s > m ? s : m;
    }
    return m;
}

static mempool *g_param_pool;

int device_param_pool_open() {
    if (g_param_pool != nullptr) {
        return VX_OK;
    }
    return mempool_create(&g_param_pool, max_param_size(), 256);
}

int device_param_pool_close() {
    mempool *pool = g_param_pool;
    // The global is cleared before the pool is destroyed.
    g_param_pool = nullptr;
    return pool != nullptr ? mempool_destroy(pool) : VX_OK;
}

int device_params_alloc(uint32_t size, void **out) {
    (void)size;
    // size is ignored: every block has the pool's maximum size.
    return mempool_alloc(g_param_pool, out);
}

void device_params_free(void *p) {
    if (p != nullptr) {
        mempool_free(g_param_pool, p);
    }
}

// copy_with_text writes the duplicated text through the record's first member, so name and path
// must sit at offset 0.
static_assert(offsetof(asyn_resolve_params, name) == 0 &&
                  offsetof(asyn_file_open_params, path) == 0,
              "the copied text is the first member");

// A shallow copy of param_size bytes. Pointers inside still refer to the caller's memory unless a
// setup replaces them.
static int copy_record(const device_op_entry *entry, const void *params, void **copy) {
    *copy = nullptr;
    if (params == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    int rc = device_params_alloc(entry->param_size, copy);
    if (rc == VX_OK) {
        memcpy(*copy, params, entry->param_size);
    }
    return rc;
}

static void free_record(const device_op_entry *, void *copy) {
    device_params_free(copy);
}

// text[0..len) as a new NUL-terminated string.
static int dup_text(const char *text, uint32_t len, char **out) {
    // len + 1 leaves room for the NUL, so the source text need not be NUL-terminated.
    int rc = vx_malloc(len + 1, out);
    if (rc == VX_OK) {
        memcpy(*out, text, len);
        (*out)[len] = '\0';
    }
    return rc;
}

// Copies a record whose first member points at text of len bytes, and the
// text with a NUL after it.
static int copy_with_text(const device_op_entry *entry, const void *params, const char *text,
                          uint32_t len, void **copy) {
    int rc = copy_record(entry, params, copy);
    if (rc != VX_OK) {
        return rc;
    }
    // The copied record's first member is overwritten with the private copy, so the device thread
    // reads the frame's own text.
    char **field = (char **)*copy;
    rc = dup_text(text, len, field);
    // On failure the record is freed too, so the caller gets no copy and has nothing to clean up.
    if (rc != VX_OK) {
        device_params_free(*copy);
        *copy = nullptr;
    }
    return rc;
}

// Frees in the reverse order of copy_with_text: the text through the first member, then the
// record.
static void cleanup_with_text(const device_op_entry *, void *copy) {
    if (copy != nullptr) {
        vx_free(*(char **)copy);
        device_params_free(copy);
    }
}

static int setup_resolve(const device_op_entry *entry, const void *params, void **copy) {
    const asyn_resolve_params *in = (const asyn_resolve_params *)params;
    *copy = nullptr;
    // An empty name has no hash and a long one does not fit the host cache.
    if (in == nullptr || in->name == nullptr || in->name_len == 0 ||
        in->name_len > HOST_NAME_MAX_LEN) {
        return VX_ERR_BAD_ARGUMENT;
    }
    return copy_with_text(entry, params, in->name, in->name_len, copy);
}

static int setup_accept(const device_op_entry *entry, const void *params, void **copy) {
    int rc = copy_record(entry, params, copy);
    if (rc == VX_OK) {
        ((asyn_accept_params *)*copy)->ip = 0;
    }
    return rc;
}

static int setup_connect(const device_op_entry *entry, const void *params, void **copy) {
    *copy = nullptr;
    // A connect without params succeeds with a NULL copy; free_record passes it on to
    // device_params_free, which skips NULL.
    return params == nullptr ? VX_OK : copy_record(entry, params, copy);
}

static int setup_open(const device_op_entry *entry, const void *params, void **copy) {
    const asyn_file_open_params *in = (const asyn_file_open_params *)params;
    *copy = nullptr;
    if (in == nullptr || in->path == nullptr) {
        return VX_ERR_BAD_ARGUMENT;
    }
    return copy_with_text(entry, params, in->path, in->path_len, copy);
}

static int setup_store(const device_op_entry *, const void *params, void **copy) {
    *copy = nullptr;
    // Until a handler is registered, a store request is refused at setup with ASYN_ERR_BAD_OP.
    asyn_store_copy_fn fn = g_store_copy.load();
    if (fn == nullptr) {
        return ASYN_ERR_BAD_OP;
    }
    return fn(params, copy);
}

static void cleanup_store(const device_op_entry *, void *copy) {
    // Nothing is freed when no free handler is registered at cleanup time.
    asyn_store_free_fn fn = g_store_free.load();
    if (copy != nullptr && fn != nullptr) {
        fn(copy);
    }
}

// Row n serves the op whose low byte is n; row 0 only fills index 0. write_side is set for send,
// sendto and connect. param_size 0 marks the store op, whose copy belongs to the registered
// handler.
static const device_op_entry g_ops[DEVICE_OP_COUNT + 1] = {
    {0, DEVICE_KIND_NONE, 0, 0, nullptr, nullptr, nullptr},
    {ASYN_OP_RESOLVE, DEVICE_KIND_HOST, 0, sizeof(asyn_resolve_params), setup_resolve,
     cleanup_with_text, host_resolve_perform},
    {ASYN_OP_ACCEPT, DEVICE_KIND_SELECT, 0, sizeof(asyn_accept_params), setup_accept, free_record,
     select_accept_perform},
    {ASYN_OP_RECV, DEVICE_KIND_SELECT, 0, sizeof(asyn_stream_params), copy_record, free_record,
     select_recv_perform},
    {ASYN_OP_SEND, DEVICE_KIND_SELECT, 1, sizeof(asyn_stream_params), copy_record, free_record,
     select_send_perform},
    {ASYN_OP_RECVFROM, DEVICE_KIND_SELECT, 0, sizeof(asyn_dgram_params), copy_record, free_record,
     select_recvfrom_perform},
    {ASYN_OP_SENDTO, DEVICE_KIND_SELECT, 1, sizeof(asyn_dgram_params), copy_record, free_record,
     select_sendto_perform},
    {ASYN_OP_CONNECT, DEVICE_KIND_SELECT, 1, sizeof(asyn_connect_params), setup_connect,
     free_record, select_connect_perform},
    {ASYN_OP_FILE_OPEN, DEVICE_KIND_FILE, 0, sizeof(asyn_file_open_params), setup_open,
     cleanup_with_text, file_open_perform},
    {ASYN_OP_FILE_READ, DEVICE_KIND_FILE, 0, sizeof(asyn_file_io_params), copy_record, free_record,
     file_read_perform},
    {ASYN_OP_FILE_WRITE, DEVICE_KIND_FILE, 0, sizeof(asyn_file_io_params), copy_record, free_record,
     file_write_perform},
    {ASYN_OP_FILE_CLOSE, DEVICE_KIND_FILE, 0, sizeof(asyn_file_close_params), copy_record,
     free_record, file_close_perform},
    {ASYN_OP_SHA1, DEVICE_KIND_FILE, 0, sizeof(asyn_sha1_params), copy_record, free_record,
     file_sha1_perform},
    {ASYN_OP_STORE_REQUEST, DEVICE_KIND_FILE, 0, 0, setup_store, cleanup_store, file_store_perform},
};

const device_op_entry *device_op_lookup(uint16_t op_code) {
    // Op 525 is 0x20D, so its low byte selects row 13. Comparing the full code means a code with
    // the same low byte but a different high byte gets NULL.
    uint32_t index = op_code & 0xFFu;
    if (index == 0 || index > DEVICE_OP_COUNT || g_ops[index].op_code != op_code) {
        return nullptr;
    }
    return &g_ops[index];
}
