// The session layer: the header checks of every client message, the
// start-session and authenticate commands, and the hand-over of command
// groups. Every offset and length of a message is checked before it is
// used; a message that fails logs 2610-204 and ends its connection.
#include <clocale>
#include <cstring>

#include <pv/hubcp_format.h>

#include "clients/ced.h"
#include "clients/conn.h"
#include "clients/secthread.h"

namespace {

constexpr int kMsgBadClientMsg = 37;  // 2610-204

// A refused message: logged, freed, and the connection closed.
void refuse(lccb *c, void *message, int value) {
    std::free(message);
    log_err(2, HUBD_WHERE, kMsgBadClientMsg, value);
    close_client_conn(c);
}

// [offset, offset + length) lies inside [0, room).
bool inside(pv_uint32_t offset, pv_uint32_t length, pv_uint32_t room) {
    return offset <= room && length <= room - offset;
}

// The header's defects (1 version, 2 magic, 4 kind, 8 no commands).
int header_defects(const hubcp_msg_hdr_t *h) {
    int mask = 0;
    if (h->hubcp_version != HUBCP_VERSION) mask |= 1;
    if (h->hubcp_magic != HUBCP_MAGIC) mask |= 2;
    if (h->hubcp_kind != HUBCP_KIND_COMMANDS) mask |= 4;
    if (h->hubcp_item_count == 0) mask |= 8;
    return mask;
}

// The offset table fits the header and the message, and every command is
// at least its common prefix, a multiple of 8, aligned and inside.
bool layout_ok(const unsigned char *bytes, pv_uint32_t length) {
    auto *h = reinterpret_cast<const hubcp_msg_hdr_t *>(bytes);
    pv_uint32_t n = h->hubcp_item_count;
    if (n > (length - sizeof(hubcp_msg_hdr_t)) / 4) return false;
    pv_uint32_t table_end = static_cast<pv_uint32_t>(sizeof(hubcp_msg_hdr_t)) + 4 * n;
    if (h->hubcp_hdr_length < table_end || h->hubcp_hdr_length > length) return false;
    auto *offsets = reinterpret_cast<const pv_uint32_t *>(h + 1);
    for (pv_uint32_t i = 0; i < n; ++i) {
        pv_uint32_t at = offsets[i];
        if (at < h->hubcp_hdr_length || at % 8 != 0 || !inside(at, sizeof(hubcp_cmd_hdr_t), length))
            return false;
        pv_uint32_t cl = reinterpret_cast<const hubcp_cmd_hdr_t *>(bytes + at)->hubcp_cmd_length;
        if (cl < sizeof(hubcp_cmd_hdr_t) || cl % 8 != 0 || !inside(at, cl, length)) return false;
    }
    return true;
}

// A NUL-ended string at offset inside a command of length bytes.
bool string_inside(const unsigned char *cmd, pv_uint32_t length, pv_uint32_t offset) {
    if (offset >= length) return false;
    return std::memchr(cmd + offset, '\0', length - offset) != nullptr;
}

// A session command the security thread has no room for: refused at once
// with the limit error, and the session goes on (the client may ask again).
void security_busy(lccb *c, pv_uint32_t code, pv_uint32_t token) {
    if (trc_on(TRC_CCI))
        tr_record_printf_1(HUBD_TRC, "cci: lcid=%d security queue full (%u)\n",
                           static_cast<int>(c->lcid), dsec_pending());
    ced *d = mcp_make_ced(c->msg_locale, kMsgInternalError, "iis", static_cast<int>(kSecQueueMax),
                          static_cast<int>(dsec_pending()), "security queue");
    cci_queue_session_response(c, code, token, nullptr, 0, kErrDaemonLimit, d);
    std::free(d);
}

void check_sec_methods(lccb *c, const hubcp_start_session_cmd_t *s) {
    pv_uint32_t token = s->hubcp_hdr.hubcp_cmd_id;
    if (s->hubcp_mechs_offset == HUBCP_NO_OFFSET) {
        c->flags |= LCCB_RECONCILED;
        cci_queue_session_response(c, HUBCP_CMD_START_SESSION, token, nullptr, 0, 0, nullptr);
        return;
    }
    if (dsec_queue_full()) return security_busy(c, HUBCP_CMD_START_SESSION, token);
    dsec_reconcile_methods(c, token, s->hubcp_mechs_length,
                           reinterpret_cast<const unsigned char *>(s) + s->hubcp_mechs_offset);
}

// Takes a start session that cci_check_message has passed.
void start_session(lccb *c, void *message, const unsigned char *cmd) {
    auto *s = reinterpret_cast<const hubcp_start_session_cmd_t *>(cmd);
    pv_uint32_t lo = s->hubcp_locale_offset, ll = s->hubcp_locale_length;
    // A block without the messages category (a client whose locale names
    // none) leaves the session with the daemon's own texts.
    const char *locale = nullptr;
    auto *block = reinterpret_cast<const pv_pmsg_locale_info_t *>(cmd + lo);
    if (pv_pmsg_get_locale_1(block, ll, LC_MESSAGES, &locale) != 0) locale = nullptr;

    // A repeated start session replaces what the first one left.
    std::free(c->prog_name);
    std::free(c->locale_info);
    c->client_pid = static_cast<pv_uint32_t>(s->hubcp_pid);
    c->start_sec = s->hubcp_start_sec;
    c->start_usec = s->hubcp_start_usec;
    const char *name = reinterpret_cast<const char *>(cmd + s->hubcp_prog_name_offset);
    size_t name_length = std::strlen(name);
    c->prog_name = static_cast<char *>(hubd_malloc(name_length + 1));
    std::memcpy(c->prog_name, name, name_length + 1);
    c->locale_info = static_cast<pv_pmsg_locale_info_t *>(hubd_malloc(ll));
    std::memcpy(c->locale_info, block, ll);
    c->locale_info_len = ll;
    c->msg_locale = locale == nullptr ? nullptr
                                      : reinterpret_cast<const char *>(c->locale_info) +
                                            (locale - reinterpret_cast<const char *>(block));
    c->grp_mask = s->hubcp_group_id_mask;
    c->grp_shift = s->hubcp_group_id_shift;
    c->mem_mask = s->hubcp_member_id_mask;
    c->mem_shift = s->hubcp_member_id_shift;
    if ((hubd_flags & HUBD_CLUSTER_MODE) == 0 || (s->hubcp_session_opts & 1u) != 0)
        c->flags |= LCCB_LOCAL_SCOPE;
    if (trc_on(TRC_CCI))
        tr_record_printf_1(
            HUBD_TRC,
            "cci: Start session received for pid=%d, sec=%lld, usec=%d, prog=%s, msg locale=%s\n"
            "     grp_mask=%08x, grp_shift=%d, mem_mask=%08x, mem_shift=%d, lccb_flags=%08x",
            static_cast<int>(c->client_pid), static_cast<long long>(c->start_sec),
            static_cast<int>(c->start_usec), c->prog_name,
            c->msg_locale != nullptr ? c->msg_locale : "-", c->grp_mask,
            static_cast<int>(c->grp_shift), c->mem_mask, static_cast<int>(c->mem_shift), c->flags);
    check_sec_methods(c, s);
    std::free(message);
}

// Takes an authenticate that cci_check_message has passed; false when one
// is already with the security thread.
bool authenticate(lccb *c, void *message, const unsigned char *cmd) {
    auto *a = reinterpret_cast<const hubcp_authenticate_cmd_t *>(cmd);
    pv_uint32_t token = a->hubcp_hdr.hubcp_cmd_id;
    if (a->hubcp_creds_offset == HUBCP_NO_OFFSET) {
        c->flags |= LCCB_ENDING;
        cci_queue_session_response(c, HUBCP_CMD_AUTHENTICATE, token, nullptr, 0, kSecAuthFailed,
                                   nullptr);
        std::free(message);
        return true;
    }
    // The first exchange may end the context that a second would carry.
    if (c->auth_in_flight) return false;
    if (dsec_queue_full()) {
        security_busy(c, HUBCP_CMD_AUTHENTICATE, token);
        std::free(message);
        return true;
    }
    dsec_auth(c, token, a->hubcp_creds_length, cmd + a->hubcp_creds_offset);
    std::free(message);
    return true;
}

bool start_session_ok(const unsigned char *cmd) {
    auto *s = reinterpret_cast<const hubcp_start_session_cmd_t *>(cmd);
    pv_uint32_t length = s->hubcp_hdr.hubcp_cmd_length;
    if (length < sizeof(hubcp_start_session_cmd_t)) return false;
    pv_uint32_t lo = s->hubcp_locale_offset, ll = s->hubcp_locale_length;
    if (lo % 8 != 0 || ll < sizeof(pv_pmsg_locale_info_t) || !inside(lo, ll, length)) return false;
    if (s->hubcp_mechs_offset != HUBCP_NO_OFFSET &&
        !inside(s->hubcp_mechs_offset, s->hubcp_mechs_length, length))
        return false;
    if (!string_inside(cmd, length, s->hubcp_prog_name_offset)) return false;
    // A shift of 32 or more would make the split of every later
    // registration identifier undefined.
    return s->hubcp_group_id_shift < 32 && s->hubcp_member_id_shift < 32;
}

bool authenticate_ok(const unsigned char *cmd) {
    auto *a = reinterpret_cast<const hubcp_authenticate_cmd_t *>(cmd);
    pv_uint32_t length = a->hubcp_hdr.hubcp_cmd_length;
    if (length < sizeof(hubcp_authenticate_cmd_t)) return false;
    return a->hubcp_creds_offset == HUBCP_NO_OFFSET ||
           inside(a->hubcp_creds_offset, a->hubcp_creds_length, length);
}

}  // namespace

