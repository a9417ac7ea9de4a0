/*
 * Turns one frame body into a Request, or into nullopt at the first thing that does not fit.
 * decode_request() switches on the type: bodies of a fixed size are compared with their struct's
 * size and copied whole, while those with lists or texts are mostly read piece by piece through a
 * Reader. Fields that a type does not carry keep the defaults of Request. Numbers are copied as
 * they lie in memory, with no byte order conversion.
 */
#include "decode.h"

#include <cstring>

namespace pv::gsd {

namespace {

// Bounded reads from a body.
class Reader {
  public:
    Reader(const uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    bool take(void *out, std::size_t n) {
        // pos_ never passes n_, so the subtraction cannot wrap, whereas pos_ + n could for a huge
        // n. A refused read moves nothing and leaves out untouched.
        if (n > n_ - pos_) return false;
        std::memcpy(out, p_ + pos_, n);
        pos_ += n;
        return true;
    }
    bool skip(std::size_t n) {
        if (n > n_ - pos_) return false;
        pos_ += n;
        return true;
    }
    bool bytes(std::size_t n, std::string *out) {
        if (n > n_ - pos_) return false;
        out->assign(reinterpret_cast<const char *>(p_ + pos_), n);
        pos_ += n;
        return true;
    }
    std::size_t left() const { return n_ - pos_; }

  private:
    const uint8_t *p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// Copied rather than cast, as body need not be aligned for T. A longer body passes, so callers
// that want an exact size compare length themselves.
template <typename T>
bool head(const uint8_t *body, std::size_t length, T *out) {
    if (length < sizeof(T)) return false;
    std::memcpy(out, body, sizeof(T));
    return true;
}

// Mind the names: the provider token goes to token, while the frame's field called token goes to
// ptoken.
void take_fixed(Request *r, const ygs_fixed_part &f) {
    r->token = f.provider_token;
    r->ptoken = f.token;
    r->provider = f.provider;
    r->num_phases = f.num_phases;
    r->time_limit = f.time_limit;
}

// A length word followed by that many bytes.
bool counted(Reader *rd, std::optional<std::string> *out) {
    int32_t n;
    if (!rd->take(&n, sizeof n) || n < 0) return false;
    std::string s;
    if (!rd->bytes(static_cast<std::size_t>(n), &s)) return false;
    // A zero length succeeds but leaves out unset, so a vote without a text differs from one that
    // has it.
    if (n > 0) *out = std::move(s);
    return true;
}

}  // namespace

std::string field_text(const char *field, std::size_t width) {
    // A field of width 16 holding abc and a NUL gives 3 characters; with no NUL in it, all 16 are
    // taken.
    const void *nul = std::memchr(field, '\0', width);
    return std::string(field, nul ? static_cast<const char *>(nul) - field : width);
}

std::optional<Request> decode_request(uint16_t type, const uint8_t *body, std::size_t length) {
    Request r;
    r.type = type;
    r.body.assign(body, body + length);
    Reader rd(body, length);
    switch (type) {
        case YGS_INIT_MSG: {
            if (!head(body, length, &r.init)) return std::nullopt;
            const ygs_init_body &b = r.init;
            if (b.deactivate_script_len < 0 || b.supp_cwd_len < 0) return std::nullopt;
            // Summed in 64 bits so that two large lengths cannot wrap. With lengths 10 and 20 the
            // body must be exactly sizeof b + 30 bytes.
            uint64_t want = sizeof b + static_cast<uint64_t>(b.deactivate_script_len) +
                            static_cast<uint64_t>(b.supp_cwd_len);
            if (want != length) return std::nullopt;
            return r;
        }
        case YGS_JOIN_MSG: {
            ygs_join_body b;
            if (length != sizeof b || !head(body, length, &b)) return std::nullopt;
            r.token = b.provider_token;
            r.gattr = b.gattr;
            r.group = field_text(b.gattr.group_name, sizeof b.gattr.group_name);
            r.instance = b.provider_instance;
            r.num_phases = b.gattr.num_phases;
            r.time_limit = b.gattr.time_limit;
            if (r.group.empty()) return std::nullopt;
            return r;
        }
        case YGS_CHANGE_STATE_MSG:
        case YGS_PROVIDER_MSG_MSG: {
            ygs_fixed_part f;
            if (!rd.take(&f, sizeof f)) return std::nullopt;
            take_fixed(&r, f);
            std::optional<std::string> v;
            if (!counted(&rd, &v)) return std::nullopt;
            // Both types share one layout, and the type decides where the text goes. A zero length
            // becomes an empty string here, not an unset optional.
            if (type == YGS_CHANGE_STATE_MSG) {
                r.state = v.value_or(std::string());
            } else {
                r.message = v.value_or(std::string());
            }
            return r;
        }
        case YGS_LEAVE_MSG: {
            ygs_leave_body b;
            if (length != sizeof b || !head(body, length, &b)) return std::nullopt;
            take_fixed(&r, b.fixed);
            r.code = b.leave_code;
            return r;
        }
        case YGS_EXPEL_MSG: {
            ygs_fixed_part f;
            int32_t count;
            if (!rd.take(&f, sizeof f) || !rd.take(&r.deactivate_phase, 4) || !rd.take(&count, 4))
                return std::nullopt;
            take_fixed(&r, f);
            // Checked before the resize, so that a count the body cannot back never sizes the
            // vector; dividing avoids an overflow in 4 * count. With 10 bytes left, a count of 2
            // passes and 3 is refused.
            if (count <= 0 || static_cast<std::size_t>(count) > rd.left() / 4) return std::nullopt;
            r.expel.resize(static_cast<std::size_t>(count));
            if (!rd.take(r.expel.data(), 4 * r.expel.size())) return std::nullopt;
            int32_t flen;
            if (!rd.take(&flen, 4) || flen < 0 || static_cast<uint32_t>(flen) > YGS_MAX_EXPEL_FLAG)
                return std::nullopt;
            if (!rd.bytes(static_cast<std::size_t>(flen), &r.expel_flag)) return std::nullopt;
            return r;
        }
        case YGS_SUBSCRIBE_MSG: {
            ygs_subscribe_body b;
            if (length != sizeof b || !head(body, length, &b)) return std::nullopt;
            r.token = b.subscriber_token;
            r.code = b.subscription_ctrl;
            r.group = field_text(b.group_name, sizeof b.group_name);
            if (r.group.empty()) return std::nullopt;
            return r;
        }
        case YGS_UNSUBSCRIBE_MSG:
        case YGS_GOODBYE_MSG:
            // The token is the whole body.
            if (length != 4) return std::nullopt;
            std::memcpy(&r.token, body, 4);
            return r;
        case YGS_VOTE_MSG: {
            ygs_vote_head h;
            if (!rd.take(&h, sizeof h)) return std::nullopt;
            r.token = h.provider_token;
            r.ptoken = h.token;
            r.provider = h.provider;
            r.code = h.vote_value;
            r.default_vote = h.default_vote_value;
            // The order is that of the body: first the proposed state, then the message, each
            // behind its own length word.
            if (!counted(&rd, &r.state) || !counted(&rd, &r.message)) return std::nullopt;
            return r;
        }
        case YGS_RESPONSIVENESS_MSG: {
            ygs_responsiveness_body b;
            if (length != sizeof b || !head(body, length, &b)) return std::nullopt;
            r.code = b.responsive_rc;
            r.ptoken = b.token;
            return r;
        }
        case YGS_CHANGE_ATTRIBUTES_MSG: {
            ygs_attr_change_body b;
            if (length != sizeof b || !head(body, length, &b)) return std::nullopt;
            r.token = b.provider_token;
            r.ptoken = b.token;
            r.provider = b.provider;
            r.num_phases = b.num_phases;
            r.time_limit = b.time_limit;
            r.gattr = b.gattr;
            return r;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace pv::gsd
