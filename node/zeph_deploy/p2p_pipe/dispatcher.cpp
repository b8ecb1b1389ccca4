/*
 * Chooses the ranges each pipe of a deploy task downloads and keeps the task's pipe list moving.
 * dispatcher_assign_for_pipe takes the data manager's wanted ranges, removes those that
 * downloading pipes already hold and gives the pipe a first part its peer has; when nothing is
 * free it shares another pipe's assignment. dispatcher_step, run after the data manager's tick,
 * sorts the pipes by state, feeds idle ones, opens new or closed pipes while slots are free,
 * checks timeouts and drops spent pipes.
 */
#include <cstring>

#include "common/vx_errors.h"
#include "zeph_deploy/deploy/deploy_internal.h"

// Where range_list_add and _sub report their node; unused here.
static range_node *g_rl_at;

// Caps one free offer at 0x8000 bytes: a free range of 100000 bytes is offered from its start as
// 32768 bytes.
enum { DISPATCH_MAX_OFFER = 0x8000 };

static void free_list(range_list *l) {
    range_list_clear(l);
}

// Assigns one range to the pipe and starts it requesting.
static void give(p2p_pipe *pipe, const range_list *ranges) {
    p2p_pipe_assign(pipe, ranges);
    p2p_pipe_request_more(pipe, nullptr);
}

int dispatcher_assign_for_pipe(deploy_task *task, p2p_pipe *pipe) {
    // Pipes that are not downloading, and tasks without a data manager, get nothing.
    if (task == nullptr || task->dm == nullptr || pipe->state != PIPE_DOWNLOADING) {
        return 0;
    }
    range_list wanted;
    range_list_init(&wanted);
    data_manager_wanted(task->dm, &wanted);
    if (wanted.count == 0) {
        return 0;
    }
    // Free: wanted minus what the downloading pipes hold assigned.
    for (list_node *n = task->pipes.head.next; n != &task->pipes.head; n = n->next) {
        p2p_pipe *other = (p2p_pipe *)n->data;
        if (other->state == PIPE_DOWNLOADING && other->lists_ready) {
            range_list_sub_list(&other->assigned, &wanted);
        }
    }
    // Intersecting with pipe->held keeps the offer to ranges the pipe's peer has.
    range_list_intersect(&wanted, &pipe->held);
    if (wanted.count > 0) {
        range first = {wanted.head->offset, wanted.head->length};
        if (first.length > DISPATCH_MAX_OFFER) {
            first.length = DISPATCH_MAX_OFFER;
        }
        free_list(&wanted);
        range_list one;
        range_list_init(&one);
        range_list_add(&first, &one, nullptr, &g_rl_at);
        pipe->is_grab = 0;
        give(pipe, &one);
        free_list(&one);
        return 1;
    }
    free_list(&wanted);
    // Nothing free: share a range another pipe is fetching.
    const bool mine_no_address = pipe->peer.come_from == P2P_COME_FROM_NO_ADDRESS;
    for (list_node *n = task->pipes.head.next; n != &task->pipes.head; n = n->next) {
        p2p_pipe *other = (p2p_pipe *)n->data;
        if (other == pipe || other->state != PIPE_DOWNLOADING || other->assigned.count == 0) {
            continue;
        }
        const bool other_no_address = other->peer.come_from == P2P_COME_FROM_NO_ADDRESS;
        if (mine_no_address ? other_no_address : (other->is_grab || other_no_address)) {
            continue;
        }
        range_list overlap;
        range_list_init(&overlap);
        range_list_add_list(&other->assigned, &overlap);
        range_list_intersect(&overlap, &pipe->held);
        if (overlap.count == 0) {
            continue;
        }
        pipe->is_grab = 1;
        // other's assignment is set to the overlap, this pipe gets the same overlap marked as a
        // grab, and other is told to request again.
        p2p_pipe_set_assigned(other, &overlap);
        other->is_grab = 0;
        give(pipe, &overlap);
        p2p_pipe_request_more(other, nullptr);
        free_list(&overlap);
        return 1;
    }
    return 0;
}

