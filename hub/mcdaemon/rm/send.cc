// Messages to managers: the packet buffers of a manager's output queue, the
// stream header that covers the packets queued since the last one, the
// daemon's notifications and its bind command, and the sending with its
// stall and protocol-error handling.
#include <cstdlib>
#include <cstring>

#include "rm/internal.h"

using namespace rm_detail;

namespace {

// Managers queued while rm_send_queued runs: the loop forgets what is put
// on its queue during its drain, so they are sent before the drain step
// returns.
rm_qlink *deferred_head;
// Null whenever deferred_head is null. rm_enqueue_cmd tests it to tell an empty list from one it
// can append to, so both pointers have to be reset together.
rm_qlink *deferred_tail;
// True while the outermost rm_send_queued runs. It makes rm_enqueue_cmd use the deferred list and
// tells a nested rm_send_queued to leave that list to the outer call.
bool sending;

xcb *out_head(const rsrc_mgr_ctrl_t *mgr) { return static_cast<xcb *>(mgr->rm_out_head); }

// The queue link is allocated on a manager's first queueing and reused afterwards. With one link
// per manager, a manager can stand in only one queue position at a time, which RMGR_QUEUED guards.
rm_qlink *qlink(rsrc_mgr_ctrl_t *mgr) {
    if (mgr->rm_next_queued == nullptr) {
        auto *l = static_cast<rm_qlink *>(hubd_malloc_clear(sizeof(rm_qlink)));
        l->mgr = mgr;
        mgr->rm_next_queued = l;
    }
    return static_cast<rm_qlink *>(mgr->rm_next_queued);
}

// The packet count of a queued buffer: a monitoring command list holds one
// packet per entry.
pv_uint32_t packets_of(const xcb *x) { return x->kind == XCB_MCMDLIST ? x->used : 1; }

// Writes only the common fields and relies on hub_get_pkt_buf having zeroed the rest. The callers
// pass an RMI_TARGET_ value as level.
void write_notification(xcb *x, pv_uint32_t length, pv_uint16_t code, pv_uint16_t level) {
    void *p = x->entry[0].data;
    wr32(p, 0, RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, length));
    wr16(p, 4, code);
    wr16(p, 8, level);
}

}  // namespace

// Repeated calls before the send have no further effect. A stalled manager is not queued either:
// its write select leads to hub_send_stalled_cmd, which sends whatever has gathered by then.
void rm_enqueue_cmd(rsrc_mgr_ctrl_t *mgr) {
    if (mgr->rm_flags & (RMGR_QUEUED | RMGR_STALLED)) return;
    mgr->rm_flags |= RMGR_QUEUED;
    rm_qlink *l = qlink(mgr);
    // The link is reused, so a pointer left from an earlier queueing would make the deferred list
    // run on into other managers.
    l->link.next = nullptr;
    if (sending) {
        if (deferred_tail != nullptr)
            deferred_tail->link.next = &l->link;
        else
            deferred_head = l;
        deferred_tail = l;
        return;
    }
    loop_enqueue(&command_queue, &l->link);
}

// The cast requires the link to be the first member of rm_qlink. A nested call sends only its own
// manager and returns; the outermost one goes on until the deferred list is empty, including
// managers added meanwhile.
void rm_send_queued(loop_link *link) {
    rsrc_mgr_ctrl_t *mgr = reinterpret_cast<rm_qlink *>(link)->mgr;
    bool outer = !sending;
    sending = true;
    // Cleared before the send, so that a packet queued during it can queue the manager again.
    mgr->rm_flags &= ~RMGR_QUEUED;
    hub_send_cmd(mgr, false);
    if (!outer) return;
    while (deferred_head != nullptr) {
        rm_qlink *l = deferred_head;
        // The entry is unlinked before its send, because that send may queue the same manager
        // again and overwrite its link. With A and B deferred, the head becomes B, A is sent, and
        // if A is queued again the list reads B, A.
        deferred_head = reinterpret_cast<rm_qlink *>(l->link.next);
        if (deferred_head == nullptr) deferred_tail = nullptr;
        l->mgr->rm_flags &= ~RMGR_QUEUED;
        hub_send_cmd(l->mgr, false);
    }
    sending = false;
}

