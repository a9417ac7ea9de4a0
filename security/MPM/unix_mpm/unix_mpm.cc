// The mpm_ routines of the unix mechanism module.
#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pthread.h>
#include <pv/pvsec_unixmpm_msgtbl.h>
#include <pv/sec_mpm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "unix_mpm.h"

namespace pv::unixmpm {

std::uint32_t fail(std::uint32_t status, int msg, ...) {
    va_list args;
    va_start(args, msg);
    cu_vset_error_1(static_cast<int>(status), nullptr, "pvsec_unixmpm.cat", 1, msg,
                    cu_mesgtbl_pvsec_unixmpm_msg[msg], args);
    va_end(args);
    return status;
}

void free_pac(mpm_unix_pac_s *pac) {
    std::free(pac->path);
    std::free(pac->user.name);
    std::free(pac->group.name);
    for (int i = 0; i < pac->grpcnt; ++i) std::free(pac->grplist[i].name);
    std::free(pac->grplist);
    *pac = mpm_unix_pac_s{};
}

void clear_ctx(mpm_ctx_token_s *ctx) {
    free_pac(&ctx->unix_pac);
    if (ctx->skey.value) {
        explicit_bzero(ctx->skey.value, static_cast<std::size_t>(ctx->skey.length));
        std::free(ctx->skey.value);
    }
    ctx->skey = sec_buffer_desc{};
}

std::uint32_t read_identity(const sec_buffer_desc *identity, std::int32_t *uid, const char **name) {
    // 0x01 | uid | name and its NUL, all inside the buffer.
    if (!identity || !identity->value || identity->length < 6)
        return fail(kBadBuffer, kMsgBadBuffer);
    const auto *p = static_cast<const std::uint8_t *>(identity->value);
    std::size_t n = static_cast<std::size_t>(identity->length);
    if (p[0] == 0 || !std::memchr(p + 5, 0, n - 5)) return fail(kBadBuffer, kMsgBadBuffer);
    std::memcpy(uid, p + 1, sizeof *uid);
    *name = reinterpret_cast<const char *>(p + 5);
    return kOk;
}

namespace {

pthread_once_t init_once = PTHREAD_ONCE_INIT;
void init_module() {}

char *copy(const char *s) {
    auto *d = static_cast<char *>(std::malloc(std::strlen(s) + 1));
    if (d) std::strcpy(d, s);
    return d;
}

mpm_svc_token_s *svc_of(mpm_token_t t) {
    auto *s = static_cast<mpm_svc_token_s *>(t);
    return s && s->magic == kSvcMagic ? s : nullptr;
}

mpm_ctx_token_s *ctx_of(mpm_token_t t) {
    auto *c = static_cast<mpm_ctx_token_s *>(t);
    return c && c->magic == kCtxMagic ? c : nullptr;
}

bool one_kind(std::uint32_t state) {
    return ((state & kCtxUnix) != 0) != ((state & kCtxInet) != 0);
}

void destroy_ctx(mpm_ctx_token_s *ctx) {
    clear_ctx(ctx);
    ctx->magic = 0;
    std::free(ctx);
}

// Takes the context of a failed step away from the caller.
std::uint32_t drop(mpm_token_t *handle, std::uint32_t rc) {
    if (auto *ctx = ctx_of(*handle)) destroy_ctx(ctx);
    *handle = nullptr;
    return rc;
}

void take(Bytes &from, sec_buffer_desc *to) {
    to->value = std::malloc(from.size());
    if (!to->value) return;
    std::memcpy(to->value, from.data(), from.size());
    to->length = static_cast<pv_int32_t>(from.size());
}

// A mechanism token: head, flags, body.
std::uint32_t make_token(std::uint8_t flags, const void *body, std::size_t n, sec_buffer_t out) {
    auto *p = static_cast<std::uint8_t *>(std::malloc(n + 2));
    if (!p) return fail(kMemory, kMsgMemory);
    p[0] = kTokHead;
    p[1] = flags;
    if (n) std::memcpy(p + 2, body, n);
    out->value = p;
    out->length = static_cast<pv_int32_t>(n + 2);
    return kOk;
}

// Credentials followed by their 0 byte.
std::uint32_t make_creds_token(std::uint8_t flags, const Bytes &creds, sec_buffer_t out) {
    Bytes body;
    try {
        body = creds;
        body.push_back(0);
    } catch (const std::bad_alloc &) {
        return fail(kMemory, kMsgMemory);
    }
    std::uint32_t rc = make_token(flags, body.data(), body.size(), out);
    explicit_bzero(body.data(), body.size());
    return rc;
}

// The peer's token, read within its length. kind: kTokUnix or kTokInet.
struct PeerToken {
    std::uint8_t flags = 0;
    const char *path = nullptr;  // UNIX: the NUL-terminated path
    Bytes creds;                 // TCP: bytes 2 to length - 2
};

std::uint32_t read_token(const sec_buffer_desc *in, PeerToken *t) {
    if (!in->value || in->length < 2) return fail(kBadBuffer, kMsgBadBuffer);
    const auto *p = static_cast<const std::uint8_t *>(in->value);
    std::size_t n = static_cast<std::size_t>(in->length);
    t->flags = p[1];
    bool uds = t->flags & kTokUnix, inet = t->flags & kTokInet;
    if (uds == inet) return fail(kCreds, kMsgCreds);
    if (uds) {
        if (!std::memchr(p + 2, 0, n - 2)) return fail(kBadBuffer, kMsgBadBuffer);
        t->path = reinterpret_cast<const char *>(p + 2);
    } else {
        if (n < 3) return fail(kBadBuffer, kMsgBadBuffer);
        try {
            t->creds.assign(p + 2, p + n - 1);
        } catch (const std::bad_alloc &) {
            return fail(kMemory, kMsgMemory);
        }
    }
    return kOk;
}

// The daemon's session key and, on the server, the client's identity.
std::uint32_t keep_daemon_outputs(mpm_ctx_token_s *ctx, casd_outputs &out, bool identity) {
    sec_buffer_desc key{};
    take(out.skey, &key);
    if (!key.value) return fail(kMemory, kMsgMemory);
    char *name = nullptr;
    if (identity) {
        name = copy(reinterpret_cast<const char *>(out.identity.data()));
        if (!name) {
            explicit_bzero(key.value, static_cast<std::size_t>(key.length));
            std::free(key.value);
            return fail(kMemory, kMsgMemory);
        }
        std::free(ctx->unix_pac.user.name);
        ctx->unix_pac.user.name = name;
        ctx->unix_pac.user.unix_id = -1;
    }
    if (ctx->skey.value) {
        explicit_bzero(ctx->skey.value, static_cast<std::size_t>(ctx->skey.length));
        std::free(ctx->skey.value);
    }
    ctx->skey = key;
    return kOk;
}

std::uint32_t copy_name(mpm_token_t token, pv_int32_t *length, char *buffer) {
    auto *ctx = ctx_of(token);
    if (!ctx || !(ctx->state & kCtxEstablished) || !ctx->unix_pac.user.name)
        return fail(kToken, kMsgToken);
    if (!length || !buffer) return fail(kArgs, kMsgArgs, "mpm_get_client_name");
    pv_int32_t need = static_cast<pv_int32_t>(std::strlen(ctx->unix_pac.user.name) + 1);
    if (*length < need) {
        *length = need;
        return kMemory;
    }
    std::memcpy(buffer, ctx->unix_pac.user.name, static_cast<std::size_t>(need));
    *length = need;
    return kOk;
}

// The host's official name, by address for a dotted address.
std::uint32_t official_name(const char *host, std::string *name) {
    struct in_addr addr {};
    bool by_address = inet_pton(AF_INET, host, &addr) == 1;
    std::size_t size = 16 * 1024;
    for (;;) {
        std::string buf(size, '\0');
        struct hostent he, *res = nullptr;
        int herr = 0;
        int err = by_address ? gethostbyaddr_r(&addr, sizeof addr, AF_INET, &he, buf.data(),
                                               buf.size(), &res, &herr)
                             : gethostbyname_r(host, &he, buf.data(), buf.size(), &res, &herr);
        if (err == ERANGE && size < (1u << 20)) {
            size *= 2;
            continue;
        }
        if (err != 0 || !res || !res->h_name) return fail(kNoHost, kMsgNoHost);
        *name = res->h_name;
        return kOk;
    }
}

}  // namespace

}  // namespace pv::unixmpm