static int rank(int32_t state) {
    switch (state) {
        case PIPE_NEW:
            return 0;
        case PIPE_DOWNLOADING:
            return 1;
        case PIPE_FAILED:
            return 2;
        case PIPE_CLOSING:
            return 3;
        case PIPE_CLOSED:
            return 4;
        default:
            return 5;
    }
}

// Stable sort of the task's pipes by rank (insertion into rank buckets).
static void sort_pipes(deploy_task *task) {
    // One bucket per rank, the last for states rank does not list; appending keeps the order
    // within a rank.
    list buckets[6];
    for (list &b : buckets) {
        list_init(&b);
    }
    void *data = nullptr;
    while (list_pop_front(&task->pipes, &data) == 0 && data != nullptr) {
        p2p_pipe *p = (p2p_pipe *)data;
        list *b = &buckets[rank(p->state)];
        list_insert(&b->head, b, p);
    }
    for (list &b : buckets) {
        while (list_pop_front(&b, &data) == 0 && data != nullptr) {
            list_insert(&task->pipes.head, &task->pipes, data);
        }
    }
}

// Opens the task's pipes in this state that may open, at most limit; the count.
static uint32_t open_pipes(deploy_task *task, int32_t state, uint32_t limit) {
    uint32_t opened = 0;
    for (list_node *n = task->pipes.head.next; n != &task->pipes.head && opened < limit;
         n = n->next) {
        p2p_pipe *p = (p2p_pipe *)n->data;
        // Only opens returning 0 count toward the limit, so a pipe that fails to open uses no
        // slot.
        if (p->state == state && p2p_pipe_open(p) == 0) {
            opened++;
        }
    }
    return opened;
}

void dispatcher_feed_idle(deploy_task *task) {
    for (list_node *n = task->pipes.head.next; n != &task->pipes.head; n = n->next) {
        p2p_pipe *p = (p2p_pipe *)n->data;
        if (p->state == PIPE_DOWNLOADING && p->assigned.count == 0) {
            if (dispatcher_assign_for_pipe(task, p) == 0) {
                break;
            }
        }
    }
}

int dispatcher_step(deploy_task *task) {
    sort_pipes(task);
    uint32_t downloading = 0, other = 0;
    for (list_node *n = task->pipes.head.next; n != &task->pipes.head; n = n->next) {
        p2p_pipe *p = (p2p_pipe *)n->data;
        if (p->state == PIPE_DOWNLOADING) {
            downloading++;
        } else if (p->state >= PIPE_CONNECTING && p->state <= PIPE_CHOKED) {
            other++;
        }
    }
    dispatcher_feed_idle(task);
    // Free slots decide whether pipes open, not how many. One step opens at
    // most the working count, so no more than twice that many pipes are
    // ever connecting or fetching, however many peers the hub listed.
    const uint32_t working = deploy_cfg()->working_pipe_cnt;
    const int64_t free_slots = (int64_t)working - other - downloading;
    uint32_t opened = 0;
    if (free_slots >= 0) {
        opened = open_pipes(task, PIPE_NEW, working);
    }
    // With a working count of 4, one pipe downloading and one connecting, free_slots is 2; up to 4
    // new pipes open, and if only 1 did, 2 - 1 leaves room for up to 3 closed pipes to reopen.
    if (free_slots - opened > 0) {
        open_pipes(task, PIPE_CLOSED, working - opened);
    }
    list_node *n = task->pipes.head.next;
    while (n != &task->pipes.head) {
        // next is taken first because deploy_task_drop_pipe removes n from the list.
        list_node *next = n->next;
        p2p_pipe *p = (p2p_pipe *)n->data;
        p2p_pipe_check_timeouts(p);
        // A pipe is dropped once p2p_pipe_opens_used reports true, or when it failed and has no
        // adapter.
        if (p2p_pipe_opens_used(p) || (p->state == PIPE_FAILED && p->adapter == nullptr)) {
            deploy_task_drop_pipe(task, n);
        }
        n = next;
    }
    return VX_OK;
}
