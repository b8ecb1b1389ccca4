// The deploy task record, shared by the module and its dispatcher.
#pragma once

#include <cstdint>

#include "common/list.h"
#include "zeph_deploy/deploy/deploy.h"
#include "zeph_deploy/p2p_pipe/data_manager.h"
#include "zeph_deploy/p2p_pipe/p2p_pipe.h"

struct deploy_task {
    p2p_task_block block;
    uint64_t task_id;
    list pipes;  // p2p_pipe *
    data_manager *dm;
    uint32_t query_id;
    int32_t query_error;
    uint32_t query_tick;
    uint32_t query_times;
    uint32_t timer_id;
    int32_t state;
    uint32_t last_recv_tick;
    uint32_t create_time;
};

const deploy_settings *deploy_cfg(void);

// The dispatcher: work for one pipe (1 when it got ranges), and the step
// that runs after the data manager's tick.
int dispatcher_assign_for_pipe(deploy_task *task, p2p_pipe *pipe);
int dispatcher_step(deploy_task *task);
// Every downloading pipe without ranges asks for work, in list order, until
// one gets nothing.
void dispatcher_feed_idle(deploy_task *task);
// Takes the pipe out of its task: destroyed, closed, freed later by the
// module's pipe list.
int deploy_task_drop_pipe(deploy_task *task, list_node *node);
