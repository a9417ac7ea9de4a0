// The hbas handlers: who the caller is, making credentials for it, and
// checking credentials that another host made.
#include "hba.h"

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pv/has.h>
#include <pv/sorbane.h>
#include <pwd.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "cas_int.h"
#include "fields_int.h"
#include "pool.h"

namespace {

// --- The host ---

std::time_t system_now() { return std::time(nullptr); }

int system_local_host(std::string *name) {
    char host[256] = {};
    if (gethostname(host, 255) != 0) return cas__set_error(CAS_E_SOCKET, CAS_M_2651_128);
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_CANONNAME;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res || !res->ai_canonname) {
        if (res) freeaddrinfo(res);
        return cas__set_error(CAS_E_HOSTNAME, CAS_M_2651_128);
    }
    *name = res->ai_canonname;
    freeaddrinfo(res);
    return 0;
}

int system_interface_name(const char *name, bool *match) {
    *match = false;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return cas__socket_error("getifaddrs", errno);
    for (ifaddrs *i = list; i && !*match; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        char host[NI_MAXHOST];
        // An address without a name matches nothing.
        if (getnameinfo(i->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0,
                        NI_NAMEREQD) == 0)
            *match = std::strcmp(host, name) == 0;
    }
    freeifaddrs(list);
    return 0;
}

const hba_host_hooks system_hooks = {system_now, system_local_host, system_interface_name};
const hba_host_hooks *hooks = &system_hooks;

// --- Accepted credentials, for the window ---

using digest = std::array<std::uint8_t, QUIB_SHA_LEN>;

// Every accepted credential stays until its stamp leaves the window: one
// dropped sooner could be presented again. What fills the set is bounded
// per share instead, the caller that presents and the host that made them,
// so that neither one local user nor the users of one trusted host can
// flush it or crowd everyone else out; and in all, against one caller with
// the credentials of many hosts, by refusing the caller that holds the most.
// An entry is a digest and a pointer into the shares, a fixed size whatever
// the host's name, so the bound in entries is one in bytes.
struct share {
    unsigned caller;
    std::string host;  // empty: none named
    bool operator<(const share &o) const {
        return caller != o.caller ? caller < o.caller : host < o.host;
    }
};
struct replay_set {
    std::mutex mutex;
    std::map<share, std::size_t> held;                      // entries of each share (none at 0)
    std::map<unsigned, std::size_t> of_caller;              // entries of each caller's shares
    std::map<digest, const share *> seen;                   // -> held's key of its share
    std::multimap<std::int64_t, const digest *> by_expiry;  // into seen's keys
    std::map<share, std::int64_t> logged;                   // shares refused when full: when logged
    std::map<unsigned, std::int64_t> logged_set;  // callers refused at the set's bound: when
    std::size_t total = kHbaReplayTotal;          // the set's bound
};
replay_set replays;

std::size_t replays_of_root() {
    auto it = replays.of_caller.find(0);
    return it == replays.of_caller.end() ? 0 : it->second;
}

void expire(std::int64_t now) {
    while (!replays.by_expiry.empty() && replays.by_expiry.begin()->first < now) {
        auto it = replays.seen.find(*replays.by_expiry.begin()->second);
        auto held = replays.held.find(*it->second);
        auto caller = replays.of_caller.find(held->first.caller);
        if (--caller->second == 0) replays.of_caller.erase(caller);
        replays.seen.erase(it);
        if (--held->second == 0) replays.held.erase(held);
        replays.by_expiry.erase(replays.by_expiry.begin());
    }
}

// Whether the set, at its bound, refuses caller: up to twice the bound
// only the caller that holds the most (and any that hold as much). Root is
// never refused here, so no user's flood can lock the administrator out:
// its entries stay within its shares' own bounds.
bool set_refuses(unsigned caller) {
    if (caller == 0) return false;
    const std::size_t n = replays.seen.size() - replays_of_root();
    if (n < replays.total) return false;
    if (n >= 2 * replays.total) return true;
    auto mine = replays.of_caller.find(caller);
    const std::size_t own = mine == replays.of_caller.end() ? 0 : mine->second;
    for (const auto &[other, count] : replays.of_caller)
        if (other != 0 && count > own) return false;
    return true;
}

