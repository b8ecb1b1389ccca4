/*
 * Implements the head-sentinel list on nodes drawn from list_node_pool, one pool shared by every
 * list. list_init opens that pool and list_pool_destroy tears it down; insert, erase, pop and
 * clear take nodes from it and return them.
 */
#include "common/list.h"

shared_pool list_node_pool = {{nullptr}, sizeof(list_node), 64};

int list_init(list *l) {
    l->head.data = nullptr;
    l->head.prev = &l->head;
    l->head.next = &l->head;
    l->count = 0;
    return shared_pool_open(&list_node_pool);
}

int list_insert(list_node *before, list *l, void *data) {
    list_node *node = nullptr;
    int rc = shared_pool_alloc(&list_node_pool, (void **)&node);
    if (rc != VX_OK) {
        return rc;
    }
    node->data = data;
    // The new node's links are set before its neighbours point at it; on an empty list with the
    // head as before, both head links end up on the node.
    node->next = before;
    node->prev = before->prev;
    before->prev->next = node;
    before->prev = node;
    l->count++;
    return VX_OK;
}

int list_erase(list_node *node, list *l) {
    if (node == &l->head) {
        return VX_ERR_IS_HEAD;
    }
    node->prev->next = node->next;
    node->next->prev = node->prev;
    shared_pool_free(&list_node_pool, node);
    l->count--;
    return VX_OK;
}

int list_pop_front(list *l, void **out) {
    list_node *first = l->head.next;
    if (first == &l->head) {
        *out = nullptr;
        return VX_OK;
    }
    *out = first->data;
    // list_erase frees the node, so its data is read out first.
    return list_erase(first, l);
}

int list_clear(list *l) {
    list_node *node = l->head.next;
    while (node != &l->head) {
        // next is saved before the node goes back to the pool.
        list_node *next = node->next;
        shared_pool_free(&list_node_pool, node);
        node = next;
    }
    // Relinking the head makes the list empty again; the data the nodes carried is left alone.
    l->head.prev = &l->head;
    l->head.next = &l->head;
    l->count = 0;
    return VX_OK;
}

int list_pool_destroy() {
    return shared_pool_destroy(&list_node_pool);
}