// The buffer is already on the output queue when it is returned, and the queue owns it. Callers
// fill it in afterwards, which works because queueing only links the manager and writes nothing to
// the connection.
xcb *hub_get_pkt_buf(rsrc_mgr_ctrl_t *mgr, pv_uint32_t length) {
    hubd_assert(length >= 8 && length <= RMI_PKT_MAX_LENGTH, length, 0, "manager packet length");
    xcb *x = alloc_xcb(nullptr, 1, static_cast<int>(length), 0);
    x->kind = XCB_RMCMD;
    x->owner = mgr;
    x->used = 1;
    std::memset(x->entry[0].data, 0, length);
    x->entry[0].length = length;
    x->total_length = length;
    rm_queue_packet(mgr, x);
    return x;
}

void rm_queue_packet(rsrc_mgr_ctrl_t *mgr, xcb *x) {
    x->next = nullptr;
    if (mgr->rm_out_tail != nullptr)
        static_cast<xcb *>(mgr->rm_out_tail)->next = x;
    else
        mgr->rm_out_head = x;
    mgr->rm_out_tail = x;
    rm_enqueue_cmd(mgr);
}

// Buffers without XCB_KEEP are freed. The others belong to someone else, so they are only
// unlinked, with their written count back at zero so that they could be sent from the start.
void rm_free_out_queue(rsrc_mgr_ctrl_t *mgr) {
    for (xcb *x = out_head(mgr); x != nullptr;) {
        xcb *next = x->next;
        x->next = nullptr;
        x->written = 0;
        if (!(x->flags & XCB_KEEP))
            free_xcb(x);
        else if ((x->kind == XCB_CMDLIST || x->kind == XCB_MCMDLIST) && x->owner != nullptr)
            static_cast<ctb *>(x->owner)->flags &= ~CTB_CMD_WRITING;  // no longer with the output
        x = next;
    }
    // The mark points into the queue, so it has to go with it; otherwise make_msg_stream_hdr would
    // follow a freed buffer.
    mgr->rm_out_head = mgr->rm_out_tail = mgr->rm_out_mark = nullptr;
}

// The queue must be empty, so that this notification is the first packet in it.
void queue_client_ID_to_rm(rsrc_mgr_ctrl_t *mgr) {
    hubd_assert(mgr->rm_out_head == nullptr, mgr->head.rm_ID, 0,
                "client id notification on a non-empty queue");
    xcb *x = hub_get_pkt_buf(mgr, 24);
    write_notification(x, 24, RMI_NOTIFY_CLIENT_ID, RMI_TARGET_NONE);
    wr32(x->entry[0].data, 20, 1);
}

// A manager without a segment gets -1 from rm_shm_id, which goes out as 0xffffffff.
void hub_queue_shmseg_ID_to_rm(rsrc_mgr_ctrl_t *mgr) {
    xcb *x = hub_get_pkt_buf(mgr, 24);
    write_notification(x, 24, RMI_NOTIFY_SHMSEG_ID, RMI_TARGET_NONE);
    wr32(x->entry[0].data, 20, static_cast<pv_uint32_t>(rm_shm_id(mgr)));
}

// The error record follows the 28 bytes of the notification, and the word at 20 holds that offset.
// The record's three text and data offsets are set to RMI_NO_OFFSET explicitly, since the zeroed
// buffer would otherwise leave 0 there.
void hub_queue_error_to_rm(rsrc_mgr_ctrl_t *mgr, pv_uint32_t code) {
    constexpr pv_uint32_t length = 28 + RMI_ERROR_RECORD_MIN;
    xcb *x = hub_get_pkt_buf(mgr, length);
    write_notification(x, length, RMI_NOTIFY_ASYNC_ERROR, RMI_TARGET_RMCP);
    void *p = x->entry[0].data;
    wr32(p, 20, 28);
    wr32(p, 28 + offsetof(rmi_error_data_t, error_id), code);
    wr32(p, 28 + offsetof(rmi_error_data_t, ffdc_offset), RMI_NO_OFFSET);
    wr32(p, 28 + offsetof(rmi_error_data_t, cat_offset), RMI_NO_OFFSET);
    wr32(p, 28 + offsetof(rmi_error_data_t, default_offset), RMI_NO_OFFSET);
}

void hub_queue_recov_cmplt_to_rm(rsrc_mgr_ctrl_t *mgr, pv_uint16_t class_id) {
    xcb *x = hub_get_pkt_buf(mgr, 20);
    write_notification(x, 20, RMI_NOTIFY_RECOVERY_COMPLETE, RMI_TARGET_RCCP);
    wr16(x->entry[0].data, 12, class_id);
}