// Whether a refusal is logged: once per window, however often it is
// refused.
template <typename K>
bool log_refusal(std::map<K, std::int64_t> &logged, const K &key, std::int64_t now) {
    auto [it, first] = logged.emplace(key, now);
    if (!first && now < it->second + kHbaWindow) return false;
    it->second = now;
    return true;
}

// --- Errors ---

int bad_param(const char *function, int position, std::uintptr_t value) {
    return cas__set_error(CAS_E_INTERNAL, CAS_M_2651_119, function, position,
                          static_cast<unsigned>(value & 0xffffffffu));
}
int corrupt() { return cas__set_error(CAS_E_NOTARGET, CAS_M_2651_130); }
int mismatch() { return cas__set_error(CAS_E_MISMATCH, CAS_M_2651_127); }

// A buffer that is cleared before it is freed.
struct wiped {
    sec_buffer_desc b{};
    ~wiped() { cas__wipe(&b); }
};
struct request_rec {
    hba_request_t r{};
    ~request_rec() { hba_release_request(&r); }
};
struct creds_rec {
    hba_creds_t c{};
    ~creds_rec() { hba_release_creds(&c); }
};
struct encdata_rec {
    hba_encdata_t e{};
    ~encdata_rec() { hba_release_encdata(&e); }
};

std::string text_of(const sec_buffer_desc &b) {
    if (!b.value || b.length <= 0) return {};
    return std::string(static_cast<const char *>(b.value),
                       strnlen(static_cast<const char *>(b.value), std::size_t(b.length)));
}

void wipe_string(std::string *s) {
    if (!s->empty()) explicit_bzero(s->data(), s->size());
    s->clear();
}

// A new NUL-ended copy of text, as the record writers take strings.
int set_text(sec_buffer_desc *b, const std::string &text) {
    auto *v = static_cast<char *>(std::malloc(text.size() + 1));
    if (!v) return cas__alloc_failed(__FILE__, __LINE__);
    std::memcpy(v, text.c_str(), text.size() + 1);
    b->value = v;
    b->length = static_cast<pv_int32_t>(text.size() + 1);
    return 0;
}

int set_bytes(sec_buffer_desc *b, const void *bytes, std::size_t n) {
    auto *v = std::malloc(n ? n : 1);
    if (!v) return cas__alloc_failed(__FILE__, __LINE__);
    if (n) std::memcpy(v, bytes, n);
    b->value = v;
    b->length = static_cast<pv_int32_t>(n);
    return 0;
}

void random_bytes(void *to, std::size_t n) {
    auto *p = static_cast<std::uint8_t *>(to);
    while (n > 0) {
        ssize_t got = getrandom(p, n, 0);
        if (got > 0) {
            p += got;
            n -= static_cast<std::size_t>(got);
        }
    }
}

// --- Reading the request ---

int read_request(const sec_buffer_desc *in, hba_request_t *r) {
    if (!in || !in->value || in->length <= 0) return bad_param("hba__request_create", 1, 0);
    int rc = hba_unmarshal_request(in, r);
    if (rc) return rc;
    if (r->req_magic != HBA_REQ_MAGIC) return bad_param("hba__request_create()", 1, r->req_magic);
    if (r->req_version != HBA_RECORD_VERSION)
        return bad_param("hba__request_create()", 1, r->req_version);
    if (text_of(r->req_uname).empty() || text_of(r->req_tname).empty())
        return bad_param("hba__user_create_from_data()", 1, 0);
    return 0;
}

// --- Who is at the other end ---

struct user {
    uid_t uid = 0;
    std::string name, host;
};