using namespace pv::unixmpm;

extern "C" {

void mpm_init(void) { pthread_once(&init_once, init_module); }

pv_uint32_t mpm_start(pv_uint32_t *minor, pv_uint32_t, mpm_token_t *svc_token) {
    *minor = 0;
    if (!svc_token) return fail(kArgs, kMsgArgs, "mpm_start");
    auto *svc = static_cast<mpm_svc_token_s *>(std::calloc(1, sizeof(mpm_svc_token_s)));
    if (!svc) return fail(kMemory, kMsgMemory);
    svc->magic = kSvcMagic;
    svc->state = kSvcStarted;
    *svc_token = svc;
    return kOk;
}

pv_uint32_t mpm_end(pv_uint32_t *minor, pv_uint32_t, mpm_token_t svc_token) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc) return fail(kToken, kMsgToken);
    free_pac(&svc->unix_pac);
    svc->magic = 0;
    std::free(svc);
    return kOk;
}

pv_uint32_t mpm_cleanup(pv_uint32_t *minor) {
    *minor = 0;
    return kOk;
}

pv_uint32_t mpm_get_my_id(pv_uint32_t *minor) {
    *minor = 0;
    return kOk;
}

pv_uint32_t mpm_release_identity(pv_uint32_t *minor, void *identity) {
    *minor = 0;
    std::free(identity);
    return kOk;
}

