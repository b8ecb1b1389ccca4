// The pipe adapter: what every peer pipe holds instead of a socket. Its
// operation slots drive one transport connection; completions come back
// through the stored callbacks with the adapter's one user.
#pragma once

#include <cstdint>

#include "p2p_common/p2p_allocator.h"
#include "p2p_common/p2p_pipe_peer.h"
#include "ptl/ptl.h"

enum { PTL_ADAPTER_UDT_ROOM = 33 };

typedef struct ptl_adapter ptl_adapter;

typedef void (*ptl_adapter_connect_cb)(ptl_adapter *a, int32_t err, void *user);
typedef void (*ptl_adapter_io_cb)(ptl_adapter *a, int32_t err, uint32_t bytes, void *user);
typedef void (*ptl_adapter_close_cb)(ptl_adapter *a, void *user);

struct ptl_adapter {
    int (*connect)(ptl_adapter *a, uint8_t capability, const p2p_pipe_peer *peer, uint32_t ip,
                   uint16_t tcp_port, uint16_t udp_port, ptl_adapter_connect_cb cb, void *user);
    int (*close)(ptl_adapter *a, ptl_adapter_close_cb cb, void *user);
    int (*destroy)(ptl_adapter *a);
    int (*is_passive)(ptl_adapter *a, uint32_t *out);
    int (*send)(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb, void *user);
    int (*send_data)(ptl_adapter *a, uint8_t *buf, uint32_t len, ptl_adapter_io_cb cb, void *user);
    int (*recv)(ptl_adapter *a, uint8_t *buf, uint32_t len, uint32_t capacity, ptl_adapter_io_cb cb,
                void *user);
    int (*get_local_tcp_port)(ptl_adapter *a, uint16_t *out);
    int (*get_allocator)(ptl_adapter *a, p2p_allocator **out);
    int (*get_peer_ip)(ptl_adapter *a, uint32_t *out);
    int (*get_connection)(ptl_adapter *a, ptl_connection **out);

    ptl_adapter_connect_cb connect_done;
    ptl_adapter_io_cb send_done;
    ptl_adapter_io_cb recv_done;
    ptl_adapter_close_cb close_done;
    void *user;  // the one owner: operations of any other user are refused
    ptl_connection *connection;
    p2p_allocator allocator;
    uint32_t passive;
    uint32_t room_fixed;  // header_room is final once the connection's kind is known
};

// With conn, a passive adapter around an accepted connection; without, an
// active one with a new connection.
int ptl_adapter_create(ptl_adapter **out, ptl_connection *conn);

// Accept handlers of the upload server and the monitor: 0 takes the
// adapter, anything else refuses it.
typedef int (*ptl_adapter_accept_fn)(ptl_adapter *a);
int ptl_adapter_set_upload_handler(ptl_adapter_accept_fn fn);
int ptl_adapter_set_monitor_handler(ptl_adapter_accept_fn fn);

// Hands an accepted connection to the monitor (flagged) or the upload
// server. Non-zero when nobody took it: the caller closes it.
int ptl_adapter_on_passive_connect(ptl_connection *conn);