int user_name(uid_t uid, std::string *name) {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = hint > 0 ? std::size_t(hint) : 16384;
    for (;;) {
        std::vector<char> buf(size);
        passwd pw{}, *res = nullptr;
        int err = getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
        if (err == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (err != 0 || !res || !res->pw_name) return cas__set_error(CAS_E_NOUSER, CAS_M_2651_022);
        *name = res->pw_name;
        return 0;
    }
}

// The kernel names the caller's user; its socket file must still be its
// own socket, so a name swapped for a link to someone else's socket gives
// nothing.
int local_user(int fd, user *u) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
        return cas__socket_error("getpeername", errno);
    const std::size_t off = offsetof(sockaddr_un, sun_path);
    if (addr.sun_family != AF_UNIX || len <= off || addr.sun_path[0] == '\0')
        return cas__socket_error("getpeername", 0);
    const std::string path(addr.sun_path, strnlen(addr.sun_path, std::size_t(len) - off));
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
        return cas__socket_error("getsockopt", errno);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return cas__socket_error("stat", errno);
    if (!S_ISSOCK(st.st_mode) || st.st_uid != cred.uid)
        return cas__set_error(CAS_E_NOUSER, CAS_M_2651_022);
    u->uid = cred.uid;
    int rc = hooks->local_host(&u->host);
    return rc ? rc : user_name(cred.uid, &u->name);
}

// --- Making credentials ---

constexpr std::size_t kKeyLetters = 19, kKeyBytes = 26, kRandomBytes = 16;
constexpr pv_uint32_t kKeyType = 1;

// A new key per request: 19 random upper-case letters, NULs up to 26.
void session_key(std::uint8_t (&key)[kKeyBytes]) {
    std::memset(key, 0, sizeof key);
    for (std::size_t i = 0; i < kKeyLetters;) {
        std::uint8_t b;
        random_bytes(&b, 1);
        if (b < 26 * 9) key[i++] = static_cast<std::uint8_t>('A' + b % 26);
    }
}

int make_creds(const user &maker, const std::string &tuser, const std::string &thost,
               const std::uint8_t *key, sec_buffer_desc *out) {
    encdata_rec e;
    std::uint8_t random[kRandomBytes];
    random_bytes(random, sizeof random);
    e.e.enc_magic = HBA_ENC_MAGIC;
    e.e.enc_version = HBA_RECORD_VERSION;
    e.e.enc_timestamp = static_cast<pv_uint32_t>(hooks->now());
    int rc = set_text(&e.e.enc_hname, maker.host);
    if (!rc) rc = set_text(&e.e.enc_uname, maker.name);
    if (!rc) rc = set_text(&e.e.enc_tname, tuser + "@" + thost);
    if (!rc) rc = set_bytes(&e.e.enc_random, random, sizeof random);
    if (!rc && key) {
        e.e.enc_keytype = kKeyType;
        rc = set_bytes(&e.e.enc_key, key, kKeyBytes);
    }
    explicit_bzero(random, sizeof random);
    wiped priv, data;
    if (!rc) rc = hba__crypt_get_local_id(SEC_HAS_PRIVATE_KEY, &priv.b);
    if (!rc) rc = hba_marshal_encdata(&e.e, &data.b);
    if (!rc) rc = hba__crypt_encdata(&priv.b, &data.b);
    if (rc) return rc;
    creds_rec c;
    c.c.cred_magic = HBA_CRED_MAGIC;
    c.c.cred_version = HBA_RECORD_VERSION;
    c.c.cred_algo = 0;
    rc = set_text(&c.c.cred_hname, maker.host);
    if (rc) return rc;
    c.c.cred_encdata = data.b;
    data.b = {};
    return hba_marshal_creds(&c.c, out);
}

// --- Checking credentials ---

