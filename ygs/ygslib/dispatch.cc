// zo_gs_dispatch: reads the daemon's notifications, updates the group
// records and calls the callbacks; the death notices when the daemon goes.
//
// The dispatch lock admits one reader from a header read until its handler
// has drawn the group's sequence number; callbacks of one group then run in
// arrival order whichever thread read them.
#include <errno.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#include "gs_internal.h"

// Reads notification frames from the daemon's socket, updates the group records and runs the
// user's callbacks. zo_gs_dispatch takes the dispatch lock, reads a frame through read_call and
// lets handle() pick the handler by type; the handler gives the lock up and returns an Outcome
// that tells the loop to go on, end, or treat the connection as broken. Handlers for proposals,
// announcements and subscriptions draw a sequence number before giving the lock up, wait for their
// turn, run the callback without the record's lock and pass the turn on. When the connection ends,
// kill_grp_info sends the remaining groups a last notice.
extern "C" int zogs_call_with_cleanup(int (*fn)(void *), void *arg, void (*cleanup)(void *),
                                      void *carg);

namespace zogs {
namespace {

const char *kMe = "zo_gs_dispatch()";

// Both are guarded by dead_lock. The thread that sets g_dead_taken delivers the death notices;
// clear_dead_thread makes the claim free again.
bool g_dead_taken = false;
pthread_t g_dead_thread;

// What a handler tells the loop.
struct Outcome {
    // Next lets the loop take the dispatch lock again and read on. End leaves zo_gs_dispatch with
    // rc and err, and the connection stays. Broken also shuts the socket down and delivers the
    // death notices. In all three cases the handler has already given up the dispatch lock.
    enum Kind { Next, End, Broken } kind = Next;
    int rc = 0;
    int err = 0;
};
Outcome next() { return {}; }
Outcome end(int rc, int err) { return {Outcome::End, rc, err}; }
Outcome broken(int err) { return {Outcome::Broken, ZO_GS_NOT_OK, err}; }

// Whether this thread holds the dispatch lock, so that a dispatcher that is
// cancelled (glibc unwinds it) gives the lock back on its way out.
thread_local bool t_dispatch_held = false;

// The flag follows the lock and is cleared before the unlock, so it is never true while the lock
// belongs to another thread; read_cancelled relies on that.
void take_dispatch() {
    ll_lock(&g_locks.dispatch_lock);
    t_dispatch_held = true;
}

void release_dispatch() {
    t_dispatch_held = false;
    ll_unlock(&g_locks.dispatch_lock);
}

// Callers run this after the callback has returned, because the callback is still given the token.
void recycle(int token) {
    agent_free_grp_info(token);
    mark_past_deletable_grp_infos(token);
}

Outcome unknown_token(int token) {
    printerr(14, kMe, token);
    return end(ZO_GS_BAD_MEMBER_TOKEN, -1);
}

// A body shorter than its notification's head.
Outcome short_body() {
    // For handlers that still hold the dispatch lock. Those that have given it up return
    // broken(EPROTO) themselves, since a second release would unlock a lock they do not own.
    release_dispatch();
    return broken(EPROTO);
}

// Draws the group's turn while the dispatch lock is still held, then gives
// the lock up; a token without a record ends the call (its turn passes).
// Reads a notification's fields under the record's lock (held); a field
// past the body breaks the connection, no memory ends the call. Either way
// the record's lock and the group's turn are given up.
template <typename Read>
bool read_fields(int token, Outcome *out, Read read) {
    try {
        read();
        return true;
    } catch (const std::length_error &) {
        *out = broken(EPROTO);
    } catch (const std::bad_alloc &) {
        *out = end(ZO_GS_NO_MEMORY, ENOMEM);
    }
    // Reached after a throw; on success the record's lock stays held for the caller. Without
    // passing the turn, later notifications of the group would wait for good.
    unlock_grp(token);
    set_next_group_sequence_number(token);
    return false;
}

// The number must be drawn before the lock goes. Otherwise a second thread could read the group's
// next frame and draw first: if this frame gets 7 and the next one 8, the thread with 8 waits
// until 7 has been passed on.
bool draw_turn(int token, uint32_t *seq, Outcome *out) {
    *seq = get_next_group_sequence_number(token);
    release_dispatch();
    if (get_grp_info(token)) return true;
    set_next_group_sequence_number(token);
    *out = unknown_token(token);
    return false;
}

// A ping belongs to no group, so no turn is drawn and its callback may run beside those of groups.
Outcome on_ping(const uint8_t *body, std::size_t len) {
    if (len < sizeof(ygs_ping_body)) return short_body();
    auto ping = get<ygs_ping_body>(body);
    zo_gs_responsiveness_notification_t n{};
    n.gs_notification_type = ZO_GS_RESPONSIVENESS_NOTIFICATION;
    zo_gs_responsiveness_t &r = n.gs_responsiveness_information;
    r.gs_responsiveness_type = static_cast<zo_gs_responsiveness_type_t>(ping.resp.type);
    r.gs_responsiveness_interval = ping.resp.interval;
    r.gs_responsiveness_response_time_limit = ping.resp.response_time_limit;
    r.gs_counter_length = ping.resp.counter_length;
    mx_lock(&g_locks.supp_lock);
    // The counter lives in this process, so its address comes from the registration and not from
    // the frame. Callback and address are copied under the lock, which is then not held during the
    // callback.
    r.gs_counter_location = g_supp.responsiveness.gs_counter_location;
    zo_gs_responsiveness_cb_t *cb = g_supp.responsiveness_cb;
    mx_unlock(&g_locks.supp_lock);
    release_dispatch();
    // A process without a callback is alive enough to dispatch.
    zo_gs_callback_rc_t answer = cb ? cb(&n) : ZO_GS_CALLBACK_OK;
    ygs_responsiveness_body out{static_cast<uint32_t>(answer), ping.token};
    long w = write_sock(YGS_RESPONSIVENESS_MSG, &out, sizeof out);
    // An interrupted write, or one that would block, drops this answer and dispatching goes on;
    // another failure or a partly written answer ends the call.
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
        GSDBG(0, "the answer to a ping was not written (errno=%d)\n", errno);
        return next();
    }
    if (w != static_cast<long>(sizeof out)) return end(ZO_GS_NOT_OK, errno);
    return next();
}

// Takes exactly 33 bytes: 32 from the frame and a closing zero. A shorter name ends at its own
// zero.
void copy_name(char (&to)[33], const char *from) {
    std::memcpy(to, from, 32);
    to[32] = 0;
}

// Rebuilds the failed request from the frame so that the callback sees what was asked for. No
// sequence number is drawn, so this callback is not ordered among the others of its group.
Outcome on_delayed_error(const uint8_t *body, std::size_t len) {
    if (len < sizeof(ygs_delayed_error_head)) return short_body();
    auto h = get<ygs_delayed_error_head>(body);
    if (!get_grp_info(h.request_token)) {
        release_dispatch();
        return unknown_token(h.request_token);
    }
    // Done before the dispatch lock goes, so that a thread reading the group's next frame finds
    // the flag already changed.
    set_flags(h.request_token, 0, grp_RequestSubmitted);
    release_dispatch();
    const uint8_t *req = body + sizeof h;
    std::size_t rlen = len - sizeof h;
    zo_gs_delayed_error_notification_t n{};
    n.gs_notification_type = ZO_GS_DELAYED_ERROR_NOTIFICATION;
    n.gs_request_token = h.request_token;
    n.gs_protocol_type = static_cast<zo_gs_request_t>(h.protocol_type);
    n.gs_delayed_return_code = static_cast<zo_gs_rc_t>(h.delayed_error_rc);
    zo_gs_proposal_info_t info{};
    zo_gs_group_attributes_t attrs{};
    // These buffers, the two vectors and fresh hold what info points to. They are declared outside
    // the switch because they must last until the callback returns.
    char name[33], source[33];
    std::vector<zo_gs_provider_t> expelled;
    std::vector<char> flag;
    zo_gs_group_attributes_t *fresh = nullptr;
    bool deliver = true, recycle_after = false;
    switch (h.protocol_type) {
        case YGS_P_JOIN: {
            if (rlen < sizeof(ygs_join_body)) return broken(EPROTO);
            auto j = get<ygs_join_body>(req);
            attrs.gs_version = j.gattr.ygs_version;
            attrs.gs_sizeof_group_attributes = j.gattr.length;
            attrs.gs_client_version = j.gattr.supp_version;
            attrs.gs_batch_control = static_cast<zo_gs_batch_ctrl_t>(j.gattr.batch_control);
            attrs.gs_num_phases = static_cast<zo_gs_num_phases_t>(j.gattr.num_phases);
            attrs.gs_source_reflection_num_phases =
                static_cast<zo_gs_num_phases_t>(j.gattr.source_reflection_num_phases);
            attrs.gs_group_default_vote = static_cast<zo_gs_vote_value_t>(j.gattr.default_vote);
            attrs.gs_merge_control = static_cast<zo_gs_merge_ctrl_t>(j.gattr.merge_ctrl);
            attrs.gs_time_limit = j.gattr.time_limit;
            attrs.gs_source_reflection_time_limit = j.gattr.source_reflection_time_limit;
            // Names of a full 32 bytes carry no zero in the frame.
            copy_name(name, j.gattr.group_name);
            copy_name(source, j.gattr.source_group_name);
            attrs.gs_group_name = name;
            attrs.gs_source_group_name = source;
            info.gs_join_request.gs_group_attributes = &attrs;
            info.gs_join_request.gs_provider_instance = j.provider_instance;
            // The token was made for this join, which failed, so its record goes after the
            // callback. A failed subscription does the same; the other requests leave the member's
            // record in place.
            recycle_after = true;
            break;
        }
        case YGS_P_LEAVE: {
            if (rlen < sizeof(ygs_leave_body)) return broken(EPROTO);
            auto l = get<ygs_leave_body>(req);
            info.gs_leave_request.gs_num_phases =
                static_cast<zo_gs_num_phases_t>(l.fixed.num_phases);
            info.gs_leave_request.gs_time_limit = l.fixed.time_limit;
            info.gs_leave_request.gs_leave_code = l.leave_code;
            break;
        }
        case YGS_P_EXPEL: {
            // Layout of an expel request: fixed part, phase at 24, count at 28, provider
            // identifiers from 32, then the flag's length and its bytes.
            if (rlen < sizeof(ygs_fixed_part) + 8) return broken(EPROTO);
            auto f = get<ygs_fixed_part>(req);
            uint32_t phase = get<uint32_t>(req + 24);
            int32_t count = get<int32_t>(req + 28);
            // The division bounds count before it is multiplied, and the second test adds the 4
            // bytes of the flag's length. With rlen 48, a count of 3 needs 32 + 12 + 4 = 48 and
            // passes; 4 passes the division, (48 - 32) / 4 = 4, but needs 52 and is refused.
            if (count < 0 || static_cast<std::size_t>(count) > (rlen - 32) / 4 ||
                rlen < 32 + 4 * static_cast<std::size_t>(count) + 4)
                return broken(EPROTO);
            std::size_t at = 32 + 4 * static_cast<std::size_t>(count);
            int32_t flen = get<int32_t>(req + at);
            at += 4;
            // A length of zero or less means no flag, and gs_deactivate_flag stays null.
            if (flen > 0 && static_cast<std::size_t>(flen) > rlen - at) return broken(EPROTO);
            expelled.resize(static_cast<std::size_t>(count));
            if (count) std::memcpy(expelled.data(), req + 32, 4 * static_cast<std::size_t>(count));
            zo_gs_expel_request_t &e = info.gs_expel_request;
            e.gs_num_phases = static_cast<zo_gs_num_phases_t>(f.num_phases);
            e.gs_time_limit = f.time_limit;
            e.gs_expel_list.gs_count = static_cast<uint32_t>(count);
            e.gs_expel_list.gs_providers = expelled.data();
            e.gs_deactivate_phase = static_cast<int32_t>(phase);
            if (flen >= 1) {
                // The flag is counted in the frame, so the copy gets a closing zero to make it a C
                // string.
                flag.assign(req + at, req + at + flen);
                flag.push_back(0);
                e.gs_deactivate_flag = flag.data();
            }
            break;
        }
        case YGS_P_STATE_VALUE_CHANGE:
        case YGS_P_PROVIDER_MESSAGE: {
            if (rlen < sizeof(ygs_fixed_part) + 4) return broken(EPROTO);
            auto f = get<ygs_fixed_part>(req);
            int32_t vlen = get<int32_t>(req + 24);
            if (vlen < 0 || static_cast<std::size_t>(vlen) > rlen - 28) return broken(EPROTO);
            // The value is not copied: it points into the frame buffer, which the next read
            // reuses. A callback that wants to keep it must copy it, by its length, as no zero is
            // added.
            char *value = reinterpret_cast<char *>(const_cast<uint8_t *>(req + 28));
            if (h.protocol_type == YGS_P_STATE_VALUE_CHANGE) {
                zo_gs_state_change_request_t &s = info.gs_state_change_request;
                s.gs_num_phases = static_cast<zo_gs_num_phases_t>(f.num_phases);
                s.gs_time_limit = f.time_limit;
                s.gs_new_state = {vlen, value};
            } else {
                zo_gs_message_request_t &m = info.gs_message_request;
                m.gs_num_phases = static_cast<zo_gs_num_phases_t>(f.num_phases);
                m.gs_time_limit = f.time_limit;
                m.gs_message = {vlen, value};
            }
            break;
        }
        case YGS_P_SUBSCRIPTION: {
            if (rlen < sizeof(ygs_subscribe_body)) return broken(EPROTO);
            auto s = get<ygs_subscribe_body>(req);
            copy_name(name, s.group_name);
            info.gs_subscribe_request.gs_subscription_control =
                static_cast<zo_gs_subscription_ctrl_t>(s.subscription_ctrl);
            info.gs_subscribe_request.gs_subscription_group = name;
            recycle_after = true;
            break;
        }
        case YGS_P_GROUP_ATTRIBUTE_CHANGE: {
            if (rlen < sizeof(ygs_attr_change_body)) return broken(EPROTO);
            auto a = get<ygs_attr_change_body>(req);
            // fresh is released after the callback, on the one path that follows the switch. For
            // the other request types it is still null there.
            fresh = allocate_group_attributes();
            if (!fresh) return end(ZO_GS_NO_MEMORY, ENOMEM);
            copy_the_group_attributes(fresh, &a.gattr);
            info.gs_attribute_change_request.gs_num_phases =
                static_cast<zo_gs_num_phases_t>(a.num_phases);
            info.gs_attribute_change_request.gs_time_limit = a.time_limit;
            info.gs_attribute_change_request.gs_group_attributes = fresh;
            break;
        }
        default:
            // A protocol type not known here is dropped without a callback, and dispatching goes
            // on.
            deliver = false;
            break;
    }
    n.gs_failing_request = &info;
    mx_lock(&g_locks.supp_lock);
    zo_gs_delayed_error_cb_t *cb = g_supp.delayed_error_cb;
    mx_unlock(&g_locks.supp_lock);
    if (deliver && cb) cb(&n);
    free_group_attributes(fresh);
    if (recycle_after) recycle(h.request_token);
    return next();
}

// Says whether this provider is one of those the proposal adds or removes. A proposal without a
// list of changing providers concerns nobody.
bool among_changing(const zo_gs_proposal_t &p, const zo_gs_provider_t me) {
    if (!p.gs_changing_providers) return false;
    for (uint32_t i = 0; i < p.gs_changing_providers->gs_count; ++i)
        if (p.gs_changing_providers->gs_providers[i].gs_provider_id == me.gs_provider_id)
            return true;
    return false;
}

const char *kind_name(uint16_t type) {
    return type == YGS_N_N_PHASE ? "N_PHASE" : type == YGS_N_APPROVED ? "APPROVED" : "REJECTED";
}

// Handles a voting phase, an approval and a rejection. The record is changed under its lock, but
// the callback runs with just the group's turn held: the record stays open to other threads while
// the group's next callback waits.
Outcome on_proposal(uint16_t type, const uint8_t *body, std::size_t len) {
    if (len < sizeof(ygs_proposal_head)) return short_body();
    auto h = get<ygs_proposal_head>(body);
    int token = h.provider_token;
    uint32_t seq;
    Outcome o;
    if (!draw_turn(token, &seq, &o)) return o;
    grp_info *g = get_grp_info(token);
    // After a goodbye the user hears no more of the group, yet the drawn number is still passed on
    // so that the numbers behind it can move.
    if (flags_of(token) & grp_SaidGoodbye) {
        GSDBG(8, "Said goodbye, received protocol %s notification.\n", kind_name(type));
        set_next_group_sequence_number(token);
        return next();
    }
    my_turn_sequence_number(token, seq);
    lock_grp(token);
    // A voting phase opens the vote and asks for one; an approval or a rejection closes it. Either
    // way the request is no longer just submitted.
    if (type == YGS_N_N_PHASE) {
        g->grp_flags =
            (g->grp_flags & ~grp_RequestSubmitted) | grp_InVotingProtocol | grp_VoteRequired;
    } else {
        g->grp_flags &= ~(grp_RequestSubmitted | grp_InVotingProtocol | grp_VoteRequired);
    }
    zo_gs_proposal_t p{};
    if (!read_fields(token, &o, [&] {
            extract_fields(g, body, len, &p);
            add_cached(g, h.use_cached_fields, &p);
        }))
        return o;
    // A voting phase leaves the current protocol token alone; it moves on when the protocol is
    // decided.
    if (type != YGS_N_N_PHASE) g->current_protocol_token = g->transient_protocol_token;
    set_goodbye_status(g);
    uint32_t proto = h.protocol_type;
    bool mine = p.gs_proposed_by.gs_provider_id == g->provider.gs_provider_id;
    // While its own join is pending, the record does not have its provider identity yet. The
    // proposer of the join is taken over as that identity, which also makes the proposal its own.
    // Approval alone ends the pending state.
    if (proto == YGS_P_JOIN && (g->grp_flags & grp_InsertPending)) {
        g->provider = p.gs_proposed_by;
        mine = true;
        if (type == YGS_N_APPROVED)
            g->grp_flags = (g->grp_flags & ~grp_InsertPending) | grp_Inserted;
    }
    // In its own leave a provider counts as outside from the first voting phase and has no vote. A
    // leave approved without such a phase gets there through the second branch; a rejected one
    // changes neither flag.
    if (proto == YGS_P_LEAVE && mine) {
        if (type == YGS_N_N_PHASE)
            g->grp_flags = (g->grp_flags & ~(grp_Inserted | grp_VoteRequired)) | grp_NotInGroup;
        else if (type == YGS_N_APPROVED)
            g->grp_flags = (g->grp_flags & ~grp_Inserted) | grp_NotInGroup;
    }
    bool delete_pending = false;
    // Outcomes that leave a provider outside the group. A rejected cast-out counts if the
    // rejection was explicit or the group does not batch leaves; so with ZO_GS_BATCH_LEAVES set
    // and no YGS_S_EXPLICIT_REJECT the record stays. It must also be this provider that is among
    // the changing ones.
    if ((type == YGS_N_APPROVED && (proto == YGS_P_EXPEL || proto == YGS_P_CAST_OUT)) ||
        (type == YGS_N_REJECTED && proto == YGS_P_JOIN) ||
        (type == YGS_N_REJECTED && proto == YGS_P_CAST_OUT &&
         ((h.summary_code & YGS_S_EXPLICIT_REJECT) ||
          !(g->grp_batch_control & ZO_GS_BATCH_LEAVES)))) {
        if (among_changing(p, g->provider)) {
            g->grp_flags |= grp_DeletePending;
            delete_pending = true;
        }
    }
    zo_gs_n_phase_notification_t np{};
    zo_gs_approved_notification_t an{};
    // Copied while the lock is held, since the record may change once it is released.
    zo_gs_n_phase_cb_t *ncb = g->n_phase_cb;
    zo_gs_approved_cb_t *acb = g->approved_cb;
    zo_gs_rejected_cb_t *rcb = g->rejected_cb;
    unlock_grp(token);
    if (type == YGS_N_N_PHASE) {
        // The notification points to the local proposal, so the callback must not keep that
        // pointer after it returns.
        np = {ZO_GS_N_PHASE_NOTIFICATION,
              token,
              static_cast<zo_gs_request_t>(proto),
              static_cast<zo_gs_summary_code_t>(h.summary_code),
              h.time_limit,
              &p};
        if (ncb)
            ncb(&np);
        else
            printerr(33, kMe);
    } else {
        an = {type == YGS_N_APPROVED ? ZO_GS_APPROVED_NOTIFICATION : ZO_GS_REJECTED_NOTIFICATION,
              token, static_cast<zo_gs_request_t>(proto),
              static_cast<zo_gs_summary_code_t>(h.summary_code), &p};
        // Approval and rejection share one notification structure; the type field and the chosen
        // callback tell them apart.
        zo_gs_approved_cb_t *cb = type == YGS_N_APPROVED ? acb : rcb;
        if (cb)
            cb(&an);
        else
            printerr(type == YGS_N_APPROVED ? 34 : 35, kMe);
    }
    // Passed on after the callback has returned; this is what keeps the callbacks of one group
    // from overlapping.
    set_next_group_sequence_number(token);
    if (type != YGS_N_N_PHASE && proto == YGS_P_JOIN && mine) {
        GSDBG(8, type == YGS_N_APPROVED ? "token_recycle: try recycle provider's token\n"
                                        : "token_recycle: rejected provider's token\n");
        mark_past_deletable_grp_infos(token);
    }
    // Last step, because the callback and the turn both still needed the token.
    if (delete_pending) recycle(token);
    return next();
}

Outcome on_announcement(const uint8_t *body, std::size_t len) {
    if (len < sizeof(ygs_announcement_head)) return short_body();
    auto h = get<ygs_announcement_head>(body);
    // Dividing the room left avoids an overflow of 4 * count. With the 16-byte head and a body of
    // 24 bytes, (24 - 16) / 4 = 2 identifiers fit, and a count of 3 is refused. The dispatch lock
    // is still held here, hence short_body.
    if (h.count > (len - sizeof h) / 4) return short_body();
    int token = h.provider_token;
    uint32_t seq;
    Outcome o;
    if (!draw_turn(token, &seq, &o)) return o;
    grp_info *g = get_grp_info(token);
    if (flags_of(token) & grp_SaidGoodbye) {
        GSDBG(8, "Said goodbye, received protocol ANNOUNCMENT notification.\n");
        set_next_group_sequence_number(token);
        return next();
    }
    my_turn_sequence_number(token, seq);
    // An announcement changes nothing in the record; the lock is taken just to read the callback.
    lock_grp(token);
    zo_gs_announcement_cb_t *cb = g->announcement_cb;
    unlock_grp(token);
    // The frame buffer is malloc'd, so the identifiers at offset 16 are
    // aligned.
    zo_gs_membership_t m{
        h.count, reinterpret_cast<zo_gs_provider_t *>(const_cast<uint8_t *>(body + sizeof h))};
    zo_gs_announcement_notification_t n{ZO_GS_ANNOUNCEMENT_NOTIFICATION, token,
                                        static_cast<zo_gs_summary_code_t>(h.summary_code), &m};
    if (cb)
        cb(&n);
    else
        printerr(36, kMe);
    set_next_group_sequence_number(token);
    return next();
}

Outcome on_subscription(const uint8_t *body, std::size_t len) {
    if (len < sizeof(ygs_subscription_head)) return short_body();
    auto h = get<ygs_subscription_head>(body);
    int token = h.subscriber_token;
    uint32_t seq;
    Outcome o;
    if (!draw_turn(token, &seq, &o)) return o;
    grp_info *g = get_grp_info(token);
    // A notification that was under way when the subscription ended gets no callback. It ends the
    // dispatch call with ZO_GS_OK instead of letting it read on.
    if (flags_of(token) & grp_UnSubscribed) {
        set_next_group_sequence_number(token);
        return end(ZO_GS_OK, 0);
    }
    my_turn_sequence_number(token, seq);
    lock_grp(token);
    bool first = false;
    // The first notification is also the answer to the subscribe request: it turns the pending
    // record into a subscribed one.
    if (g->grp_flags & grp_InsertPending) {
        g->grp_flags =
            (g->grp_flags & ~(grp_InsertPending | grp_RequestSubmitted)) | grp_Subscribed;
        first = true;
    }
    zo_gs_subscription_notification_t n{};
    n.gs_notification_type = ZO_GS_SUBSCRIPTION_NOTIFICATION;
    n.gs_subscriber_token = token;
    n.gs_subscription_type = static_cast<zo_gs_subscription_type_t>(h.subscription_type);
    // On failure read_fields has already given up the record's lock and the turn, so nothing is
    // left to undo.
    if (!read_fields(token, &o, [&] { extract_sub_fields(g, body, len, &n); })) return o;
    bool delete_pending = false;
    // The type is a set of bits, so a dissolved group may be reported together with other changes.
    // No more is expected for the token, and its record goes after the callback.
    if (h.subscription_type & ZO_GS_SUBSCRIPTION_DISSOLVED) {
        g->grp_flags |= grp_DeletePending;
        delete_pending = true;
    }
    zo_gs_subscription_cb_t *cb = g->subscription_cb;
    unlock_grp(token);
    if (cb)
        cb(&n);
    else
        printerr(32, kMe);
    set_next_group_sequence_number(token);
    if (first) mark_past_deletable_grp_infos(token);
    if (delete_pending) recycle(token);
    return next();
}

// Entered with the dispatch lock held; each branch gives it up itself or through its handler,
// because the loop takes it again before the next read.
Outcome handle(const ygs_msg_hdr &hdr, const uint8_t *body) {
    std::size_t len = hdr.length;
    switch (hdr.type) {
        case YGS_N_RESPONSIVENESS:
            return on_ping(body, len);
        case YGS_N_QUERY:
        case YGS_N_MERGE:
            GSDBG(8, "notification %u of %zu bytes ignored\n", hdr.type, len);
            release_dispatch();
            return next();
        case YGS_N_DELAYED_ERROR:
            return on_delayed_error(body, len);
        case YGS_N_N_PHASE:
        case YGS_N_APPROVED:
        case YGS_N_REJECTED:
            return on_proposal(hdr.type, body, len);
        case YGS_N_ANNOUNCEMENT:
            return on_announcement(body, len);
        case YGS_N_SUBSCRIPTION:
            return on_subscription(body, len);
        // This type and the two after it concern no group, so the lock goes first and no turn is
        // drawn.
        case YGS_N_FFDC_ID: {
            release_dispatch();
            if (len < sizeof(ygs_ffdc_body)) return broken(EPROTO);
            auto f = get<ygs_ffdc_body>(body);
            // The length comes from the frame and is cut to the size of the field, so nothing
            // behind the field is read.
            set_ffdc_id(f.id, f.id_length < sizeof f.id ? f.id_length : sizeof f.id);
            GSDBG(8, "FFDC ID(%.43s) notification is arrived.\n", f.id);
            return next();
        }
        case YGS_N_NODE_NUMBER:
            release_dispatch();
            if (len < sizeof(ygs_node_number_body)) return broken(EPROTO);
            process_node_number_notification(get<ygs_node_number_body>(body).node_number);
            return next();
        case YGS_N_ADAPTER_INFO: {
            release_dispatch();
            int rc = process_adapter_info_notification(body, len);
            // Running out of memory ends the call but keeps the connection; another failure means
            // the body was malformed.
            if (rc == ZO_GS_NO_MEMORY) return end(ZO_GS_NO_MEMORY, ENOMEM);
            if (rc != 0) return broken(EPROTO);
            dump_adapter_table();
            return next();
        }
        // The whole body has been read by now, so an unknown type can be reported and skipped with
        // the stream still at a frame boundary.
        default:
            release_dispatch();
            printerr(13, kMe, static_cast<unsigned>(hdr.type), static_cast<int>(len));
            return next();
    }
}

// Tells one group that the daemon is gone. Records that have left, have been told already or have
// neither callback are passed over; setting grp_SignalDeath under the record's lock keeps a second
// pass from telling them again.
void deliver_death(int i) {
    grp_info *g = get_grp_info(i);
    if (!g) return;
    lock_grp(i);
    uint32_t f = g->grp_flags;
    if ((f & grp_NotInGroup) || (f & grp_SignalDeath) ||
        (!g->announcement_cb && !g->subscription_cb)) {
        unlock_grp(i);
        return;
    }
    g->grp_flags |= grp_SignalDeath;
    std::vector<zo_gs_provider_t> last;
    bool pending = (f & grp_InsertPending) != 0;
    // The members are copied because the record's lock is not held during the callback. A pending
    // record gives an empty list.
    if (!pending && g->current_providers.ptr)
        last.assign(g->current_providers.ptr,
                    g->current_providers.ptr + g->current_providers.rec.gs_count);
    zo_gs_announcement_cb_t *acb = g->announcement_cb;
    zo_gs_subscription_cb_t *scb = g->subscription_cb;
    // The number is drawn under the record's lock but waited for after the unlock: the thread
    // whose turn comes first may need that lock to finish.
    uint32_t seq = get_next_group_sequence_number(i);
    unlock_grp(i);
    my_turn_sequence_number(i, seq);
    zo_gs_membership_t m{static_cast<uint32_t>(last.size()), last.empty() ? nullptr : last.data()};
    if (acb) {
        zo_gs_announcement_notification_t n{ZO_GS_ANNOUNCEMENT_NOTIFICATION, i,
                                            ZO_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY, &m};
        acb(&n);
    } else {
        zo_gs_subscription_notification_t n{};
        n.gs_notification_type = ZO_GS_SUBSCRIPTION_NOTIFICATION;
        n.gs_subscriber_token = i;
        // A pending subscriber gets an empty full membership. An established one gets the last
        // known members as leaving: with three providers on record, all three are in the changing
        // membership.
        if (pending) {
            n.gs_subscription_type = static_cast<zo_gs_subscription_type_t>(
                ZO_GS_SUBSCRIPTION_GS_HAS_DIED | ZO_GS_SUBSCRIPTION_DISSOLVED |
                ZO_GS_SUBSCRIPTION_MEMBERSHIP);
            n.gs_full_membership = &m;
        } else {
            n.gs_subscription_type = static_cast<zo_gs_subscription_type_t>(
                ZO_GS_SUBSCRIPTION_GS_HAS_DIED | ZO_GS_SUBSCRIPTION_DISSOLVED |
                ZO_GS_SUBSCRIPTION_DELTA_LEAVE);
            n.gs_changing_membership = &m;
        }
        scb(&n);
    }
    set_next_group_sequence_number(i);
}

// The read of one frame, under the read lock. A dispatcher cancelled while
// it waits there (the daemon base's thread is stopped so) gives back the
// read and dispatch locks and its buffer.
struct ReadCall {
    // Everything the read needs, in one object that passes through the C helper as a void pointer.
    // buf and cap point to the dispatcher's own variables, so one buffer serves all frames of a
    // call.
    int fd;
    bool blocking;
    ygs_msg_hdr *h;
    uint8_t **buf;
    std::size_t *cap;
    ReadResult result;
};

extern "C" int read_call(void *p) {
    auto *c = static_cast<ReadCall *>(p);
    ll_lock(&g_locks.read_lock);
    // The outcome is stored in the object; the return value is just what the helper's signature
    // asks for.
    c->result = read_frame(c->fd, c->blocking, c->h, c->buf, c->cap);
    ll_unlock(&g_locks.read_lock);
    return 0;
}

// Runs on the cancelled thread, and not after a normal return, since the helper pops it without
// running it. It counts on the cancellation coming while read_call holds the read lock. The buffer
// is freed here because zo_gs_dispatch does not get to its own free.
extern "C" void read_cancelled(void *p) {
    auto *c = static_cast<ReadCall *>(p);
    ll_unlock(&g_locks.read_lock);
    if (t_dispatch_held) release_dispatch();
    std::free(*c->buf);
    *c->buf = nullptr;
}

}  // namespace

