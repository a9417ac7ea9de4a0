// The group services client's notification decoding: the input is the byte
// stream a daemon would send after registration, read by zo_gs_dispatch
// into one provider membership and one subscription.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gs_internal.h"

namespace {

uint32_t g_sink;  // read back below, so the reads are not dropped

// The touch overloads read everything a notification points to, so that a bad pointer or count
// shows up as a bad read. This one and the next accept null.
void touch(const zo_gs_membership_t *m) {
    if (m)
        for (uint32_t i = 0; i < m->gs_count; ++i) g_sink += m->gs_providers[i].gs_provider_id;
}
// The length is signed, so a negative one reads nothing.
void touch(const zo_gs_state_value_t *s) {
    if (s)
        for (int32_t i = 0; i < s->gs_length; ++i) g_sink += static_cast<uint8_t>(s->gs_state[i]);
}
// The proposal itself must not be null, but each part it refers to may be.
void touch(const zo_gs_proposal_t *p) {
    touch(p->gs_current_providers);
    touch(p->gs_changing_providers);
    touch(p->gs_current_state_value);
    touch(p->gs_proposed_state_value);
    touch(p->gs_source_state_value);
    if (p->gs_leave_info)
        for (uint32_t i = 0; i < p->gs_leave_info->gs_count; ++i)
            g_sink += p->gs_leave_info->gs_leave_codes[i].gs_voluntary_or_failure;
    // strlen runs to the terminator, so this also reads the whole flag.
    if (p->gs_expel_info)
        g_sink += static_cast<uint32_t>(std::strlen(p->gs_expel_info->gs_expel_flag));
    if (p->gs_provider_message)
        for (int32_t i = 0; i < p->gs_provider_message->gs_length; ++i)
            g_sink += static_cast<uint8_t>(p->gs_provider_message->gs_message[i]);
    if (p->gs_new_group_attributes)
        g_sink += static_cast<uint32_t>(std::strlen(p->gs_new_group_attributes->gs_group_name));
}

void nphase(const zo_gs_n_phase_notification_t *n) { touch(n->gs_proposal); }
void approved(const zo_gs_approved_notification_t *n) { touch(n->gs_proposal); }
void announce(const zo_gs_announcement_notification_t *n) { touch(n->gs_announcement); }
// Follows the chain of special data blocks to its null end, reading entries times length bytes
// from each: 3 entries of 4 bytes make 12 reads.
void subscription(const zo_gs_subscription_notification_t *n) {
    touch(n->gs_state_value);
    touch(n->gs_full_membership);
    touch(n->gs_changing_membership);
    if (n->gs_subscription_special_data)
        for (auto *b = n->gs_subscription_special_data->gs_special_data; b;
             b = b->gs_next_special_block)
            for (uint32_t i = 0; i < b->gs_special_num_entries * b->gs_special_length; ++i)
                g_sink += static_cast<uint8_t *>(b->gs_special)[i];
}
// The request is read as a join request only when the protocol type says it is one.
void delayed(const zo_gs_delayed_error_notification_t *n) {
    if (n->gs_protocol_type == ZO_GS_JOIN)
        g_sink += static_cast<uint32_t>(
            std::strlen(n->gs_failing_request->gs_join_request.gs_group_attributes->gs_group_name));
}
zo_gs_callback_rc_t ping(const zo_gs_responsiveness_notification_t *) { return ZO_GS_CALLBACK_OK; }

}  // namespace

// libFuzzer calls this once, before the first input, so this setup is not repeated for each run.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    zogs::locks_once();
    zo_gs_set_debug_level(-1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The whole input is written before anything reads it, on a blocking socket in the same
    // thread. It has to fit in the socket's buffer or the write would never return, hence this
    // limit and the larger send buffer requested below.
    if (size > 60000) return 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    zo_gs_responsiveness_t r{};
    r.gs_responsiveness_type = ZO_GS_PING_RESPONSIVENESS;
    // The client gets sv[0] as its connection, while sv[1] plays the daemon.
    zogs::zo_gs_store_init_data(ping, delayed, nullptr, sv[0], &r, 8);
    zogs::zo_gs_initialize();
    int p = zogs::alloc_grp_info("g", 0);
    int s = zogs::alloc_grp_info("h", 1);
    // Callbacks are set before any dispatch, so that decoded notifications reach the readers
    // above. Rejections share the approval callback.
    if (zogs::grp_info *g = zogs::get_grp_info(p)) {
        g->n_phase_cb = nphase;
        g->approved_cb = approved;
        g->rejected_cb = approved;
        g->announcement_cb = announce;
    }
    if (zogs::grp_info *g = zogs::get_grp_info(s)) g->subscription_cb = subscription;
    // The daemon's whole output, then its end.
    std::size_t done = 0;
    // A write may take only part of the data, so it continues from where the last one stopped.
    while (done < size) {
        ssize_t n = write(sv[1], data + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Ends the stream after the last byte, so the reader meets end of file instead of waiting for
    // more.
    shutdown(sv[1], SHUT_WR);
    zogs::g_partial_frame_ms = 0;
    // Stops once the client is no longer initialized, and after 1000 calls in any case, so a run
    // always ends.
    for (int i = 0; i < 1000 && zogs::zo_gs_initialized(); ++i) zo_gs_dispatch(ZO_GS_NON_BLOCKING);
    // The registration is global to the process; clearing what is left keeps it from carrying over
    // into the next input.
    if (zogs::zo_gs_initialized()) zogs::clear_registration();
    __asm__ volatile("" : : "r"(g_sink));
    close(sv[0]);
    close(sv[1]);
    return 0;
}