// The plaintext exactly as our writer lays it out: every byte of every
// decrypted block is one of its fields or the zero fill after its end label.
// Unpadded blocks under exponent 3 let anyone pick a block's top and bottom
// bytes by integer cube roots, with whatever the roots give in between; a
// reader that skipped such bytes anywhere (after a string's NUL, in a field
// of any length) would read them as credentials.
const char *plaintext_fault(const sec_buffer_desc *in, hba_encdata_t *e) {
    const cas_field fields[] = {
        {0xB0E1, cas_kind::u32, &e->enc_magic},     {0xB0E2, cas_kind::u32, &e->enc_version},
        {0xB0E3, cas_kind::u32, &e->enc_timestamp}, {0xB0E4, cas_kind::str, &e->enc_hname},
        {0xB0E5, cas_kind::str, &e->enc_uname},     {0xB0EA, cas_kind::str, &e->enc_tname},
        {0xB0E6, cas_kind::bytes, &e->enc_random},  {0xB0E7, cas_kind::u32, &e->enc_keytype},
        {0xB0E8, cas_kind::bytes, &e->enc_key},     {0xB0E9, cas_kind::bytes, &e->enc_reserved},
    };
    if (!in || !in->value || in->length <= 0) return "no plaintext";
    const auto *p = static_cast<const pv_uint8_t *>(in->value);
    const pv_uint8_t *end = p + in->length;
    for (const cas_field &f : fields) {
        if (end - p < 6 || cas__unencode_16int(p) != f.label)
            return "a field missing or out of place";
        p += 2;
        const pv_uint32_t n = cas__unencode_32int(p);
        if (n > std::size_t(end - p) - 4) return "a field longer than the plaintext";
        // A string's NUL is its last byte: nothing hides behind it.
        if (f.kind == cas_kind::str && (n < 2 || std::memchr(p + 4, 0, n) != p + 4 + n - 1))
            return "a string empty or with bytes after its NUL";
        if (cas__read_field(f, &p, end) != 0) return "a field that does not read";
    }
    if (end - p < 2 || cas__unencode_16int(p) != HBA_ENC_END)
        return "no end label after the last field";
    for (p += 2; p < end; ++p)
        if (*p != 0) return "bytes other than zero after the end label";
    if (e->enc_magic != HBA_ENC_MAGIC || e->enc_version != HBA_RECORD_VERSION)
        return "not magic gufy version 1";
    if (e->enc_random.length != 0 && e->enc_random.length != pv_int32_t(kRandomBytes))
        return "random bytes neither empty nor 16";
    if (e->enc_reserved.length != 0) return "reserved bytes not empty";
    const bool keyed = e->enc_key.length != 0;
    if (keyed ? e->enc_key.length != pv_int32_t(kKeyBytes) || e->enc_keytype != kKeyType
              : e->enc_keytype != 0)
        return "a session key other than none or 26 bytes of type 1";
    return nullptr;
}

int check_target(const std::string &tname, const std::string &local_user,
                 const std::string &local_host) {
    const std::size_t at = tname.find('@');
    if (at == std::string::npos) return bad_param("hba__creds_validate", 1, 0);
    if (tname.compare(0, at, local_user) != 0) return mismatch();
    const std::string host = tname.substr(at + 1);
    if (host == local_host) return 0;
    bool match = false;
    int rc = hooks->interface_name(host.c_str(), &match);
    if (rc) return rc;
    return match ? 0 : mismatch();
}

}  // namespace

hba_checked::~hba_checked() { wipe_string(&key); }

void hba__set_host_hooks(const hba_host_hooks *h) { hooks = h ? h : &system_hooks; }

int hba__read_plaintext(const sec_buffer_desc *in, hba_encdata_t *e, const char **why) {
    const char *fault = plaintext_fault(in, e);
    if (why) *why = fault;
    if (!fault) return 0;
    cas__trace_refusal("credentials refused: plaintext", fault);
    return corrupt();
}

void hba__clear_replay_set() {
    std::lock_guard<std::mutex> lock(replays.mutex);
    replays.by_expiry.clear();
    replays.seen.clear();
    replays.held.clear();
    replays.of_caller.clear();
    replays.logged.clear();
    replays.logged_set.clear();
}

void hba__set_replay_total(std::size_t entries) {
    std::lock_guard<std::mutex> lock(replays.mutex);
    replays.total = entries ? entries : kHbaReplayTotal;
}