// Records root as the process's identity; root only.
static pv_uint32_t record_root(mpm_svc_token_s *svc) {
    if (geteuid() != 0) return fail(kCreds, kMsgCreds);
    char *name = copy("root");
    if (!name) return fail(kMemory, kMsgMemory);
    std::free(svc->unix_pac.user.name);
    svc->unix_pac.user.name = name;
    svc->unix_pac.user.unix_id = 0;
    return kOk;
}

pv_uint32_t mpm_login_as_client(pv_uint32_t *minor, char *, mpm_token_t svc_token) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc || !(svc->state & kSvcStarted)) return fail(kToken, kMsgToken);
    return record_root(svc);
}

pv_uint32_t mpm_login_as_service(pv_uint32_t *minor, char *, mpm_token_t svc_token) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc || !(svc->state & kSvcStarted)) return fail(kToken, kMsgToken);
    std::uint32_t rc = record_root(svc);
    if (rc != kOk) return rc;
    svc->process_id = getpid();
    svc->state |= kSvcCreds;
    return kOk;
}

pv_uint32_t mpm_login_as_user(pv_uint32_t *minor, sec_buffer_t identity, void *, pv_uint32_t,
                              mpm_token_t svc_token) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc) return fail(kToken, kMsgToken);
    std::int32_t uid = 0;
    const char *full = nullptr;
    std::uint32_t rc = read_identity(identity, &uid, &full);
    if (rc != kOk) return rc;
    std::string login;
    gid_t gid = 0;
    rc = login_name(static_cast<uid_t>(uid), &login, &gid);
    if (rc != kOk) return rc;
    const char *at = std::strchr(full, '@');
    std::size_t len = at ? static_cast<std::size_t>(at - full) : std::strlen(full);
    if (login.size() != len || login.compare(0, len, full, len) != 0)
        return fail(kUserInfo, kMsgUserInfo);
    char *name = copy(full);
    if (!name) return fail(kMemory, kMsgMemory);
    // Groups first: once the uid has changed the process could not.
    if (initgroups(login.c_str(), gid) != 0 || setgid(gid) != 0 ||
        setuid(static_cast<uid_t>(uid)) != 0) {
        std::free(name);
        return fail(kUserInfo, kMsgUserInfo);
    }
    std::free(svc->unix_pac.user.name);
    svc->unix_pac.user.name = name;
    svc->unix_pac.user.unix_id = uid;
    return kOk;
}

pv_uint32_t mpm_renew_identity(pv_uint32_t *minor, mpm_token_t, time_t *lifetime) {
    *minor = 0;
    if (lifetime) *lifetime = -1;
    return kOk;
}