int cci_check_message(const void *message, pv_uint32_t length) {
    if (length < HUBCP_MIN_HDR_LEN) return kBadLayout;
    auto *bytes = static_cast<const unsigned char *>(message);
    auto *h = static_cast<const hubcp_msg_hdr_t *>(message);
    if (int mask = header_defects(h); mask != 0) return mask;
    if (!layout_ok(bytes, length)) return kBadLayout;
    const unsigned char *cmd = bytes + reinterpret_cast<const pv_uint32_t *>(h + 1)[0];
    pv_uint32_t word = reinterpret_cast<const hubcp_cmd_hdr_t *>(cmd)->hubcp_cmd_word;
    if (word == HUBCP_CMD_START_SESSION && !start_session_ok(cmd)) return kBadLayout;
    if (word == HUBCP_CMD_AUTHENTICATE && !authenticate_ok(cmd)) return kBadLayout;
    return 0;
}

void parse_cmd_msg(lccb *c) {
    void *message = c->msg_buf;
    pv_uint32_t length = c->msg_received;
    c->msg_buf = nullptr;
    c->msg_size = c->msg_received = 0;
    auto *bytes = static_cast<const unsigned char *>(message);
    auto *h = static_cast<const hubcp_msg_hdr_t *>(message);

    if (int value = cci_check_message(message, length); value != 0)
        return refuse(c, message, value);

    const unsigned char *cmd = bytes + reinterpret_cast<const pv_uint32_t *>(h + 1)[0];
    pv_uint32_t word = reinterpret_cast<const hubcp_cmd_hdr_t *>(cmd)->hubcp_cmd_word;
    if (word == HUBCP_CMD_START_SESSION) {
        start_session(c, message, cmd);
        return;
    }
    if (word == HUBCP_CMD_AUTHENTICATE) {
        if (!authenticate(c, message, cmd)) refuse(c, message, kAuthInFlight);
        return;
    }
    constexpr pv_uint32_t kSession = LCCB_RECONCILED | LCCB_AUTHENTICATED;
    if ((c->flags & kSession) == kSession) {
        cci_command_group(c, message);
        return;
    }
    if (trc_on(TRC_CCI))
        tr_record_printf_1(HUBD_TRC, "cci: command 0x%08x before the session, flags=%08x\n", word,
                           c->flags);
    std::free(message);
    close_client_conn(c);
}