std::size_t hba__replay_entries() {
    std::lock_guard<std::mutex> lock(replays.mutex);
    return replays.seen.size();
}

int hba__first_use(unsigned caller, const std::string &host, const sec_buffer_desc *encdata,
                   std::int64_t stamp, std::int64_t now) {
    digest d;
    Quib_sha(nullptr, encdata->value, static_cast<std::uint32_t>(encdata->length), d.data());
    const share mine{caller, host};
    const std::size_t bound = host.empty() ? kHbaReplayPerCaller : kHbaReplayPerHost;
    bool log = false, share_full = false;
    std::size_t in_set = 0;
    {
        std::lock_guard<std::mutex> lock(replays.mutex);
        expire(now);
        if (replays.seen.count(d)) return corrupt();
        auto held = replays.held.find(mine);
        share_full = held != replays.held.end() && held->second >= bound;
        if (share_full) {
            log = log_refusal(replays.logged, mine, now);
        } else if (set_refuses(caller)) {
            in_set = replays.seen.size();
            log = log_refusal(replays.logged_set, caller, now);
        } else {
            if (held == replays.held.end()) held = replays.held.emplace(mine, 0).first;
            auto it = replays.seen.emplace(d, &held->first).first;
            replays.by_expiry.emplace(stamp + kHbaWindow, &it->first);
            ++held->second;
            ++replays.of_caller[caller];
            return 0;
        }
    }
    // Logged outside the set's lock, which stays a leaf.
    if (log && !share_full)
        cas__log_failure(nullptr, nullptr, __FILE__, __LINE__, "1.1",
                         "the set of credentials accepted within the window holds %zu, uid %u "
                         "the most of them: its new ones refused until they expire",
                         in_set, caller);
    else if (log && host.empty())
        cas__log_failure(nullptr, nullptr, __FILE__, __LINE__, "1.1",
                         "uid %u holds %zu credentials accepted within the window: refused "
                         "until they expire",
                         caller, bound);
    else if (log)
        cas__log_failure(nullptr, nullptr, __FILE__, __LINE__, "1.1",
                         "uid %u holds %zu credentials of host %s accepted within the window: "
                         "that host's refused until they expire",
                         caller, bound, host.c_str());
    cas__trace_refusal(!share_full    ? "credentials refused: the set at its bound"
                       : host.empty() ? "credentials refused: caller at its bound"
                                      : "credentials refused: the maker's share at its bound",
                       "accepted credentials");
    return cas__set_error(CAS_E_BUSY, CAS_M_2651_024);
}

int hba__check_creds(const std::string &local_user, const std::string &local_host,
                     const sec_buffer_desc *in, hba_checked *out, unsigned caller) {
    creds_rec c;
    int rc = hba_unmarshal_creds(in, &c.c);
    if (rc) return rc;
    const std::string maker = text_of(c.c.cred_hname);
    wiped pub, plain;
    rc = hba__crypt_get_target_id(maker.c_str(), &pub.b);
    if (rc) return rc;
    if (!c.c.cred_encdata.value || c.c.cred_encdata.length <= 0) return corrupt();
    rc = set_bytes(&plain.b, c.c.cred_encdata.value, std::size_t(c.c.cred_encdata.length));
    if (!rc) rc = hba__crypt_decdata(&pub.b, &plain.b);
    if (rc) return rc;
    encdata_rec e;
    rc = hba__read_plaintext(&plain.b, &e.e, nullptr);
    if (rc) return rc;
    rc = check_target(text_of(e.e.enc_tname), local_user, local_host);
    if (rc) return rc;
    if (c.c.cred_hname.length != e.e.enc_hname.length ||
        (c.c.cred_hname.length > 0 && std::memcmp(c.c.cred_hname.value, e.e.enc_hname.value,
                                                  std::size_t(c.c.cred_hname.length)) != 0))
        return cas__set_error(CAS_E_HOSTDIFF, CAS_M_2651_021);
    const std::int64_t now = hooks->now(), stamp = e.e.enc_timestamp;
    if (stamp < now - kHbaWindow || stamp > now + kHbaWindow)
        return cas__set_error(CAS_E_NOTARGET, CAS_M_2651_129);
    rc = hba__first_use(caller, maker, &c.c.cred_encdata, stamp, now);
    if (rc) return rc;
    out->user = text_of(e.e.enc_uname);
    out->host = text_of(e.e.enc_hname);
    if (e.e.enc_key.value && e.e.enc_key.length > 0) {
        out->key_type = e.e.enc_keytype;
        out->key.assign(static_cast<const char *>(e.e.enc_key.value),
                        std::size_t(e.e.enc_key.length));
    }
    return 0;
}

