/*
 * Turns a manager's calls into notification packets for the session its object is bound to, and
 * announces the manager on the daemons' sockets. A service traces its entry, calls the matching
 * notify function, which checks the object, fills a packet and hands it to transmit(), then
 * settles the thread's error and traces its exit. Values of counters and quantities take another
 * path: they are stored straight into shared memory cells, under the cells lock that starts, stops
 * and resets take exclusively. An unbound object is no error: once the object checks pass, its
 * notifications are dropped with a result of 0.
 */
#include "notify.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "api.h"
#include "monitor.h"

#include "packet.h"
#include "packet_layout.h"
#include "session.h"
#include "trace.h"

using rmi::load32;
using rmi::store32;

namespace {

// The object checks common to every notification: its tag, then the caller's
// handle stored at bind time.
int check(rmi_object_t *o, bool class_only, rm_object_handle_t caller, rmi_error_ctx_t *ctx) {
    // The null test comes first, so a missing token is refused before its tag is read. A resource
    // passes just where class_only is false, and the manager's own RMCP object passes nowhere.
    bool tag_ok = o && (o->tag == RMI_TAG_RCCP || (!class_only && o->tag == RMI_TAG_RCP));
    if (!tag_ok) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_TOKEN);
    // An unbind may change the token on a dispatch thread meanwhile.
    if (__atomic_load_n(&o->caller_token, __ATOMIC_ACQUIRE) != caller)
        return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EHANDLE_MISMATCH);
    return 0;
}

// The bit of the session the object is bound to, or 0 when there is none. With 0, every test of
// the form marks & mask fails, so an unbound object selects no attribute.
uint8_t bound_mask_of(const rmi_object_t *o) {
    // An unbind may clear the session on another thread: read it once.
    rmi_session_t *bound = __atomic_load_n(&o->bound_session, __ATOMIC_ACQUIRE);
    auto *s = static_cast<const rmi_session_t *>(static_cast<const void *>(bound));
    return s ? static_cast<uint8_t>(s->mask) : 0;
}

// Appends one attribute value record to a 0x2004 or 0x2005 packet.
int add_value(rmi_pkt_t *pkt, const rm_attribute_value *v, rmi_error_ctx_t *ctx) {
    // The packet carries its own state: the code at offset 4 of the fixed part picks the layout,
    // and the count already stored there is the index of the next record. With a count of 2 the
    // new record goes to base + 2 * entry.
    rmi::Layout l;
    rmi::notification_layout(rmi::load16(pkt->fixed + 4), &l);
    uint32_t n = load32(pkt->fixed + l.count_at);
    // The capacity was settled when the packet was initialised. A full packet is an internal
    // error, because one more record would be written past the fixed part.
    if (n >= pkt->capacity) return RMI_INTERNAL(ctx);
    rmi_attr_value_rec_t rec;
    // The record is built aside and the count raised last, so a value that fails to copy leaves
    // the packet with the records it had.
    if (int rc = rmi_copy_attr_value_to_pkt(pkt, v, &rec, ctx); rc != 0) return rc;
    std::memcpy(pkt->fixed + l.base + size_t(l.entry) * n, &rec, sizeof rec);
    store32(pkt->fixed + l.count_at, n + 1);
    return 0;
}

// Takes the packet over: it is either freed here or handed to rmi_xmit_pkt, so callers return at
// once and do not free it themselves.
int transmit(rmi_pkt_t *pkt, rmi_object_t *o, rmi_error_ctx_t *ctx) {
    // The session is read again here, because an unbind can run between the filling of the packet
    // and this point.
    rmi_session_t *s = __atomic_load_n(&o->bound_session, __ATOMIC_ACQUIRE);
    if (!s) {  // unbound since the values were taken: nobody to tell
        rmi_free_pkt_buffers(pkt);
        return 0;
    }
    return rmi_xmit_pkt(pkt, rmi_queue_pkt_to_session_for_write, s, ctx);
}

// hubd samples cells while they change: each store is one aligned relaxed
// atomic store, never a torn one.
void store_cell(void *cell, pv_data_type_t type, const pv_value_t &v) {
    // The width comes from the type alone, and the bits are copied unchanged, so integers and
    // floats of one width share a branch. The types listed are those for which cell_size() in
    // monitor.cc gives 4 or 8.
    switch (type) {
        case PV_INT32:
        case PV_UINT32:
        case PV_FLOAT32: {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            std::atomic_ref<uint32_t>(*static_cast<uint32_t *>(cell))
                .store(bits, std::memory_order_relaxed);
            break;
        }
        case PV_INT64:
        case PV_UINT64:
        case PV_FLOAT64: {
            uint64_t bits;
            std::memcpy(&bits, &v, 8);
            std::atomic_ref<uint64_t>(*static_cast<uint64_t *>(cell))
                .store(bits, std::memory_order_relaxed);
            break;
        }
        // Other types have no cell, so there is nothing to store.
        default:
            break;
    }
}

}  // namespace