pv_uint32_t mpm_set_ctx_attribute(pv_uint32_t *minor, mpm_token_t svc_token, pv_uint32_t attribute,
                                  void *data, mpm_token_t *ctx_token) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc || !(svc->state & kSvcStarted)) return fail(kToken, kMsgToken);
    auto *info = static_cast<sec_socket_info_t>(data);
    if (attribute != 1 || !info || !ctx_token)
        return fail(kArgs, kMsgArgs, "mpm_set_ctx_attribute");
    bool uds = info->type & kSockUnix, inet = info->type & kSockInet;
    if (uds == inet) return fail(kArgs, kMsgArgs, "mpm_set_ctx_attribute");
    bool bound = uds && !(info->type & kSockNoBind);
    if (bound && (!info->path || std::strlen(info->path) > kMaxPath))
        return fail(kArgs, kMsgArgs, "mpm_set_ctx_attribute");
    if (info->fd < 0) return fail(kSocket, kMsgSocket);

    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(info->fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        *minor = static_cast<std::uint32_t>(errno);
        return fail(kSocket, kMsgSocketErrno, errno);
    }
    if (ss.ss_family != (uds ? AF_UNIX : AF_INET)) {
        *minor = static_cast<std::uint32_t>(EAFNOSUPPORT);
        return fail(kSocket, kMsgSocketErrno, EAFNOSUPPORT);
    }
    auto *ctx = static_cast<mpm_ctx_token_s *>(std::calloc(1, sizeof(mpm_ctx_token_s)));
    if (!ctx) return fail(kMemory, kMsgMemory);
    ctx->magic = kCtxMagic;
    ctx->state = kCtxCreated | (uds ? kCtxUnix : kCtxInet);
    ctx->service_token = svc;
    ctx->unix_pac.socket = info->fd;
    if (bound && !(ctx->unix_pac.path = copy(info->path))) {
        std::free(ctx);
        return fail(kMemory, kMsgMemory);
    }
    *ctx_token = ctx;
    return kOk;
}

pv_uint32_t mpm_get_target_name(pv_uint32_t *minor, mpm_token_t svc_token, char *service,
                                char *host, pv_int32_t *length, char *buffer) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc || !(svc->state & kSvcStarted)) return fail(kToken, kMsgToken);
    if (!service || !host || !length || !buffer)
        return fail(kArgs, kMsgArgs, "mpm_get_target_name");
    std::string official;
    std::uint32_t rc = official_name(host, &official);
    if (rc != kOk) return rc;
    std::string name = "root@" + official;
    pv_int32_t need = static_cast<pv_int32_t>(name.size() + 1);
    if (*length < need) {
        *length = need;
        return kMemory;
    }
    std::memset(buffer, 0, static_cast<std::size_t>(*length));
    std::memcpy(buffer, name.c_str(), name.size() + 1);
    return kOk;
}

pv_uint32_t mpm_start_sec_context(pv_uint32_t *minor, mpm_token_t svc_token, char *target,
                                  pv_uint32_t flags, mpm_token_t *ctx_token, sec_buffer_t out) {
    *minor = 0;
    auto *svc = svc_of(svc_token);
    if (!svc) return fail(kToken, kMsgToken);
    svc->state |= kSvcCreds;
    if (!ctx_token || !out) return fail(kArgs, kMsgArgs, "mpm_start_sec_context");
    *out = sec_buffer_desc{};
    auto *ctx = ctx_of(*ctx_token);
    if (!ctx) return fail(kToken, kMsgToken);
    if (!one_kind(ctx->state)) return drop(ctx_token, fail(kToken, kMsgToken));
    bool mutual = flags & 1;
    std::uint8_t tflags = mutual ? kTokMutual : 0;
    std::uint32_t rc;
    if (ctx->state & kCtxUnix) {
        if (!ctx->unix_pac.path)
            return drop(ctx_token, fail(kArgs, kMsgArgs, "mpm_start_sec_context"));
        rc = make_token(tflags | kTokUnix, ctx->unix_pac.path, std::strlen(ctx->unix_pac.path) + 1,
                        out);
    } else {
        const char *at = target ? std::strchr(target, '@') : nullptr;
        if (!at || static_cast<std::size_t>(at - target) > kMaxUser ||
            std::strlen(at + 1) > kMaxHost)
            return drop(ctx_token, fail(kArgs, kMsgArgs, "mpm_start_sec_context"));
        char *name = copy(target);
        if (!name) return drop(ctx_token, fail(kMemory, kMsgMemory));
        std::free(ctx->unix_pac.user.name);
        ctx->unix_pac.user.name = name;
        casd_outputs got;
        rc = acquire_requestor_creds(flags,
                                     std::string(target, static_cast<std::size_t>(at - target)),
                                     std::string(at + 1), got);
        if (rc == kOk) rc = keep_daemon_outputs(ctx, got, false);
        if (rc == kOk) rc = make_creds_token(tflags | kTokInet, got.creds, out);
    }
    if (rc != kOk) return drop(ctx_token, rc);
    ctx->state |= mutual ? kCtxMutual : kCtxEstablished;
    return mutual ? kContinue : kOk;
}

