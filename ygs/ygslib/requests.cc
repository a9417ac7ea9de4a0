// The requests: each checks its arguments, writes one frame and returns;
// the outcome comes later through zo_gs_dispatch.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "gs_internal.h"

namespace zogs {
namespace {

bool name_is(const char *a, const char *b) { return a && !std::strcmp(a, b); }
bool given(const char *s) { return s && *s; }

// Checks 1 and 3 to 6 of the protocol requests; 0 when they pass.
int common_checks(const char *me, zo_gs_token_t token, zo_gs_num_phases_t phases, ProtoInfo *pi,
                  int min_version, const char *version_insert, int version_msg) {
    if (!zo_gs_initialized()) {
        printerr(5, me);
        return ZO_GS_NO_INIT;
    }
    if (min_version && zo_gs_supplicant_version() <= min_version) {
        printerr(version_msg, me, version_insert);
        return ZO_GS_NOT_SUPPORTED;
    }
    if (get_proto_info(token, pi) != 0) {
        printerr(14, me, token);
        return ZO_GS_BAD_MEMBER_TOKEN;
    }
    if (!(pi->flags & grp_Inserted)) return ZO_GS_NOT_A_MEMBER;
    if (pi->flags & (grp_RequestSubmitted | grp_InVotingProtocol)) return ZO_GS_COLLIDE;
    if (phases != ZO_GS_1_PHASE && phases != ZO_GS_N_PHASE) {
        printerr(9, me);
        return ZO_GS_BAD_PARAMETER;
    }
    return 0;
}

ygs_fixed_part fixed(zo_gs_token_t token, const ProtoInfo &pi, zo_gs_num_phases_t phases,
                     uint16_t limit) {
    ygs_fixed_part f{};
    f.provider_token = token;
    f.token.sequence_number = pi.current.gs_sequence_number;
    f.token.group_state_level = pi.current.gs_group_state_level;
    f.provider = static_cast<uint32_t>(pi.provider.gs_provider_id);
    f.num_phases = static_cast<uint32_t>(phases);
    f.time_limit = limit;
    return f;
}

// Marks the request submitted, writes it, and takes the mark back on a
// short write.
zo_gs_rc_t submit(zo_gs_token_t token, uint16_t type, const std::vector<uint8_t> &body) {
    if (body.size() > YGS_MAX_BODY) return ZO_GS_BAD_PARAMETER;  // the header cannot say it
    set_flags(token, grp_RequestSubmitted, 0);
    if (write_sock(type, body.data(), body.size()) != static_cast<long>(body.size())) {
        set_flags(token, 0, grp_RequestSubmitted);
        return ZO_GS_NOT_OK;
    }
    return ZO_GS_OK;
}

template <typename T>
void put(std::vector<uint8_t> &b, const T &v) {
    const auto *p = reinterpret_cast<const uint8_t *>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

void put_bytes(std::vector<uint8_t> &b, const char *p, std::size_t n) {
    if (n) b.insert(b.end(), p, p + n);
}

bool valid_length(int32_t n, const char *p) { return n >= 0 && (n == 0 || p); }

void fill_gattr(ygs_gattr *g, const zo_gs_group_attributes_t *a) {
    g->ygs_version = a->gs_version;
    g->length = a->gs_sizeof_group_attributes;
    g->supp_version = a->gs_client_version;
    g->batch_control = static_cast<uint16_t>(a->gs_batch_control);
    g->num_phases = static_cast<uint16_t>(a->gs_num_phases);
    g->source_reflection_num_phases = static_cast<uint16_t>(a->gs_source_reflection_num_phases);
    g->default_vote = static_cast<uint16_t>(a->gs_group_default_vote);
    g->merge_ctrl = static_cast<uint16_t>(a->gs_merge_control);
    g->time_limit = a->gs_time_limit;
    g->source_reflection_time_limit = a->gs_source_reflection_time_limit;
}

std::size_t name_limit() { return zo_gs_supplicant_version() > 1 ? 32 : 16; }

zo_gs_rc_t join_do(zo_gs_token_t *out, const zo_gs_proposal_info_t *info) {
    const char *me = "zo_gs_join";
    GSDBG(5, "zo_gs_join() entered\n");
    if (!zo_gs_initialized()) {
        printerr(5, me);
        return ZO_GS_NO_INIT;
    }
    if (!out || !info || !info->gs_join_request.gs_group_attributes) return ZO_GS_BAD_PARAMETER;
    const zo_gs_join_request_t &j = info->gs_join_request;
    const zo_gs_group_attributes_t *a = j.gs_group_attributes;
    if (!j.gs_merge_callback && a->gs_merge_control != ZO_GS_DISSOLVE_MERGE) {
        printerr(7, me);
        return ZO_GS_BAD_PARAMETER;
    }
    int version = zo_gs_supplicant_version();
    unsigned batch = static_cast<unsigned>(a->gs_batch_control);
    if ((version <= 2 && (batch & ZO_GS_DEACTIVATE_ON_FAILURE)) || batch >= 8) {
        printerr(8, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    if (a->gs_num_phases != ZO_GS_1_PHASE && a->gs_num_phases != ZO_GS_N_PHASE) {
        printerr(9, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    bool has_source = given(a->gs_source_group_name);
    if (has_source && a->gs_source_reflection_num_phases != ZO_GS_1_PHASE &&
        a->gs_source_reflection_num_phases != ZO_GS_N_PHASE) {
        printerr(10, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    if (a->gs_group_default_vote != ZO_GS_VOTE_APPROVE &&
        a->gs_group_default_vote != ZO_GS_VOTE_REJECT) {
        printerr(11, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    if (static_cast<unsigned>(a->gs_merge_control) >= 4) return ZO_GS_BAD_GROUP_ATTRIBUTES;
    std::size_t limit = name_limit();
    const char *name = a->gs_group_name;
    if (!given(name)) {
        printerr(22, me, "");
        return ZO_GS_INVALID_GROUP;
    }
    if (std::strlen(name) > limit) {
        printerr(12, me, name, static_cast<int>(limit));
        return ZO_GS_NAME_TOO_LONG;
    }
    static const char *const kReserved[] = {
        "HostMembership",  "enMembership",     "trMembership",     "fddiMembership",
        "rs232Membership", "tmscsiMembership", "slipMembership",   "atmMembership",
        "myriMembership",  "ml0Membership",    "cssRawMembership", "css1RawMembership"};
    for (const char *r : kReserved)
        if (name_is(name, r)) {
            printerr(22, me, name);
            return ZO_GS_INVALID_GROUP;
        }
    const char *source = a->gs_source_group_name;
    bool v2259 = a->gs_client_version == 2259;
    bool raw_source = name_is(source, "cssRawMembership");
    bool switch_join = false;
    if (name_is(name, "zogsglsm_cfg") && !v2259) {
        printerr(22, me, name);
        return ZO_GS_INVALID_GROUP;
    }
    if (name_is(name, "cssMembership")) {
        if (!(v2259 && raw_source)) {
            printerr(22, me, name);
            return ZO_GS_INVALID_GROUP;
        }
        switch_join = true;
    }
    if (name_is(name, "css1Membership")) {
        if (!(v2259 && (g_test_mode || raw_source))) {
            printerr(22, me, name);
            return ZO_GS_INVALID_GROUP;
        }
        switch_join = true;
    }
    if (source) {
        if (std::strlen(source) > limit) {
            printerr(24, me, source, static_cast<int>(limit));
            return ZO_GS_NAME_TOO_LONG;
        }
        if (!std::strcmp(source, name)) {
            printerr(23, me, source);
            return ZO_GS_INVALID_SOURCE_GROUP;
        }
        static const char *const kNoSource[] = {
            "HostMembership",  "myriMembership",   "trMembership",   "fddiMembership",
            "rs232Membership", "tmscsiMembership", "slipMembership", "atmMembership"};
        for (const char *r : kNoSource)
            if (name_is(source, r)) {
                printerr(23, me, source);
                return ZO_GS_INVALID_SOURCE_GROUP;
            }
        if (name_is(source, "enMembership") && !(switch_join && g_test_mode)) {
            printerr(23, me, source);
            return ZO_GS_INVALID_SOURCE_GROUP;
        }
        if ((raw_source || name_is(source, "css1RawMembership")) && !switch_join) {
            printerr(23, me, source);
            return ZO_GS_INVALID_GROUP;
        }
    }
    int token = alloc_grp_info(name, 0);
    if (token < 0) {
        printerr(6, me);
        return ZO_GS_NO_MEMORY;
    }
    *out = token;
    GSDBG(4, "token_recycle: JOIN for %s/%d\n", name, token);
    if (!j.gs_n_phase_protocol_callback) printerr(33, me);
    if (!j.gs_protocol_approved_callback) printerr(34, me);
    if (!j.gs_protocol_rejected_callback) printerr(35, me);
    if (!j.gs_announcement_callback) printerr(36, me);
    grp_info *g = get_grp_info(token);
    if (!g) {
        free_grp_info(token, 1);
        return ZO_GS_NOT_OK;
    }
    lock_grp(token);
    g->n_phase_cb = j.gs_n_phase_protocol_callback;
    g->approved_cb = j.gs_protocol_approved_callback;
    g->rejected_cb = j.gs_protocol_rejected_callback;
    g->announcement_cb = j.gs_announcement_callback;
    g->merge_cb = j.gs_merge_callback;
    g->grp_batch_control = a->gs_batch_control;
    unlock_grp(token);
    ygs_join_body b{};
    b.provider_token = token;
    fill_gattr(&b.gattr, a);
    std::strncpy(b.gattr.group_name, name, limit < 32 ? limit : 32);
    if (has_source && !switch_join)
        std::strncpy(b.gattr.source_group_name, source, sizeof b.gattr.source_group_name);
    b.provider_instance = j.gs_provider_instance;
    if (j.gs_provider_local_name)
        std::strncpy(b.provider_name, j.gs_provider_local_name, sizeof b.provider_name);
    if (write_sock(YGS_JOIN_MSG, &b, sizeof b) != static_cast<long>(sizeof b)) {
        free_grp_info(token, 1);
        return ZO_GS_NOT_OK;
    }
    return ZO_GS_OK;
}

}  // namespace
}  // namespace zogs

using namespace zogs;

extern "C" {

zo_gs_rc_t zo_gs_join(zo_gs_token_t *provider_token, const zo_gs_proposal_info_t *info) {
    try {
        return join_do(provider_token, info);
    } catch (const std::bad_alloc &) {
        return ZO_GS_NO_MEMORY;
    }
}

zo_gs_rc_t zo_gs_leave(zo_gs_token_t token, const zo_gs_proposal_info_t *info) {
    const char *me = "zo_gs_leave";
    GSDBG(5, "zo_gs_leave() entered\n");
    if (!info) return zo_gs_initialized() ? ZO_GS_BAD_PARAMETER : ZO_GS_NO_INIT;
    const zo_gs_leave_request_t &l = info->gs_leave_request;
    ProtoInfo pi;
    if (int rc = common_checks(me, token, l.gs_num_phases, &pi, 0, nullptr, 0))
        return static_cast<zo_gs_rc_t>(rc);
    try {
        std::vector<uint8_t> b;
        put(b, fixed(token, pi, l.gs_num_phases, l.gs_time_limit));
        put(b, l.gs_leave_code);
        return submit(token, YGS_LEAVE_MSG, b);
    } catch (const std::bad_alloc &) {
        return ZO_GS_NO_MEMORY;
    }
}

static zo_gs_rc_t value_request(const char *me, zo_gs_token_t token, zo_gs_num_phases_t phases,
                                uint16_t limit, int32_t len, const char *bytes, uint16_t type) {
    ProtoInfo pi;
    if (int rc = common_checks(me, token, phases, &pi, 0, nullptr, 0))
        return static_cast<zo_gs_rc_t>(rc);
    if (!valid_length(len, bytes)) return ZO_GS_BAD_PARAMETER;
    try {
        std::vector<uint8_t> b;
        put(b, fixed(token, pi, phases, limit));
        put(b, len);
        put_bytes(b, bytes, static_cast<std::size_t>(len));
        // A state change counts four bytes that carry no meaning.
        if (type == YGS_CHANGE_STATE_MSG) b.resize(b.size() + 4);
        return submit(token, type, b);
    } catch (const std::bad_alloc &) {
        return ZO_GS_NO_MEMORY;
    }
}

zo_gs_rc_t zo_gs_change_state_value(zo_gs_token_t token, const zo_gs_proposal_info_t *info) {
    GSDBG(5, "zo_gs_change_state_value() entered\n");
    if (!info) return zo_gs_initialized() ? ZO_GS_BAD_PARAMETER : ZO_GS_NO_INIT;
    const zo_gs_state_change_request_t &s = info->gs_state_change_request;
    return value_request("zo_gs_change_state_value", token, s.gs_num_phases, s.gs_time_limit,
                         s.gs_new_state.gs_length, s.gs_new_state.gs_state, YGS_CHANGE_STATE_MSG);
}

zo_gs_rc_t zo_gs_send_message(zo_gs_token_t token, const zo_gs_proposal_info_t *info) {
    GSDBG(5, "zo_gs_send_message() entered\n");
    if (!info) return zo_gs_initialized() ? ZO_GS_BAD_PARAMETER : ZO_GS_NO_INIT;
    const zo_gs_message_request_t &m = info->gs_message_request;
    return value_request("zo_gs_send_message", token, m.gs_num_phases, m.gs_time_limit,
                         m.gs_message.gs_length, m.gs_message.gs_message, YGS_PROVIDER_MSG_MSG);
}

zo_gs_rc_t zo_gs_expel(zo_gs_token_t token, const zo_gs_proposal_info_t *info) {
    const char *me = "zo_gs_expel";
    GSDBG(5, "zo_gs_expel() entered\n");
    if (!info) return zo_gs_initialized() ? ZO_GS_BAD_PARAMETER : ZO_GS_NO_INIT;
    const zo_gs_expel_request_t &e = info->gs_expel_request;
    ProtoInfo pi;
    if (int rc = common_checks(me, token, e.gs_num_phases, &pi, 1, "Interface zo_gs_expel()", 21))
        return static_cast<zo_gs_rc_t>(rc);
    if (e.gs_deactivate_phase < 0 ||
        (e.gs_num_phases == ZO_GS_1_PHASE && e.gs_deactivate_phase > 1)) {
        printerr(25, me);
        return ZO_GS_INVALID_DEACTIVATE_PHASE;
    }
    const zo_gs_membership_t &list = e.gs_expel_list;
    if (list.gs_count == 0 || static_cast<int32_t>(list.gs_count) < 0 || !list.gs_providers) {
        printerr(27, me);
        return ZO_GS_BAD_PARAMETER;
    }
    for (uint32_t i = 0; i < list.gs_count; ++i)
        for (uint32_t k = i + 1; k < list.gs_count; ++k)
            if (list.gs_providers[i].gs_provider_id == list.gs_providers[k].gs_provider_id) {
                printerr(28, me,
                         static_cast<int>(list.gs_providers[i].gs_provider_info.gs_instance_number),
                         static_cast<int>(list.gs_providers[i].gs_provider_info.gs_node_number));
                return ZO_GS_PROVIDER_APPEARS_TWICE;
            }
    try {
        std::vector<uint8_t> b;
        put(b, fixed(token, pi, e.gs_num_phases, e.gs_time_limit));
        put(b, static_cast<uint32_t>(e.gs_deactivate_phase));
        put(b, static_cast<int32_t>(list.gs_count));
        for (uint32_t i = 0; i < list.gs_count; ++i) put(b, list.gs_providers[i].gs_provider_id);
        int32_t flen = 0;
        if (e.gs_deactivate_flag)
            flen = static_cast<int32_t>(strnlen(e.gs_deactivate_flag, YGS_MAX_EXPEL_FLAG));
        put(b, flen);
        put_bytes(b, e.gs_deactivate_flag, static_cast<std::size_t>(flen));
        b.resize(b.size() + 4);  // counted, without meaning
        return submit(token, YGS_EXPEL_MSG, b);
    } catch (const std::bad_alloc &) {
        return ZO_GS_NO_MEMORY;
    }
}

zo_gs_rc_t zo_gs_change_attributes(zo_gs_token_t token, const zo_gs_proposal_info_t *info) {
    const char *me = "zo_gs_change_attributes";
    GSDBG(5, "zo_gs_change_attributes() entered\n");
    if (!info) return zo_gs_initialized() ? ZO_GS_BAD_PARAMETER : ZO_GS_NO_INIT;
    const zo_gs_attribute_change_request_t &c = info->gs_attribute_change_request;
    ProtoInfo pi;
    if (int rc = common_checks(me, token, c.gs_num_phases, &pi, 3, "", 22))
        return static_cast<zo_gs_rc_t>(rc);
    const zo_gs_group_attributes_t *a = c.gs_group_attributes;
    if (!a) return ZO_GS_BAD_PARAMETER;
    if (static_cast<unsigned>(a->gs_batch_control) >= 8) {
        printerr(8, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    if (a->gs_num_phases != ZO_GS_1_PHASE && a->gs_num_phases != ZO_GS_N_PHASE) {
        printerr(9, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    if (a->gs_group_default_vote != ZO_GS_VOTE_APPROVE &&
        a->gs_group_default_vote != ZO_GS_VOTE_REJECT) {
        printerr(11, me);
        return ZO_GS_BAD_GROUP_ATTRIBUTES;
    }
    if (static_cast<unsigned>(a->gs_merge_control) >= 4) return ZO_GS_BAD_GROUP_ATTRIBUTES;
    if (given(a->gs_group_name) || given(a->gs_source_group_name)) {
        printerr(22, me, "");
        return ZO_GS_INVALID_GROUP;
    }
    if (grp_info *g = get_grp_info(token)) {
        lock_grp(token);
        g->grp_pending_batch_control = a->gs_batch_control;
        unlock_grp(token);
    }
    ygs_attr_change_body b{};
    b.provider_token = token;
    b.token.sequence_number = pi.current.gs_sequence_number;
    b.token.group_state_level = pi.current.gs_group_state_level;
    b.provider = static_cast<uint32_t>(pi.provider.gs_provider_id);
    b.num_phases = static_cast<uint32_t>(c.gs_num_phases);
    b.time_limit = c.gs_time_limit;
    b.source_reflection_given = (a->gs_source_reflection_num_phases == ZO_GS_1_PHASE ||
                                 a->gs_source_reflection_num_phases == ZO_GS_N_PHASE)
                                    ? 1
                                    : 0;
    fill_gattr(&b.gattr, a);
    try {
        std::vector<uint8_t> body(sizeof b);
        std::memcpy(body.data(), &b, sizeof b);
        return submit(token, YGS_CHANGE_ATTRIBUTES_MSG, body);
    } catch (const std::bad_alloc &) {
        return ZO_GS_NO_MEMORY;
    }
}

zo_gs_rc_t zo_gs_vote(zo_gs_token_t token, zo_gs_vote_value_t vote,
                      const zo_gs_state_value_t *proposed_state,
                      const zo_gs_provider_message_t *message, zo_gs_vote_value_t default_vote) {
    const char *me = "zo_gs_vote";
    GSDBG(5, "zo_gs_vote() entered\n");
    if (!zo_gs_initialized()) {
        printerr(5, me);
        return ZO_GS_NO_INIT;
    }
    rd_lock(&g_locks.table_lock);
    grp_info *g = (token >= 0 && token < g_table.slots) ? g_table.info[token] : nullptr;
    ProtoInfo pi{};
    if (g) {
        wr_lock(g_table.lock[token]);
        pi.transient = g->transient_protocol_token;
        pi.provider = g->provider;
        pi.flags = g->grp_flags;
        wr_unlock(g_table.lock[token]);
    }
    rd_unlock(&g_locks.table_lock);
    if (!g) {
        printerr(14, me, token);
        return ZO_GS_BAD_MEMBER_TOKEN;
    }
    if (!(pi.flags & grp_InVotingProtocol) || !(pi.flags & grp_VoteRequired)) {
        printerr(15, me);
        return ZO_GS_VOTE_NOT_EXPECTED;
    }
    if (vote != ZO_GS_VOTE_APPROVE && vote != ZO_GS_VOTE_CONTINUE && vote != ZO_GS_VOTE_REJECT) {
        printerr(18, me);
        return ZO_GS_BAD_PARAMETER;
    }
    if (static_cast<unsigned>(default_vote) > 3) {
        printerr(19, me);
        return ZO_GS_BAD_PARAMETER;
    }
    int32_t slen = proposed_state ? proposed_state->gs_length : 0;
    int32_t mlen = message ? message->gs_length : 0;
    if (!valid_length(slen, proposed_state ? proposed_state->gs_state : nullptr) ||
        !valid_length(mlen, message ? message->gs_message : nullptr))
        return ZO_GS_BAD_PARAMETER;
    try {
        std::vector<uint8_t> b;
        ygs_vote_head h{};
        h.provider_token = token;
        h.token.sequence_number = pi.transient.gs_sequence_number;
        h.token.group_state_level = pi.transient.gs_group_state_level;
        h.provider = static_cast<uint32_t>(pi.provider.gs_provider_id);
        h.vote_value = static_cast<uint32_t>(vote);
        h.default_vote_value = static_cast<uint32_t>(default_vote);
        put(b, h);
        put(b, slen);
        if (slen) put_bytes(b, proposed_state->gs_state, static_cast<std::size_t>(slen));
        put(b, mlen);
        if (mlen) put_bytes(b, message->gs_message, static_cast<std::size_t>(mlen));
        if (b.size() > YGS_MAX_BODY) return ZO_GS_BAD_PARAMETER;
        if (write_sock(YGS_VOTE_MSG, b.data(), b.size()) != static_cast<long>(b.size()))
            return ZO_GS_NOT_OK;
    } catch (const std::bad_alloc &) {
        return ZO_GS_NO_MEMORY;
    }
    set_flags(token, 0, grp_VoteRequired);
    return ZO_GS_OK;
}

zo_gs_rc_t zo_gs_subscribe(zo_gs_token_t *subscriber_token, const zo_gs_proposal_info_t *info) {
    const char *me = "zo_gs_subscribe";
    GSDBG(5, "zo_gs_subscribe() entered\n");
    if (!zo_gs_initialized()) {
        printerr(5, me);
        return ZO_GS_NO_INIT;
    }
    if (!subscriber_token || !info) return ZO_GS_BAD_PARAMETER;
    const zo_gs_subscribe_request_t &s = info->gs_subscribe_request;
    if (static_cast<unsigned>(s.gs_subscription_control) >= 16) {
        printerr(20, me);
        return ZO_GS_BAD_PARAMETER;
    }
    if (!given(s.gs_subscription_group)) return ZO_GS_BAD_PARAMETER;
    std::size_t limit = name_limit();
    if (std::strlen(s.gs_subscription_group) > limit) {
        printerr(12, me, s.gs_subscription_group, static_cast<int>(limit));
        return ZO_GS_NAME_TOO_LONG;
    }
    int token = alloc_grp_info(s.gs_subscription_group, 1);
    if (token < 0) {
        printerr(6, me);
        return ZO_GS_NO_MEMORY;
    }
    if (!s.gs_subscription_callback) {
        printerr(32, me);
        free_grp_info(token, 1);
        return ZO_GS_BAD_PARAMETER;
    }
    uint32_t check = get_next_global_sequence(true);
    if (grp_info *g = get_grp_info(token)) {
        lock_grp(token);
        g->subscription_cb = s.gs_subscription_callback;
        g->last_check_point = check;
        unlock_grp(token);
    }
    *subscriber_token = token;
    ygs_subscribe_body b{};
    b.subscriber_token = token;
    b.subscription_ctrl = static_cast<uint32_t>(s.gs_subscription_control);
    std::strncpy(b.group_name, s.gs_subscription_group, sizeof b.group_name);
    GSDBG(4, "token_recycle: SUBSCRIBE %d\n", token);
    if (write_sock(YGS_SUBSCRIBE_MSG, &b, sizeof b) != static_cast<long>(sizeof b)) {
        free_grp_info(token, 1);
        return ZO_GS_NOT_OK;
    }
    return ZO_GS_OK;
}

zo_gs_rc_t zo_gs_unsubscribe(zo_gs_token_t token) {
    const char *me = "zo_gs_unsubscribe";
    GSDBG(5, "zo_gs_unsubscribe() entered\n");
    if (!zo_gs_initialized()) {
        printerr(5, me);
        return ZO_GS_NO_INIT;
    }
    // A subscription is never "in the group", so its record is read directly.
    grp_info *g = get_grp_info(token);
    bool ok = false;
    if (g) {
        lock_grp(token);
        ok = (g->grp_flags & grp_Subscribed) && !(g->grp_flags & grp_UnSubscribed);
        if (ok) {
            delete_grp_info(g);
            g->grp_flags = grp_NotInGroup | grp_UnSubscribed;
            g->provider.gs_provider_id = -2;
            g->last_check_point = get_next_global_sequence(true);
        }
        unlock_grp(token);
    }
    if (!ok) {
        printerr(14, me, token);
        return ZO_GS_BAD_MEMBER_TOKEN;
    }
    int32_t t = token;
    return write_sock(YGS_UNSUBSCRIBE_MSG, &t, sizeof t) == 4 ? ZO_GS_OK : ZO_GS_NOT_OK;
}

zo_gs_rc_t zo_gs_goodbye(zo_gs_token_t token) {
    const char *me = "zo_gs_goodbye";
    GSDBG(5, "zo_gs_goodbye() entered\n");
    if (!zo_gs_initialized()) {
        printerr(5, me);
        return ZO_GS_NO_INIT;
    }
    if (zo_gs_supplicant_version() <= 3) {
        printerr(30, me);
        return ZO_GS_NOT_SUPPORTED;
    }
    ProtoInfo pi;
    if (get_proto_info(token, &pi) != 0) {
        printerr(14, me, token);
        return ZO_GS_BAD_MEMBER_TOKEN;
    }
    if (!(pi.flags & grp_CanUseGoodbye)) {
        printerr(31, me);
        return ZO_GS_BACKLEVEL_PROVIDERS;
    }
    int32_t t = token;
    if (write_sock(YGS_GOODBYE_MSG, &t, sizeof t) != 4) return ZO_GS_NOT_OK;
    if (grp_info *g = get_grp_info(token)) {
        lock_grp(token);
        g->provider.gs_provider_id = -2;
        g->grp_flags = grp_NotInGroup | grp_SaidGoodbye;
        delete_grp_info(g);
        unlock_grp(token);
    }
    return ZO_GS_OK;
}

zo_gs_rc_t zo_gs_query_group_list(void) { return ZO_GS_OK; }
zo_gs_rc_t zo_gs_query_group_info(void) { return ZO_GS_OK; }

void zo_gs_copy_group_attributes(zo_gs_group_attributes_t *target,
                                 const zo_gs_group_attributes_t *source) {
    if (!target || !source) return;
    *target = *source;
    target->gs_group_name = source->gs_group_name ? strdup(source->gs_group_name) : nullptr;
    target->gs_source_group_name =
        source->gs_source_group_name ? strdup(source->gs_source_group_name) : nullptr;
}

const char *zo_gs_get_protocol_name(zo_gs_request_t protocol) {
    switch (protocol) {
        case ZO_GS_JOIN:
            return "JOIN";
        case ZO_GS_FAILURE_LEAVE:
            return "FAILURE_LEAVE";
        case ZO_GS_LEAVE:
            return "VOLUNTARY_LEAVE";
        case ZO_GS_EXPEL:
            return "EXPEL";
        case ZO_GS_STATE_VALUE_CHANGE:
            return "STATE_CHANGE";
        case ZO_GS_PROVIDER_MESSAGE:
            return "PROV_MESSAGE";
        case ZO_GS_CAST_OUT:
            return "CAST_OUT";
        case ZO_GS_SUBSCRIPTION:
            return "SUBSCRIBE";
        case ZO_GS_GROUP_ATTRIBUTE_CHANGE:
            return "GROUP_ATTR";
        default: {
            static thread_local char buf[32];
            std::snprintf(buf, sizeof buf, "PROT=%d", static_cast<int>(protocol));
            return buf;
        }
    }
}

}  // extern "C"
