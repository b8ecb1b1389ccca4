// Packets out: builds each packet from the connection's state and hands it
// to the sink.
#include "common/vx_errors.h"
#include "ptl/udt/udt_impl.h"

static udt_wire header(const udt_conn *c, uint8_t type) {
    udt_wire w = {};
    w.type = type;
    w.sender_id = c->key.local_id;
    w.receiver_id = c->key.remote_id;
    w.sender_hash = c->mod->own_hash;
    w.ack = c->expected;
    w.window = c->recv_window;
    return w;
}

static int emit(udt_conn *c, const uint8_t *bytes, uint32_t len, udt_packet *held, uint32_t now) {
    udt_module *mod = c->mod;
    c->last_send = now;
    return mod->sink.datagram(mod->sink.user, bytes, len, c->peer_ip, c->peer_port, held);
}

int udt_send_control(udt_conn *c, uint32_t kind, uint32_t now) {
    udt_wire w = header(c, UDT_TYPE_CONTROL);
    w.kind = kind;
    w.seq = c->isn;
    w.ack = kind == UDT_CONTROL_ANSWER ? c->expected : 0;
    uint8_t buf[UDT_CONTROL_SIZE];
    uint32_t len = 0;
    udt_wire_encode_control(&w, buf, sizeof(buf), &len);
    emit(c, buf, len, nullptr, now);
    return VX_OK;
}

// The bitmap marks the out-of-order packets by packet number from the one
// after the last in-order packet, at most 800 of them.
static uint32_t fill_bitmap(udt_conn *c, bitmap *bits) {
    bitmap_resize(UDT_ACK_MAX_BITS, bits);
    uint32_t count = 0;
    map_node *node = nullptr;
    for (node = c->reorder.header.left; node != &c->reorder.header;) {
        const udt_rx *rx = (const udt_rx *)node->item;
        uint32_t d = rx->packet_no - c->bitmap_base;
        if (d < UDT_ACK_MAX_BITS) {
            bitmap_set(d, bits);
            count = d + 1 > count ? d + 1 : count;
        }
        map_next_node(node, &c->reorder, &node);
    }
    return count;
}

int udt_send_ack(udt_conn *c, uint32_t now) {
    udt_module *mod = c->mod;
    udt_wire w = header(c, UDT_TYPE_ACK);
    w.next_seq = c->next_seq;
    w.highest_seq = c->highest_rx_seq;
    w.bitmap_base = c->bitmap_base;
    w.bit_count = c->reorder.count > 0 ? fill_bitmap(c, &mod->ack_bits) : 0;
    w.bitmap = mod->ack_bits.data;
    uint8_t buf[UDT_ACK_MAX_SIZE];
    uint32_t len = 0;
    udt_wire_encode_ack(&w, buf, sizeof(buf), &len);
    c->ack_pending = 0;
    mod->stats.acks_sent++;
    emit(c, buf, len, nullptr, now);
    return VX_OK;
}

int udt_send_short(udt_conn *c, uint8_t type, uint32_t now) {
    udt_wire w = header(c, type);
    uint8_t buf[UDT_SHORT_SIZE];
    uint32_t len = 0;
    udt_wire_encode_short(&w, buf, sizeof(buf), &len);
    if (type == UDT_TYPE_KEEPALIVE) {
        c->mod->stats.keepalives_sent++;
    }
    emit(c, buf, len, nullptr, now);
    return VX_OK;
}

// (Re)transmits with a fresh acknowledgement and window. A packet the sink
// still holds is on its way already and is not queued twice.
int udt_transmit(udt_conn *c, udt_packet *p, uint32_t now) {
    if (p->queued) {
        return VX_OK;
    }
    udt_wire w = header(c, UDT_TYPE_DATA);
    w.seq = p->seq;
    w.length = p->len;
    w.packet_no = p->packet_no;
    uint32_t len = 0;
    udt_wire_encode_data(&w, p->data, sizeof(p->data), &len);
    p->sent_at = now;
    p->stamp = ++c->next_stamp;
    p->transmissions++;
    p->passes = 0;
    // The acknowledgement rides along; no separate one is needed.
    c->ack_pending = 0;
    c->mod->stats.data_sent++;
    if (emit(c, p->data, len, p, now) == UDT_HELD) {
        p->queued = 1;
    }
    return VX_OK;
}
