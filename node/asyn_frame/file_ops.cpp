// Operations of the file-store worker. Each perform is one attempt; the
// worker repeats it until it reports done.
#include <cerrno>

#include "asyn_frame/device.h"
#include "common/sha1.h"
#include "platform/vx_fs.h"

// Growth must leave this much of the volume free.
static const uint64_t FILE_SPARE_BYTES = 1048576;

// The op's outcome travels in msg->result; the perform itself returns VX_OK, so the worker sees
// only that the attempt ended.
static int finish(asyn_msg *msg, int *done, int result) {
    msg->result = result;
    *done = 1;
    return VX_OK;
}

// Error paths after a successful open close the handle before reporting. The close's own result is
// dropped so the first error is the one returned.
static int close_with(asyn_msg *msg, int *done, vx_file_handle *h, int result) {
    vx_fs_close(h);
    return finish(msg, done, result);
}

// All of it happens in one attempt. wanted_size 0 keeps the file as it is; otherwise a larger file
// fails and a smaller one is grown to exactly wanted_size.
int file_open_perform(asyn_msg *msg, int *done) {
    asyn_file_open_params *p = (asyn_file_open_params *)msg->op.params;
    vx_file_handle h = -1;
    int rc = vx_fs_open(p->path, &h, (int32_t)p->mode);
    if (rc != VX_OK) {
        return finish(msg, done, rc);
    }
    uint64_t size = 0;
    rc = vx_fs_get_size(&size, h);
    if (rc != VX_OK) {
        return close_with(msg, done, &h, rc);
    }
    if (p->wanted_size != 0) {
        if (size > p->wanted_size) {
            return close_with(msg, done, &h, ASYN_ERR_FILE_TOO_LARGE);
        }
        if (size < p->wanted_size) {
            uint64_t free_bytes = 0;
            rc = vx_fs_get_free_space(p->path, &free_bytes);
            if (rc != VX_OK) {
                return close_with(msg, done, &h, rc);
            }
            // Clamps at 0 so free space below 1 MiB cannot wrap. With 40 MiB free, usable is 39
            // MiB: a file of 10 MiB may grow to 49 MiB but not to 50 MiB.
            uint64_t usable = free_bytes > FILE_SPARE_BYTES ? free_bytes - FILE_SPARE_BYTES : 0;
            if (p->wanted_size - size > usable) {
                return close_with(msg, done, &h, ASYN_ERR_NO_SPACE);
            }
            // size is passed for vx_fs_enlarge to update, so size_out reports what that call left
            // there.
            rc = vx_fs_enlarge(h, p->wanted_size, &size);
            if (rc != VX_OK) {
                return close_with(msg, done, &h, rc);
            }
        }
    }
    if (p->size_out != nullptr) {
        *p->size_out = size;
    }
    // file_io_step takes the handle back from msg->op.handle with the matching cast.
    msg->op.handle = (uint32_t)h;
    return finish(msg, done, VX_OK);
}

// One read or write at offset + done; moved = 0 ends it with zero_result.
static int file_io_step(asyn_msg *msg, int *done, int writing, int zero_result) {
    // p->done lives in the frame's copy of the params and survives between attempts, so each retry
    // resumes where the last one stopped.
    asyn_file_io_params *p = (asyn_file_io_params *)msg->op.params;
    // A zero-length request, or one already complete, ends with VX_OK without touching the handle.
    if (p->done >= p->len) {
        return finish(msg, done, VX_OK);
    }
    uint32_t moved = 0;
    vx_file_handle h = (vx_file_handle)msg->op.handle;
    int rc =
        writing ? vx_fs_write_at(&moved, h, p->buf + p->done, p->len - p->done, p->offset + p->done)
                : vx_fs_read_at(&moved, h, p->buf + p->done, p->len - p->done, p->offset + p->done);
    if (rc != VX_OK) {
        return finish(msg, done, rc);
    }
    // Nothing moved and no error: ends with zero_result instead of letting the worker retry the
    // same step.
    if (moved == 0) {
        return finish(msg, done, zero_result);
    }
    // With len 100, a first read of 60 sets done to 60 and asks for another attempt; the next
    // moves 40 from offset + 60 and finishes.
    p->done += moved;
    if (p->done == p->len) {
        return finish(msg, done, VX_OK);
    }
    *done = 0;
    return VX_OK;
}

// A file that ends before len bytes gives ASYN_ERR_END_OF_FILE, with p->done telling how many
// bytes arrived.
int file_read_perform(asyn_msg *msg, int *done) {
    return file_io_step(msg, done, 0, ASYN_ERR_END_OF_FILE);
}

// A write that moves nothing would be retried for ever: the disk is full.
int file_write_perform(asyn_msg *msg, int *done) {
    return file_io_step(msg, done, 1, ENOSPC);
}

// The handle comes from the close params, not from msg->op.handle.
int file_close_perform(asyn_msg *msg, int *done) {
    asyn_file_close_params *p = (asyn_file_close_params *)msg->op.params;
    return finish(msg, done, vx_fs_close(&p->handle));
}

// Hashes the whole buffer in one attempt, so the file worker is busy for all of it.
int file_sha1_perform(asyn_msg *msg, int *done) {
    asyn_sha1_params *p = (asyn_sha1_params *)msg->op.params;
    sha1_ctx ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, p->data, p->len);
    sha1_final(&ctx, p->digest);
    return finish(msg, done, VX_OK);
}