// Sends a plain list of resource handles under the given code, which also selects the layout. A
// count of 0 still sends a packet, with an empty list.
int rmi_send_simple_rsrc_hndl_notification(rmi_object_t *o, const pv_resource_handle_t *handles,
                                           uint32_t count, uint32_t code, rmi_error_ctx_t *ctx) {
    // This test precedes the argument check: with no session, even a null list with a count
    // answers 0.
    if (!o->bound_session) return 0;
    if (count && !handles) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    rmi_pkt_t pkt;
    if (int rc = rmi_init_notification_pkt(&pkt, o, code, count, ctx); rc != 0) return rc;
    rmi::Layout l;
    rmi::notification_layout(code, &l);
    store32(pkt.fixed + l.count_at, count);
    // The handles are copied as one block, which relies on the layout's entry size being that of a
    // handle in memory.
    if (count) std::memcpy(pkt.fixed + l.base, handles, size_t(count) * l.entry);
    return transmit(&pkt, o, ctx);
}

// Only a class can report undefined resources, hence the class_only check. The rest is the shared
// handle list sender.
int rmi_NotifyResourcesUndefined(rm_object_handle_t caller, rmi_object_t *cls,
                                 const pv_resource_handle_t *handles, uint32_t count,
                                 rmi_error_ctx_t *ctx) {
    if (int rc = check(cls, true, caller, ctx); rc != 0) return rc;
    return rmi_send_simple_rsrc_hndl_notification(cls, handles, count, RMI_NOTIFY_RSRCS_UNDEFINED,
                                                  ctx);
}

// All or nothing: one refused value drops the whole packet, including the records already added.
// Values the bound session did not enable are left out without an error.
int rmi_NotifyPersistentAttrsModified(rm_object_handle_t caller, rmi_object_t *o,
                                      const rm_attribute_value *values, uint32_t count,
                                      rmi_error_ctx_t *ctx) {
    if (int rc = check(o, false, caller, ctx); rc != 0) return rc;
    if (!o->bound_session) return 0;
    if (count && !values) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    rmi_pkt_t pkt;
    if (int rc = rmi_init_notification_pkt(&pkt, o, RMI_NOTIFY_PERS_ATTRS_MODIFIED, count, ctx);
        rc != 0)
        return rc;
    // Read once before the loop, so that all values are judged against the same session, even if
    // an unbind runs meanwhile.
    uint8_t mask = bound_mask_of(o);
    int rc = 0;
    uint32_t added = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const rm_attribute_value &v = values[i];
        // An attribute id is the index into the object's table, so it must be below pers_count
        // before the table is touched.
        if (v.rm_attribute_id >= o->pers_count) {
            rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(6));
            break;
        }
        const rmi_pers_attr_t &a = o->pers[v.rm_attribute_id];
        // The type must match the definition exactly; nothing is converted. A mark of 0 means that
        // no session enabled the attribute, which is the caller's error.
        if (a.data_type != v.rm_data_type)
            rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(0x14));
        else if (a.notify == 0)
            rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_LIB_ERROR(0x19));
        else if (a.notify & mask) {
            // Reached if the bound session is among those that enabled the attribute. With mask
            // 0x01, a mark of 0x03 adds the value, while 0x02 skips it and the loop goes on.
            rc = add_value(&pkt, &v, ctx);
            ++added;
        }
    }
    // If every value was skipped there is nothing to tell: the packet is freed and the answer is
    // 0.
    if (rc == 0 && added) return transmit(&pkt, o, ctx);
    rmi_free_pkt_buffers(&pkt);
    return rc;
}