pv_uint32_t mpm_receive_sec_context(pv_uint32_t *minor, mpm_token_t svc_token, sec_buffer_t in,
                                    mpm_token_t *ctx_token, sec_buffer_t out, pv_uint32_t *flags) {
    *minor = 0;
    if (flags) *flags = 0;
    auto *svc = svc_of(svc_token);
    if (!svc || !(svc->state & kSvcCreds)) return fail(kToken, kMsgToken);
    if (!ctx_token) return fail(kArgs, kMsgArgs, "mpm_receive_sec_context");
    auto *ctx = ctx_of(*ctx_token);
    if (!ctx || !one_kind(ctx->state)) return fail(kToken, kMsgToken);
    if (!in || !out) return fail(kArgs, kMsgArgs, "mpm_receive_sec_context");
    *out = sec_buffer_desc{};
    PeerToken t;
    std::uint32_t rc = read_token(in, &t);
    if (rc != kOk) return drop(ctx_token, rc);
    bool mutual = t.flags & kTokMutual;
    casd_outputs got;
    if ((t.flags & kTokUnix) && (ctx->state & kCtxUnix)) {
        rc = auth_on_uds(minor, ctx, t.path);
        if (rc == kOk && mutual) rc = make_token(kTokMutual | kTokUnix, "", 1, out);
    } else if ((t.flags & kTokInet) && (ctx->state & kCtxInet)) {
        rc = mutual ? acquire_auth(t.creds, got) : auth_requestor(t.creds, got);
        if (rc == kOk) rc = keep_daemon_outputs(ctx, got, true);
        if (rc == kOk && mutual) rc = make_creds_token(kTokMutual | kTokInet, got.creds, out);
    } else {
        rc = fail(kCreds, kMsgCreds);
    }
    if (!t.creds.empty()) explicit_bzero(t.creds.data(), t.creds.size());
    if (rc != kOk) {
        if (out->value) std::free(out->value);
        *out = sec_buffer_desc{};
        return drop(ctx_token, rc == kHostTrust ? kUnauth : rc);
    }
    ctx->state |= kCtxEstablished;
    return kOk;
}

pv_uint32_t mpm_complete_sec_context(pv_uint32_t *minor, sec_buffer_t in, mpm_token_t ctx_token,
                                     sec_buffer_t out) {
    *minor = 0;
    if (!in || !in->length || !in->value) return fail(kArgs, kMsgArgs, "mpm_complete_sec_context");
    auto *ctx = ctx_of(ctx_token);
    if (!ctx || !(ctx->state & kCtxMutual) || !one_kind(ctx->state)) return fail(kToken, kMsgToken);
    if (out) *out = sec_buffer_desc{};
    PeerToken t;
    std::uint32_t rc = read_token(in, &t);
    if (rc == kOk) {
        if ((t.flags & kTokUnix) && (ctx->state & kCtxUnix)) {
            rc = auth_on_uds(minor, ctx, nullptr);
        } else if ((t.flags & kTokInet) && (ctx->state & kCtxInet)) {
            casd_outputs got;
            rc = auth_provider(t.creds, ctx->unix_pac.user.name, got);
            if (!t.creds.empty()) explicit_bzero(t.creds.data(), t.creds.size());
            if (rc == kOk) ctx->unix_pac.user.unix_id = -1;
        } else {
            rc = fail(kCreds, kMsgCreds);
        }
    }
    if (rc != kOk) {
        // The library still holds the handle: keep an empty shell that only
        // mpm_end_context accepts.
        clear_ctx(ctx);
        ctx->magic = kCtxReleased;
        ctx->state = 0;
        return rc;
    }
    ctx->state = (ctx->state & ~kCtxMutual) | kCtxEstablished;
    return kOk;
}

