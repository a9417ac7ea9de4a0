// Requests to the local authentication daemon and what the module takes
// from its replies.
#include <cerrno>
#include <cstring>

#include <pv/cas.h>

#include "unix_mpm.h"

namespace pv::unixmpm {

namespace {

// Sends a request to the authentication daemon through the casd_exchange pointer and hands the
// session key, credentials and identity from the reply to the caller. The request functions at the
// end share call(), which moves the reply's buffers into casd_outputs, and differ in the request
// they send and the outputs they insist on. A reply refused as a whole comes back from call() as
// kOk with nothing taken, so the checks after it are what turn a refusal into an error. Both
// structures wipe key and credential bytes when destroyed.
void wipe(Bytes &b) {
    if (!b.empty()) explicit_bzero(b.data(), b.size());
    b.clear();
}

// One request, with the reply handling every request shares. 0 with the
// outputs that the reply held (possibly none).
std::uint32_t call(std::uint32_t type, std::uint32_t flags, const std::string &user,
                   const std::string &host, const Bytes &creds, casd_outputs &out) {
    casd_request req;
    try {
        req.type = type;
        req.req_flags = flags;
        req.req_uname = user;
        req.req_tname = host;
        req.req_creds = creds;
    } catch (const std::bad_alloc &) {
        return fail(kMemory, kMsgMemory);
    }
    casd_reply rep;
    int rc = casd_exchange(req, rep);
    // Wiped before rc is looked at, so the request's copy of the credentials is cleared whether or
    // not the exchange worked. The caller's own buffer is untouched.
    if (!req.req_creds.empty()) explicit_bzero(req.req_creds.data(), req.req_creds.size());
    if (rc != 0) return static_cast<std::uint32_t>(rc);
    // Refused as a whole (busy, unknown service): nothing to take.
    if (rep.hdr_rcode != 0) return kOk;
    if (rep.rep_rcode != 0) {
        if (rep.rep_error) cu_pset_error_1(rep.rep_error);
        return rep.rep_rcode;
    }
    // Swapping hands over the secrets without a further copy. Whatever out held before lands in
    // rep, whose destructor wipes the old credentials and key.
    std::swap(out.creds, rep.rep_creds);
    std::swap(out.skey, rep.skey);
    std::swap(out.identity, rep.rep_identity);
    return kOk;
}

// An identity is a string: it must end in its NUL.
bool identity_ok(const Bytes &id) {
    // The first NUL must be the last byte, which also rules out one in the middle: "a\0b\0" has
    // its first at index 1 but ends at 3, and fails.
    return !id.empty() && std::memchr(id.data(), 0, id.size()) == &id.back();
}

}  // namespace

casd_reply::~casd_reply() {
    if (rep_error) cu_rel_error_1(rep_error);
    wipe(skey);
    wipe(rep_creds);
}

casd_outputs::~casd_outputs() {
    wipe(skey);
    wipe(creds);
}

namespace {

Bytes take(const sec_buffer_desc &b) {
    auto *p = static_cast<const std::uint8_t *>(b.value);
    return b.length > 0 && p ? Bytes(p, p + b.length) : Bytes{};
}

}  // namespace

int casd_exchange_daemon(const casd_request &req, casd_reply &rep) {
    // r borrows req's buffers, so req must outlive the marshalling. Name lengths count the NUL:
    // "none" goes out as 5.
    hba_request_t r{};
    r.req_magic = req.req_magic;
    r.req_version = req.req_version;
    r.req_flags = req.req_flags;
    r.req_uname = {static_cast<pv_int32_t>(req.req_uname.size() + 1),
                   const_cast<char *>(req.req_uname.c_str())};
    r.req_tname = {static_cast<pv_int32_t>(req.req_tname.size() + 1),
                   const_cast<char *>(req.req_tname.c_str())};
    r.req_creds = {
        static_cast<pv_int32_t>(req.req_creds.size()),
        req.req_creds.empty() ? nullptr : const_cast<std::uint8_t *>(req.req_creds.data())};
    cas_xdata_t request{{CAS_HDR_MAGIC, CAS_HDR_VERSION, CAS_SVC_HBAS, req.type, 0, 0, 0, 0}, {}};
    int rc = hba_marshal_request(&r, &request.data);
    if (rc) return rc;
    cas_xdata_t reply{};
    rc = cas_send_request_uds_bind(&request, &reply);
    cas_release_xdata(&request);
    // The transport turns the daemon's refusals of a whole envelope (busy,
    // no such service or request) into errors of the same numbers; they
    // are answers, not transport failures, and fail as such (23, 2651-038).
    if (rc == CAS_E_BUSY || rc == CAS_E_NOSERVICE || rc == CAS_E_NOREQUEST) {
        cu_set_no_error_1();
        rep.hdr_rcode = static_cast<std::uint32_t>(rc);
        return 0;
    }
    if (rc) return rc;
    rep.hdr_rcode = reply.hdr.hdr_rcode;
    if (rep.hdr_rcode != 0) {
        cas_release_xdata(&reply);
        return 0;
    }
    // Zeroed, because hba_release_reply below runs on it even when unmarshalling fails.
    hba_reply_t record{};
    rc = hba_unmarshal_reply(&reply.data, &record);
    cas_release_xdata(&reply);
    if (rc == 0) {
        try {
            rep.rep_rcode = record.rep_rcode;
            rep.skey = take(record.rep_skey.key_secret);
            rep.rep_creds = take(record.rep_creds);
            rep.rep_identity = take(record.rep_identity);
            // Takes the error over: record is left with the pointer rep had, so the daemon's error
            // is released by ~casd_reply and not along with the record.
            std::swap(rep.rep_error, record.rep_error);
        } catch (const std::bad_alloc &) {
            rc = fail(kMemory, kMsgMemory);
        }
    }
    hba_release_reply(&record);
    return rc;
}

casd_exchange_fn casd_exchange = casd_exchange_daemon;

std::uint32_t acquire_requestor_creds(std::uint32_t flags, const std::string &user,
                                      const std::string &host, casd_outputs &out) {
    std::uint32_t rc = call(kReqAcqc, flags, user, host, {}, out);
    if (rc != kOk) return rc;
    // A refused envelope leaves out as it came, so out has to come in empty for the refusal to be
    // reported here as kNoCreds.
    if (out.creds.empty() || out.skey.empty()) return fail(kNoCreds, kMsgBadCreds);
    return kOk;
}

std::uint32_t auth_requestor(const Bytes &creds, casd_outputs &out) {
    std::uint32_t rc = call(kReqAuth, 0, "none", "none", creds, out);
    if (rc != kOk) return rc;
    if (out.skey.empty() || !identity_ok(out.identity)) return fail(kNoCreds, kMsgBadCreds);
    return kOk;
}

std::uint32_t acquire_auth(const Bytes &creds, casd_outputs &out) {
    std::uint32_t rc = call(kReqAcqa, 1, "none", "none", creds, out);
    if (rc != kOk) return rc;
    if (out.creds.empty() || out.skey.empty() || !identity_ok(out.identity))
        return fail(kNoCreds, kMsgBadCreds);
    return kOk;
}

std::uint32_t auth_provider(const Bytes &creds, const char *target, casd_outputs &out) {
    std::uint32_t rc = call(kReqAuth, 0, "none", "none", creds, out);
    if (rc != kOk) return rc;
    // identity_ok comes first because strcmp relies on the NUL it proves. With an empty out, a
    // refused envelope ends here as kMismatch, not kNoCreds.
    if (!identity_ok(out.identity) ||
        std::strcmp(reinterpret_cast<const char *>(out.identity.data()), target ? target : "") != 0)
        return fail(kMismatch, kMsgMismatch);
    return kOk;
}

}  // namespace pv::unixmpm