// Serves two kinds of attribute in one call: states and quanta are collected into a packet, the
// others go into their cells. A list may mix both.
int rmi_NotifyDynamicAttrsModified(rm_object_handle_t caller, rmi_object_t *o,
                                   const rm_attribute_value *values, uint32_t count,
                                   rmi_error_ctx_t *ctx) {
    if (int rc = check(o, false, caller, ctx); rc != 0) return rc;
    if (count && !values) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    // Zeroed so that a null pkt.fixed means no packet has been made yet. A call with nothing but
    // cell values never needs one.
    rmi_pkt_t pkt{};
    int rc = 0;
    uint32_t added = 0;
    // The reset after hubd went may take the cells and the segment from
    // under this thread: they are read and written under the cells lock.
    pthread_rwlock_rdlock(&rmi_cells_lock);
    uint8_t mask = bound_mask_of(o);
    // No session: the loop is skipped, and the call ends with 0 through the normal unlock.
    if (mask == 0) count = 0;
    for (uint32_t i = 0; i < count && rc == 0; ++i) {
        const rm_attribute_value &v = values[i];
        if (v.rm_attribute_id >= o->dyn_count) {
            rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(6));
            break;
        }
        rmi_dyn_attr_t &a = o->dyn[v.rm_attribute_id];
        // This asks whether any session monitors the attribute. Whether the bound one does is
        // tested further down, and for states and quanta only.
        if (a.monitoring == 0) {
            rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_LIB_ERROR(0x18));
        } else if (a.data_type != v.rm_data_type) {
            rc = RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_COMMON_ERROR(0x14));
        } else if (a.var_type == HUB_STATE || a.var_type == HUB_QUANTUM) {
            // Monitored, but not by the bound session: skipped without an error, and no packet is
            // made for it.
            if (!(a.monitoring & mask)) continue;
            // Made at the first value that needs it, with room for that value and all after it. If
            // the first state of 5 values stands at index 2, the capacity is 5 - 2 = 3, which is
            // enough even if the rest are all states.
            if (!pkt.fixed) {
                rc = rmi_init_notification_pkt(&pkt, o, RMI_NOTIFY_DYN_ATTRS_MODIFIED, count - i,
                                               ctx);
                if (rc != 0) break;
            }
            rc = add_value(&pkt, &v, ctx);
            ++added;
        } else if (a.cell) {
            // The type was compared above, so the width stored is the cell's. A store takes effect
            // at once and is not undone if a later value is refused, unlike the packet, which is
            // then dropped. A monitored attribute without a cell gets here with nothing to store
            // to.
            store_cell(a.cell, v.rm_data_type, v.rm_value);
        }
    }
    // Released before the packet is sent, so that starts, stops and the reset do not wait for the
    // transmission.
    pthread_rwlock_unlock(&rmi_cells_lock);
    if (pkt.fixed) {
        if (rc == 0 && added) return transmit(&pkt, o, ctx);
        rmi_free_pkt_buffers(&pkt);
    }
    return rc;
}

// Tells the bound session which of its match sets changed. Changes that name an unused slot, or a
// set of another session, are left out, so fewer entries than count may be sent.
int rmi_NotifyMatchSetsChanged(rm_object_handle_t caller, rmi_object_t *cls,
                               const pv_resource_handle_t *handle,
                               const rm_match_set_change *changes, uint32_t count,
                               rmi_error_ctx_t *ctx) {
    if (int rc = check(cls, true, caller, ctx); rc != 0) return rc;
    if (!cls->bound_session) return 0;
    if (count && !changes) return RMI_ERROR(ctx, RMI_ERR_ARGUMENT, RM_EINVALID_PARAM);
    rmi_pkt_t pkt;
    if (int rc = rmi_init_notification_pkt(&pkt, cls, RMI_NOTIFY_MATCH_SETS_CHANGED, count, ctx);
        rc != 0)
        return rc;
    // The handle is optional: without one the field stays as the initialisation left it.
    if (handle)
        std::memcpy(pkt.fixed + offsetof(rmi_notify_match_sets_t, handle), handle,
                    sizeof(rmi_rsrc_handle_t));
    // check() has proved the RCCP tag, so this head is the start of a class object.
    auto *c = reinterpret_cast<rmi_rccp_t *>(cls);
    uint32_t n = 0;
    uint8_t *entries = pkt.fixed + sizeof(rmi_notify_match_sets_t);
    // The table may change on other threads, so the mutex is held from the bounds test to the last
    // copied entry and released before sending.
    pthread_mutex_lock(&c->mutex);
    for (uint32_t i = 0; i < count; ++i) {
        // The low half of an id is its slot in the table: 0x0000000500000002 gives slot 2.
        auto slot = static_cast<uint32_t>(changes[i].rm_match_set_id & 0xFFFFFFFFu);
        if (slot >= c->match_set_count) continue;
        const rmi_match_set_t &m = c->match_sets[slot];
        if (m.state != 3 || m.session != cls->bound_session) continue;
        // On the wire the id is two 32-bit words, low word first: 0x0000000500000002 becomes {2,
        // 5}.
        rmi_match_set_change_t e{};
        e.match_set_id[0] = static_cast<uint32_t>(m.id);
        e.match_set_id[1] = static_cast<uint32_t>(m.id >> 32);
        e.change_type = changes[i].rm_change_type;
        // n moves only for accepted changes, so the entries lie without gaps and never exceed the
        // count the packet was sized for.
        std::memcpy(entries + sizeof e * n++, &e, sizeof e);
    }
    pthread_mutex_unlock(&c->mutex);
    if (n == 0) {
        rmi_free_pkt_buffers(&pkt);
        return 0;
    }
    // The final number is known only after the filtering, so the count is written last.
    store32(pkt.fixed + offsetof(rmi_notify_match_sets_t, count), n);
    return transmit(&pkt, cls, ctx);
}

