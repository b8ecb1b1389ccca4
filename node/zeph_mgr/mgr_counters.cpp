/*
 * Maps numeric message ids to the labels printed in a status dump. It uses a fixed table whose
 * order is the dump's order rather than id order. It provides a lookup by id and a call that hands
 * out the whole table.
 */
#include <cstdint>

#include "zeph_mgr/mgr_messages.h"

// The status dump's labels, in its order.
static const mgr_counter_label_entry k_labels[] = {
    {1, "[c->s] login"},
    {2, "[s->c] login_resp"},
    {3, "[c->s] ping"},
    {4, "[s->c] ping_resp"},
    {5, "[s->c] get_client_info"},
    {6, "[c->s] get_client_info_resp"},
    {29, "[c->s] report_client_info"},
    {7, "[s->c] dispatch_config"},
    {8, "[s->c] get_index_info"},
    {9, "[c->s] get_index_info_resp"},
    {10, "[s->c] get_disk_info"},
    {11, "[c->s] get_disk_info_resp"},
    {12, "[s->c] get_gcidlist"},
    {13, "[c->s] get_gcidlist_resp"},
    {14, "[s->c] get_rc_info"},
    {15, "[c->s] get_rc_info_resp"},
    {16, "[s->c] delete_rc"},
    {18, "[s->c] assign_task"},
    {19, "[c->s] assign_task_resp"},
    {17, "[c->s] deploy_task_result"},
    {24, "[s->c] get_uploading_info"},
    {25, "[c->s] get_uploading_info_resp"},
    {26, "[c->s] report_upload"},
    {30, "[s->c] get_index_hash"},
    {31, "[c->s] get_index_hash_resp"},
    {32, "[s->c] control_client"},
    {33, "[s->c] client_extra_cmd"},
    {34, "[s->c] get_client_running_info"},
    {36, "[c->s] report_client_running_info"},
    {37, "[s->c] get_client_monitor_info"},
    {38, "[s->c] get_client_monitor_info_resp"},
};

int mgr_counter_label(uint32_t id, const char **label) {
    // A linear scan; ids 20 to 23, 27, 28 and 35 are not in the table and return -1 with *label
    // NULL.
    for (const mgr_counter_label_entry &e : k_labels) {
        if (e.id == id) {
            *label = e.label;
            return 0;
        }
    }
    *label = nullptr;
    return -1;
}

// The count comes from the array size, 31 entries, so adding a row needs no other change.
int mgr_counter_labels(const mgr_counter_label_entry **out, uint32_t *count) {
    *out = k_labels;
    *count = (uint32_t)(sizeof(k_labels) / sizeof(k_labels[0]));
    return 0;
}
