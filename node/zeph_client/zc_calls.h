// The exports that act on the node: each posts its work to the kernel
// thread and returns once it is queued (1035 before init, 1124 from a
// callback while every call record is in use).
#pragma once

#include <cstdint>

#include "zeph_client/zeph_client.h"

int zc_post_switch(int32_t on);
int zc_post_unset_upnp(void);
int zc_post_get_all_task_ids(void *user_data, zeph_task_ids_callback cb);
int zc_post_get_task_info(uint64_t task_id, void *user_data, zeph_task_info_callback cb);
int zc_post_create_task(const zeph_deploy_task_desc *desc, void *user_data,
                        zeph_task_result_callback cb);
int zc_post_delete_task(uint64_t task_id, void *user_data, zeph_task_result_callback cb);

// The client-info document, built on the kernel thread.
int zc_get_clientinfo(char **json);