// Uses a connection of its own, opened, written once and closed, and not a session. The image and
// the RMCP object must both exist, since the id, name and version come from them.
int rmi_send_rmgr_id_notification(const char *format, rmi_error_ctx_t *ctx) {
    const rmi_cdb_image_t *img = rmi_API.image;
    if (!img || !rmi_API.rmcp) return RMI_INTERNAL(ctx);
    struct {
        rmi_msg_hdr_t h;
        rmi_msg_pkt_entry_t e;
        rmi_notify_rmgr_id_t n;
    } m{};
    // The structure is sent as it lies in memory, so its size must hold exactly, without padding.
    static_assert(sizeof m == 48);
    m.h = {sizeof m, RMI_MSG_VERSION, RMI_MSG_LITTLE_ENDIAN, RMI_MSG_PROTO_RM, 0, 1};
    m.e.offset = RMI_MSG_HDR_SIZE(1);
    m.n.hdr.word0 = RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, sizeof m.n);
    m.n.hdr.code = RMI_NOTIFY_RMGR_ID;
    m.n.rm_id = img->rm_id;
    m.n.slot = rmi_API.lock.slot;
    m.n.version = static_cast<uint16_t>(rmi_API.rmcp->version);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Both names are always passed: a format with a single "%s" uses the cluster id and ignores
    // the other argument.
    int n = std::snprintf(addr.sun_path, sizeof addr.sun_path, format,
                          rmi_API.cluster.cu_cluster_ID, img->rm_name);
    // A path that does not fit is refused, since a shortened one could name a different socket.
    if (n < 0 || static_cast<size_t>(n) >= sizeof addr.sun_path) return RMI_INTERNAL(ctx);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return RMI_SYSCALL(ctx, "socket", errno);
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Saved first, because close() may change errno.
        int e = errno;
        close(fd);
        if (e == ENOENT || e == EADDRNOTAVAIL || e == ECONNREFUSED) return 0;
        return RMI_SYSCALL(ctx, "connect", e);
    }
    int flags = fcntl(fd, F_GETFL);
    // Set after the connect, so the connect itself may wait while the writes below do not.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        int e = errno;
        close(fd);
        return RMI_SYSCALL(ctx, "ioctl", e);
    }
    const auto *p = reinterpret_cast<const uint8_t *>(&m);
    size_t left = sizeof m;
    int result = 0;
    // A daemon that reads slowly gets a bounded number of retries.
    for (int tries = 0; left > 0 && tries < 1000;) {
        // MSG_NOSIGNAL makes a closed peer show up as EPIPE; without it SIGPIPE could end the
        // manager's process.
        ssize_t w = send(fd, p, left, MSG_NOSIGNAL);
        if (w < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                // Only a full socket buffer uses up a try. 1000 tries of 1 ms bound the waiting to
                // about a second in total; interrupted calls are not counted.
                ++tries;
                usleep(1000);
                continue;
            }
            // A daemon that closed the connection is treated like one that is not there, without
            // an error.
            if (errno != EPIPE) result = RMI_SYSCALL(ctx, "write", errno);
            break;
        }
        // A stream socket may take part of the message: after 20 of the 48 bytes, the next round
        // sends the remaining 28.
        p += w;
        left -= static_cast<size_t>(w);
    }
    close(fd);
    return result;
}

// The results are dropped on purpose: a failure on the first socket must not keep the second from
// being tried.
void rmi_announce_manager(rmi_error_ctx_t *ctx) {
    // The same order as the invitations at start.
    (void)rmi_send_rmgr_id_notification("/var/pv/%s/soc/mc/dcm.%s", ctx);
    (void)rmi_send_rmgr_id_notification("/var/pv/%s/soc/mc/rmsrv", ctx);
}