pv_uint32_t mpm_get_ctx_lifetime(pv_uint32_t *minor, mpm_token_t, pv_int32_t *lifetime) {
    *minor = 0;
    if (lifetime) *lifetime = -1;
    return kOk;
}

static pv_uint32_t pass_through(mpm_token_t ctx_token, sec_buffer_t in, sec_buffer_t out,
                                const char *routine) {
    if (!ctx_of(ctx_token)) return fail(kToken, kMsgToken);
    if (!in || !out || in->length < 0 || (in->length > 0 && !in->value))
        return fail(kArgs, kMsgArgs, routine);
    *out = sec_buffer_desc{};
    if (in->length == 0) return kOk;
    out->value = std::malloc(static_cast<std::size_t>(in->length));
    if (!out->value) return fail(kMemory, kMsgMemory);
    std::memcpy(out->value, in->value, static_cast<std::size_t>(in->length));
    out->length = in->length;
    return kOk;
}

pv_uint32_t mpm_prepare_data(pv_uint32_t *minor, mpm_token_t ctx_token, pv_uint32_t,
                             sec_buffer_t in, sec_buffer_t out) {
    *minor = 0;
    return pass_through(ctx_token, in, out, "mpm_prepare_data");
}

pv_uint32_t mpm_process_data(pv_uint32_t *minor, mpm_token_t ctx_token, sec_buffer_t in,
                             sec_buffer_t out) {
    *minor = 0;
    return pass_through(ctx_token, in, out, "mpm_process_data");
}

pv_uint32_t mpm_end_context(pv_uint32_t *minor, mpm_token_t ctx_token) {
    *minor = 0;
    auto *ctx = static_cast<mpm_ctx_token_s *>(ctx_token);
    if (ctx && ctx->magic == kCtxReleased) {
        ctx->magic = 0;
        std::free(ctx);
        return kOk;
    }
    if (!ctx_of(ctx)) return fail(kToken, kMsgToken);
    // The client's bound file, and only when it is still a socket.
    struct stat sb;
    if (ctx->unix_pac.path && lstat(ctx->unix_pac.path, &sb) == 0 && S_ISSOCK(sb.st_mode))
        unlink(ctx->unix_pac.path);
    destroy_ctx(ctx);
    return kOk;
}

pv_uint32_t mpm_get_error_msg(pv_uint32_t *minor, pv_uint32_t, pv_uint32_t, pv_int32_t *length,
                              char *) {
    *minor = 0;
    if (length) *length = 0;
    return kOk;
}

pv_uint32_t mpm_get_client_name(pv_uint32_t *minor, mpm_token_t ctx_token, pv_int32_t *length,
                                char *buffer) {
    *minor = 0;
    return copy_name(ctx_token, length, buffer);
}

pv_uint32_t mpm_get_mapped_name(pv_uint32_t *minor, mpm_token_t ctx_token, pv_int32_t *length,
                                char *buffer) {
    *minor = 0;
    return copy_name(ctx_token, length, buffer);
}

pv_uint32_t mpm_get_client_id(pv_uint32_t *minor, mpm_token_t ctx_token, pv_int32_t *length,
                              void *buffer) {
    *minor = 0;
    auto *ctx = ctx_of(ctx_token);
    if (!ctx || !(ctx->state & kCtxEstablished) || !ctx->unix_pac.user.name)
        return fail(kToken, kMsgToken);
    if (!length || !buffer) return fail(kArgs, kMsgArgs, "mpm_get_client_id");
    std::size_t n = std::strlen(ctx->unix_pac.user.name);
    pv_int32_t need = static_cast<pv_int32_t>(n + 6);
    if (*length < need) {
        *length = need;
        return kMemory;
    }
    auto *p = static_cast<std::uint8_t *>(buffer);
    p[0] = 0x01;
    std::memcpy(p + 1, &ctx->unix_pac.user.unix_id, 4);
    std::memcpy(p + 5, ctx->unix_pac.user.name, n + 1);
    *length = need;
    return kOk;
}

pv_uint32_t mpm_release_buffer(pv_uint32_t *minor, sec_buffer_t buffer) {
    if (minor) *minor = 0;
    if (buffer) {
        std::free(buffer->value);
        *buffer = sec_buffer_desc{};
    }
    return kOk;
}

}  // extern "C"