// Gives the claim back, so that a later loss of the daemon can be announced again. kill_grp_info
// also looks for this after its callbacks.
void clear_dead_thread() {
    mx_lock(&g_locks.dead_lock);
    GSDBG(4, "Thread id=[%lx] setting daemon_dead_value to OFF.\n",
          static_cast<unsigned long>(pthread_self()));
    g_dead_taken = false;
    mx_unlock(&g_locks.dead_lock);
}

// Several dispatchers may notice the end of the connection; the first claims the work and the
// others return at once. The caller must have given up the dispatch lock, as callbacks run from
// here.
void kill_grp_info() {
    mx_lock(&g_locks.dead_lock);
    if (g_dead_taken) {
        mx_unlock(&g_locks.dead_lock);
        GSDBG(0, "Thread id=[%lx] too late for kill_grp_info().\n",
              static_cast<unsigned long>(pthread_self()));
        return;
    }
    g_dead_taken = true;
    g_dead_thread = pthread_self();
    mx_unlock(&g_locks.dead_lock);
    for (int i = 0;; ++i) {
        if (g_shutdown) break;
        // The number of slots is read again in each round, since the table may change during a
        // callback. The table lock is not held while deliver_death runs.
        rd_lock(&g_locks.table_lock);
        int slots = g_table.slots;
        rd_unlock(&g_locks.table_lock);
        if (i >= slots) break;
        deliver_death(i);
    }
    mx_lock(&g_locks.dead_lock);
    // A callback may have led to clear_dead_thread, or another thread may hold the claim by now.
    // The registration is then no longer this thread's to clear.
    bool mine = g_dead_taken && pthread_equal(g_dead_thread, pthread_self());
    mx_unlock(&g_locks.dead_lock);
    if (mine) {
        // Other dispatchers may still be inside callbacks of some group.
        wait_groups_idle();
        clear_registration();
    }
}

}  // namespace zogs