// Collects class ids until hub_send_cmd turns them into one bind command. The list grows by 32:
// the 33rd id finds count and capacity both at 32 and moves the list to room for 64. Duplicates
// are kept.
void rm_add_bind_pending(rsrc_mgr_ctrl_t *mgr, pv_uint16_t class_id) {
    auto *b = static_cast<rm_bind_list *>(mgr->rm_bind_pending);
    if (b == nullptr || b->count == b->capacity) {
        pv_uint16_t capacity = static_cast<pv_uint16_t>((b ? b->capacity : 0) + 32);
        b = static_cast<rm_bind_list *>(
            hubd_realloc(b, sizeof(rm_bind_list) + sizeof(pv_uint16_t) * capacity));
        // The count is set only for a new list, as fresh memory has no defined content; a grown
        // list keeps its own.
        if (mgr->rm_bind_pending == nullptr) b->count = 0;
        b->capacity = capacity;
        mgr->rm_bind_pending = b;
    }
    b->ids[b->count++] = class_id;
}

// The locale text is padded to a multiple of 8 so that what follows stays aligned. With 13 bytes
// of locale, padded is 16: the target stands at 80, the command at 96 and the first class id at
// 108.
void queue_bind_RCCP_to_rm(rsrc_mgr_ctrl_t *mgr) {
    auto *b = static_cast<rm_bind_list *>(mgr->rm_bind_pending);
    pv_uint32_t n = b ? b->count : 0;
    pv_uint32_t locale = static_cast<pv_uint32_t>(daemon_locale_info_len);
    pv_uint32_t padded = (locale + 7) & ~7u;
    pv_uint32_t c = RMI_BIND_RCCP_CMD_SIZE(n);
    pv_uint32_t total = RMI_BIND_RCCP_SIZE(locale, n);
    xcb *x = hub_get_pkt_buf(mgr, total);
    void *p = x->entry[0].data;
    wr32(p, 0, RMI_PKT_WORD0(RMI_PKT_CMDGRP, total));
    wr32(p, 16, 1);
    wr32(p, 20, 1);
    wr32(p, 28, locale);
    wr32(p, 32, RMI_NO_OFFSET);
    wr32(p, 40, RMI_BIND_RCCP_LOCALE_OFFSET);
    wr32(p, 48, RMI_BIND_RCCP_LOCALE_OFFSET + padded);
    wr32(p, 56, RMI_BIND_RCCP_LOCALE_OFFSET + padded + 16);
    if (locale != 0) std::memcpy(static_cast<char *>(p) + 64, daemon_locale_info, locale);
    size_t target = 64 + padded;
    wr16(p, target, RMI_TARGET_RMCP);
    size_t cmd = 80 + padded;
    wr32(p, cmd, c);
    wr16(p, cmd + 4, RMI_CMD_BIND_RCCP);
    wr32(p, cmd + 8, n);
    for (pv_uint32_t i = 0; i < n; ++i) wr16(p, cmd + 12 + 2 * i, b->ids[i]);
}

namespace {

// The bytes a queued buffer adds to a message: its packets and their
// entries in the header.
pv_uint64_t message_bytes_of(const xcb *x) {
    // A monitoring list of three entries adds 24 bytes of header entries plus its three lengths;
    // any other buffer adds 8 plus its total length.
    pv_uint64_t bytes = 8u * pv_uint64_t{packets_of(x)};
    if (x->kind != XCB_MCMDLIST) return bytes + x->total_length;
    for (int e = 0; e < x->used; ++e) bytes += x->entry[e].length;
    return bytes;
}

}  // namespace