namespace {

// Every reply: magic, version 1, flags 0; a failure carries the current
// error and no key or credentials, but whatever identity was set.
int answer(hba_reply_t *r, int rc, sec_buffer_desc *reply) {
    r->rep_magic = HBA_REP_MAGIC;
    r->rep_version = HBA_RECORD_VERSION;
    r->rep_flags = 0;
    r->rep_rcode = static_cast<pv_uint32_t>(rc);
    if (rc) {
        cu_get_error_1(&r->rep_error);
        cas__wipe(&r->rep_skey.key_secret);
        r->rep_skey.key_type = 0;
        cas__wipe(&r->rep_creds);
    }
    int wrc = hba_marshal_reply(r, reply);
    hba_release_reply(r);
    if (wrc) {
        cas__wipe(reply);
        return bad_param("hba__reply_construct_error_handle", 1, 0);
    }
    return rc;
}

int set_identity(hba_reply_t *r, const hba_checked &client) {
    int rc = set_text(&r->rep_identity, client.user + "@" + client.host);
    if (!rc && !client.key.empty()) {
        r->rep_skey.key_type = client.key_type;
        rc = set_bytes(&r->rep_skey.key_secret, client.key.data(), client.key.size());
    }
    return rc;
}

}  // namespace

int hba_acquire_creds(cas_queue_element *element, sec_buffer_desc *request,
                      sec_buffer_desc *reply) {
    hba_reply_t r{};
    request_rec req;
    user me;
    int rc = read_request(request, &req.r);
    if (!rc) rc = local_user(element->socket, &me);
    std::uint8_t key[kKeyBytes];
    session_key(key);
    if (!rc)
        rc = make_creds(me, text_of(req.r.req_uname), text_of(req.r.req_tname), key, &r.rep_creds);
    if (!rc) {
        r.rep_skey.key_type = kKeyType;
        rc = set_bytes(&r.rep_skey.key_secret, key, sizeof key);
    }
    explicit_bzero(key, sizeof key);
    return answer(&r, rc, reply);
}

namespace {

// What auth and acqa share: the request, the server's identity, the check
// of the presented credentials, and the client's identity in the reply.
int check_presented(cas_queue_element *element, const sec_buffer_desc *request, user *me,
                    hba_checked *client, hba_reply_t *r) {
    request_rec req;
    int rc = read_request(request, &req.r);
    if (!rc) rc = local_user(element->socket, me);
    if (!rc) rc = hba__check_creds(me->name, me->host, &req.r.req_creds, client, me->uid);
    if (!rc) rc = set_identity(r, *client);
    return rc;
}

}  // namespace

int hba_authenticate(cas_queue_element *element, sec_buffer_desc *request, sec_buffer_desc *reply) {
    hba_reply_t r{};
    user me;
    hba_checked client;
    return answer(&r, check_presented(element, request, &me, &client, &r), reply);
}

int hba_acquire_authenticate(cas_queue_element *element, sec_buffer_desc *request,
                             sec_buffer_desc *reply) {
    hba_reply_t r{};
    user me;
    hba_checked client;
    int rc = check_presented(element, request, &me, &client, &r);
    if (!rc) rc = make_creds(me, client.user, client.host, nullptr, &r.rep_creds);
    return answer(&r, rc, reply);
}