// ---- services ----

namespace {
// The common end of the services. A failure passes through with the error already reported; a
// success resets the error state, so that no older error looks like this call's.
int done(int rc) {
    if (rc != 0) return rc;
    (void)cu_set_no_error_1();
    rmi_trace_success(__FILE__, __LINE__);
    return 0;
}
rmi_error_ctx_t caller_ctx() { return {RMI_REPORT_THREAD, 1, 0, nullptr}; }

// The trace of a service: entry (id only, or with the library token at
// levels 4 and 8), exit (id only, or with the result).
struct ServiceTrace {
    // Each service owns four consecutive trace ids: entry, entry with token, exit, exit with
    // result. For 212 these are 212 to 215, which is why the next service starts at 216. Levels 2
    // and 3 record nothing here.
    ServiceTrace(uint32_t id, const void *token) : id(id) {
        unsigned level = rmi_trace_level(RMI_TR_API);
        if (level == 1)
            (void)tr_record_id_1(RMI_TRACE_COMPONENT, id);
        else if (level >= 4)
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, id + 1, 1, &token, int(sizeof token));
    }
    // Hands the result through unchanged, so a service can trace and return in one expression.
    int exit(int rc) {
        unsigned level = rmi_trace_level(RMI_TR_API);
        if (level == 1)
            (void)tr_record_id_1(RMI_TRACE_COMPONENT, id + 2);
        else if (level >= 4)
            (void)tr_record_data_1(RMI_TRACE_COMPONENT, id + 3, 1, &rc, int(sizeof rc));
        return rc;
    }
    uint32_t id;
};
}  // namespace

// The token comes from the manager unchecked and is cast as it is; check() then tests its tag and
// handle.
extern "C" pv_int32_t rmi_svc_NotifyMatchSetsChanged(rm_lib_token_t t, rm_object_handle_t h,
                                                     pv_resource_handle_t *r,
                                                     rm_match_set_change *c, pv_uint32_t n) {
    ServiceTrace trace(212, t);
    rmi_error_ctx_t ctx = caller_ctx();
    return trace.exit(
        done(rmi_NotifyMatchSetsChanged(h, static_cast<rmi_object_t *>(t), r, c, n, &ctx)));
}

extern "C" pv_int32_t rmi_svc_NotifyResourcesUndefined(rm_lib_token_t t, rm_object_handle_t h,
                                                       pv_resource_handle_t *r, pv_uint32_t n) {
    ServiceTrace trace(216, t);
    rmi_error_ctx_t ctx = caller_ctx();
    return trace.exit(
        done(rmi_NotifyResourcesUndefined(h, static_cast<rmi_object_t *>(t), r, n, &ctx)));
}

extern "C" pv_int32_t rmi_svc_NotifyPersistentAttrsModified(rm_lib_token_t t, rm_object_handle_t h,
                                                            rm_attribute_value *v, pv_uint32_t n) {
    ServiceTrace trace(220, t);
    rmi_error_ctx_t ctx = caller_ctx();
    return trace.exit(
        done(rmi_NotifyPersistentAttrsModified(h, static_cast<rmi_object_t *>(t), v, n, &ctx)));
}

extern "C" pv_int32_t rmi_svc_NotifyDynamicAttrsModified(rm_lib_token_t t, rm_object_handle_t h,
                                                         rm_attribute_value *v, pv_uint32_t n) {
    ServiceTrace trace(224, t);
    rmi_error_ctx_t ctx = caller_ctx();
    return trace.exit(
        done(rmi_NotifyDynamicAttrsModified(h, static_cast<rmi_object_t *>(t), v, n, &ctx)));
}

// Nothing is sent: the trace says so, and the caller gets a success.
extern "C" pv_int32_t rmi_svc_NotifyNewCoordinator(rm_lib_token_t t, rm_object_handle_t) {
    ServiceTrace trace(228, t);
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_NOT_SENT);
    return trace.exit(done(0));
}

// Answers like the service above. Apart from the token, which is traced, no argument is read, and
// nothing is written through the pointers.
extern "C" pv_int32_t rmi_svc_SendMessage(rm_lib_token_t t, rm_object_handle_t, pv_uint32_t,
                                          pv_uint32_t *, pv_uint32_t, void *, pv_uint32_t) {
    ServiceTrace trace(253, t);
    (void)tr_record_id_1(RMI_TRACE_COMPONENT, RMI_TR_NOT_SENT);
    return trace.exit(done(0));
}