using namespace zogs;

extern "C" zo_gs_rc_t zo_gs_dispatch(zo_gs_dispatch_flag_t flag) {
    if (!zo_gs_initialized()) {
        printerr(5, kMe);
        return ZO_GS_NOT_OK;
    }
    take_dispatch();
    if (flag != ZO_GS_NON_BLOCKING && flag != ZO_GS_BLOCKING) {
        release_dispatch();
        printerr(17, kMe);
        return ZO_GS_BAD_PARAMETER;
    }
    int fd = supplicant_fd();
    bool blocking = flag == ZO_GS_BLOCKING;
    // The mode belongs to the socket that all dispatchers share, so it is set while the dispatch
    // lock keeps other readers out.
    set_socket_blocking(fd, blocking);
    uint8_t *buf = nullptr;
    std::size_t cap = 0;
    zo_gs_rc_t rc = ZO_GS_OK;
    int err = 0;
    // Each round starts with the dispatch lock held and takes one frame. The ways out all come
    // after the lock has been given up.
    for (;;) {
        print_grp_info();
        ygs_msg_hdr h{};
        ReadCall call{fd, blocking, &h, &buf, &cap, ReadResult::Error};
        zogs_call_with_cleanup(read_call, &call, read_cancelled, &call);
        ReadResult r = call.result;
        if (r != ReadResult::Frame) {
            // Saved at once, because the unlock, the shutdown and the callbacks below may change
            // errno.
            err = errno;
            // Given up before kill_grp_info, whose callbacks and wait for idle groups must not
            // keep other dispatchers out.
            release_dispatch();
            if (r == ReadResult::Eof || r == ReadResult::Malformed) {
                // The stream cannot be trusted past a malformed frame: the
                // connection ends as if the daemon had closed it.
                if (r == ReadResult::Malformed) shutdown(fd, SHUT_RDWR);
                kill_grp_info();
                err = r == ReadResult::Eof ? 0 : err;
                rc = ZO_GS_NOT_OK;
            } else if (r == ReadResult::Again || err == EINTR || err == EAGAIN) {
                rc = ZO_GS_OK;
            } else {
                rc = ZO_GS_NOT_OK;
                if (err == 0) err = -1;
            }
            break;
        }
        Outcome o;
        // Catches a handler's own containers running out of memory, such as the list of an expel
        // request. The frame has been read whole, so the connection can stay.
        try {
            o = handle(h, buf);
        } catch (const std::bad_alloc &) {
            o = end(ZO_GS_NO_MEMORY, ENOMEM);
        }
        // The handler found the body malformed. The socket is shut down and the groups are told as
        // if the daemon had gone.
        if (o.kind == Outcome::Broken) {
            GSDBG(0, "malformed notification type %u, length %u\n", h.type, h.length);
            shutdown(fd, SHUT_RDWR);
            kill_grp_info();
            rc = ZO_GS_NOT_OK;
            err = o.err;
            break;
        }
        if (o.kind == Outcome::End) {
            rc = static_cast<zo_gs_rc_t>(o.rc);
            // A failure without a reason of its own reports -1, so errno is not left at 0; an end
            // with ZO_GS_OK keeps the errno of the moment.
            err = o.err ? o.err : -1;
            if (o.rc == ZO_GS_OK) err = errno;
            break;
        }
        // The handler gave the lock up before its callback, so another thread may have read frames
        // in the meantime. The group's numbers, not this lock, keep the callbacks in order.
        take_dispatch();
    }
    std::free(buf);
    // Set last, so that freeing the buffer cannot disturb the value the caller sees.
    errno = err;
    return rc;
}