// Buffers up to and including the mark already have their header, so work starts behind it, or at
// the head if there is no mark. The output tail needs no change, because a header is always placed
// in front of an existing buffer.
void make_msg_stream_hdr(rsrc_mgr_ctrl_t *mgr) {
    auto *mark = static_cast<xcb *>(mgr->rm_out_mark);
    xcb *before = mark;
    xcb *first = mark != nullptr ? mark->next : out_head(mgr);
    // One message for the buffers queued, or as many as the manager
    // library's longest message makes them (it ends the session on a longer
    // one); a buffer is never split.
    while (first != nullptr) {
        pv_uint32_t n = 0;
        pv_uint64_t bytes = RMI_MSG_HUB_HDR_SIZE(0);
        xcb *end = nullptr;  // the first buffer of the next message
        for (xcb *x = first; x != nullptr; x = x->next) {
            pv_uint64_t more = message_bytes_of(x);
            // The first buffer is taken whatever its length, so each round of the outer loop moves
            // forward and no message is empty.
            if (n > 0 && bytes + more > RMI_MSG_MAX_LENGTH) {
                end = x;
                break;
            }
            n += packets_of(x);
            bytes += more;
        }
        pv_uint32_t size = RMI_MSG_HUB_HDR_SIZE(n);
        xcb *h = alloc_xcb(nullptr, 1, static_cast<int>(size), 0);
        h->kind = XCB_RMCMD;
        h->owner = mgr;
        h->used = 1;
        h->entry[0].length = size;
        h->total_length = size;
        void *p = h->entry[0].data;
        std::memset(p, 0, size);
        h->next = first;
        if (before != nullptr)
            before->next = h;
        else
            mgr->rm_out_head = h;
        // Offsets count from the start of the message. For a header of S bytes and packets of 24
        // and 40, the entries are S and S + 24, and the first word, the message length, is S + 64.
        pv_uint32_t running = size, i = 0;
        xcb *last = h;
        for (xcb *x = first; x != end; x = x->next) {
            if (x->kind == XCB_MCMDLIST) {
                for (int e = 0; e < x->used; ++e, ++i) {
                    wr32(p, 12 + 8 * i, running);
                    running += x->entry[e].length;
                }
            } else {
                wr32(p, 12 + 8 * i++, running);
                running += x->total_length;
            }
            last = x;
        }
        wr32(p, 0, running);
        auto *b = static_cast<pv_uint8_t *>(p);
        b[4] = RMI_MSG_VERSION;
        b[5] = RMI_MSG_LITTLE_ENDIAN;
        b[6] = RMI_MSG_PROTO_RM;
        wr32(p, 8, n);
        before = last;
        first = end;
    }
}

// Sends what is queued, as far as the socket takes it. A result of 1 from the write means stalled,
// 0 means all sent, and anything else is treated as a protocol error.
void hub_send_cmd(rsrc_mgr_ctrl_t *mgr, bool from_write_callback) {
    if (mgr->rm_fd < 0) return;
    if (mgr->rm_flags & RMGR_STALLED) {
        free_write_select(mgr->rm_fd);
        mgr->rm_flags &= ~RMGR_STALLED;
    }
    // After a protocol error nothing but what is already queued goes out:
    // the error notification stays the last thing on the connection.
    if ((mgr->rm_flags & (RMGR_READY | RMGR_PROTOCOL_ERROR)) == RMGR_READY &&
        mgr->rm_bind_pending != nullptr &&
        static_cast<rm_bind_list *>(mgr->rm_bind_pending)->count != 0) {
        // Building the packet would queue the manager again; it is being sent.
        mgr->rm_flags |= RMGR_QUEUED;
        queue_bind_RCCP_to_rm(mgr);
        mgr->rm_flags &= ~RMGR_QUEUED;
        // The ids are now in the packet. Dropping the list keeps them from being bound again at
        // the next send; later ids start a new one.
        std::free(mgr->rm_bind_pending);
        mgr->rm_bind_pending = nullptr;
    }
    make_msg_stream_hdr(mgr);
    xcb *head = out_head(mgr);
    // The write moves head past the buffers it has finished with, so the queue's head is taken
    // back from it, and the tail is reset once nothing is left.
    int rc = write_stream_soc(mgr->rm_fd, &head, STREAM_RM);
    mgr->rm_out_head = head;
    if (head == nullptr) mgr->rm_out_tail = nullptr;
    if (rc == 1) {
        mgr->rm_flags |= RMGR_STALLED;
        // Everything queued now has its header, and part of it may be on the wire. Marking the
        // tail makes the next call put new headers only before buffers added later.
        mgr->rm_out_mark = mgr->rm_out_tail;
        set_write_select(mgr->rm_fd, hub_send_stalled_cmd, mgr->head.rm_ID);
        return;
    }
    if (rc == 0) {
        mgr->rm_out_mark = nullptr;
        if (from_write_callback && mgr->rm_stalled_head != nullptr &&
            rm_hooks.send_stalled != nullptr)
            rm_hooks.send_stalled(mgr);
    } else {
        mgr->rm_flags |= RMGR_PROTOCOL_ERROR;
    }
    // Also reached when the flag was set before this call. A stalled write has returned above, so
    // the connection is cleaned up only after the queued packets have gone out or the write has
    // failed.
    if (mgr->rm_flags & RMGR_PROTOCOL_ERROR) {
        hub_connect_clean(mgr);
        hubd_flags |= HUBD_SKIP_WAIT;
    }
}

// The write select carries the manager's id, not a pointer, so the manager is looked up again when
// the socket becomes writable.
void hub_send_stalled_cmd(pv_uint32_t rm_id) {
    rsrc_mgr_ctrl_t *mgr = manager(rm_id);
    hubd_assert(mgr != nullptr, rm_id, 0, "stalled manager");
    hub_send_cmd(mgr, true);
}
