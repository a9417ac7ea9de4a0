// Service tokens, sockets of client contexts, and the client's offer of
// mechanisms.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

// Traces the end of a routine and hands rc back unchanged. The work is passed as an argument
// expression, so it has finished by the time the trace is written.
int done(const char *routine, int rc, sec_status_t st) {
    sec__trace_routine_end(routine, rc, st);
    return rc;
}

// Frees the memory of a service token and its mechanism records but does not end the mechanisms.
// end() does that first, and start() calls this only while the record list is still empty. No one
// may hold svc->lock here, because it is destroyed.
void free_service(sec_svc_token_s *svc) {
    for (sec_mech_data_s *m = svc->mdata_list; m;) {
        // The link is read before the record is wiped and freed.
        sec_mech_data_s *next = m->next;
        mem_wipe_free(m, sizeof *m);
        m = next;
    }
    mem_free(svc->svc_name);
    pthread_mutex_destroy(&svc->lock);
    mem_wipe_free(svc, sizeof *svc);
}

int start(sec_status_t st, pv_uint32_t flags, sec_token_t *svc_token) {
    // The output is cleared before any check, so a caller sees a null token after every failure.
    if (svc_token) *svc_token = nullptr;
    if (!st) return set_error(kSecArgs, kMsgArgs, "sec_start");
    clear_status(st);
    // Exclusive start and refusing unauthenticated use exclude each other; asking for both is an
    // argument error.
    if (!svc_token || ((flags & kStartExclusive) && (flags & kStartRefuseUnauth)))
        return set_error(kSecArgs, kMsgArgs, "sec_start");
    auto *svc = static_cast<sec_svc_token_s *>(mem_calloc(1, sizeof(sec_svc_token_s)));
    if (!svc) return set_error(kSecMemory, kMsgMemory);
    svc->magic = kSvcMagic;
    sec__simple_init(&svc->lock);
    svc->state = kSvcStarted | (flags & kStartRefuseUnauth ? kSvcRefuseUnauth : 0);
    svc->sflags = flags;
    *svc_token = svc;

    sec_mpm_entry_s *first = nullptr;
    int rc;
    {
        // The global lock covers reading the configuration and reserving a slot for each record.
        // It is released before svc->lock is taken below, so the two are not held together here.
        MutexGuard guard(&SEC_STATE.lock);
        rc = sec__read_config();
        for (sec_config_rec_s *r = SEC_STATE.config.cfg_recs; rc == 0 && r; r = r->next) {
            sec_mpm_entry_s *slot = nullptr;
            rc = sec__reserve_mpm(r, &slot);
            // Remembers the slot of the first configured record; the loop goes on to reserve the
            // others and stops at the first failure.
            if (rc == 0 && !first) first = slot;
        }
    }
    if (rc != 0) {
        free_service(svc);
        *svc_token = nullptr;
        return rc;
    }
    if (!(flags & kStartNoFirstMech) && first) {
        // The first mechanism is started now when it can be; when it cannot,
        // the status block tells why and it is started again when needed.
        MutexGuard guard(&svc->lock);
        sec_mech_data_s *rec = nullptr;
        if (sec__check_mech_data(svc, first, &rec) != 0)
            cu_set_no_error_1();
        else if (sec__mpm_start(first, st, flags, &rec->mtoken) == 0)
            rec->state |= kMechStarted;
        else
            cu_set_no_error_1();
    }
    // A first mechanism that could not be started still gives success: the token is valid and
    // kMechStarted stays unset in any record made for it.
    return 0;
}

int end(sec_status_t st, pv_uint32_t flags, sec_token_t token) {
    if (!st) return set_error(kSecArgs, kMsgArgs, "sec_end");
    clear_status(st);
    // A null token has nothing to end and counts as success.
    if (!token) return 0;
    auto *svc = static_cast<sec_svc_token_s *>(token);
    if (svc->magic != kSvcMagic) return set_error(kSecToken, kMsgToken);
    int rc = 0;
    {
        // The guard has its own scope because free_service() destroys this mutex; it must be
        // unlocked by then.
        MutexGuard guard(&svc->lock);
        for (sec_mech_data_s *m = svc->mdata_list; m; m = m->next) {
            // A record can exist without its mechanism having started, and only started ones have
            // an mtoken to end.
            if (!(m->state & kMechStarted)) continue;
            clear_status(st);
            rc = sec__mpm_end(m->mpm, st, flags, m->mtoken);
        }
    }
    free_service(svc);
    return rc;
}

// The wall-clock time, from the processor counter as every trace and
// socket name of the system takes it.
void now(pv_uint32_t t[2]) {
    pv_uint32_t ctr[2];
    cu_timeinfo_t info;
    // If any of the three steps fails, the realtime clock supplies the value instead, as seconds
    // and nanoseconds cut to 32 bits.
    if (cu_get_ctr_1(ctr) == 0 && cu_get_procspeed_1(&info) == 0 &&
        cu_cvt_time_1(ctr[0], ctr[1], &info, t) == 0)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    t[0] = static_cast<pv_uint32_t>(ts.tv_sec);
    t[1] = static_cast<pv_uint32_t>(ts.tv_nsec);
}

// Checks the arguments, builds a context around the caller's socket and, for a local socket, binds
// it to a generated name unless kSockNoBind is given. On success the caller owns the context; on a
// failure after allocation it is destroyed and *ctx_token is null again.
int setup_socket(sec_token_t svc_token, pv_int32_t sock, pv_uint32_t flags, const char *prefix,
                 sec_token_t *ctx_token) {
    if (!svc_token || !ctx_token) return set_error(kSecArgs, kMsgArgs, "sec_setup_socket");
    if (sock < 0) return set_error(kSecSocket, kMsgSocket);
    bool local = flags & kSockLocal, inet = flags & kSockInet;
    // Equal values mean both or neither kind was asked for; exactly one is required.
    if (local == inet) return set_error(kSecArgs, kMsgArgs, "sec_setup_socket");
    bool bind = local && !(flags & kSockNoBind);
    // The prefix matters only when a name is to be generated, so other calls may pass null.
    if (bind && (!prefix || !*prefix || std::strlen(prefix) > kMaxPrefix))
        return set_error(kSecArgs, kMsgArgs, "sec_setup_socket");
    auto *svc = static_cast<sec_svc_token_s *>(svc_token);
    if (svc->magic != kSvcMagic) return set_error(kSecToken, kMsgToken);

    auto *ctx = static_cast<sec_ctx_token_s *>(mem_calloc(1, sizeof(sec_ctx_token_s)));
    if (!ctx) return set_error(kSecMemory, kMsgMemory);
    ctx->magic = kCtxMagic;
    pthread_mutex_init(&ctx->lock, nullptr);
    ctx->svc_token = svc;
    *ctx_token = ctx;

    int rc = 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        rc = set_error(kSecSocket, kMsgSocket);
    } else {
        ctx->sinfo.fd = sock;
        ctx->sinfo.type = flags;
        if (inet) {
            if (ss.ss_family != AF_INET) rc = set_error(kSecSocket, kMsgSocket);
        } else if (ss.ss_family != AF_UNIX && ss.ss_family != 0) {
            rc = set_error(kSecSocket, kMsgSocket);
        } else if (bind) {
            char *path = nullptr;
            rc = sec__bind_unix_socket(sock, prefix, &path);
            if (rc == 0) {
                // The bound flag and the path are set together, since destroy_context() needs both
                // before it unlinks the name.
                ctx->sinfo.type |= kSockBound;
                ctx->sinfo.path = path;
            }
        }
    }
    if (rc != 0) {
        destroy_context(ctx);
        *ctx_token = nullptr;
        return rc;
    }
    ctx->state = kCtxSocket;
    return 0;
}

int get_auth_methods(sec_buffer_t list, pv_int32_t *count) {
    if (!list || !count) return set_error(kSecArgs, kMsgArgs, "sec_get_auth_methods()");
    clear_buffer(list);
    *count = 0;
    const char *preferred = std::getenv("PV_SEC_MECH");
    // With "none" the list is just the two header bytes and the count stays 0. This is settled
    // before the configuration is read or the global lock taken.
    if (preferred && std::strcmp(preferred, "none") == 0) {
        auto *p = static_cast<std::uint8_t *>(mem_alloc(2));
        if (!p) return set_error(kSecMemory, kMsgMemory);
        p[0] = kBufMechList;
        p[1] = 1;
        list->value = p;
        list->length = 2;
        return 0;
    }
    // Held until return, because cfg refers to the shared configuration and its records are walked
    // below.
    MutexGuard guard(&SEC_STATE.lock);
    int rc = sec__read_reserve_select(nullptr);
    if (rc != 0) return rc;
    const sec_config_s &cfg = SEC_STATE.config;
    const sec_config_rec_s *pref = nullptr;
    if (preferred)
        for (const sec_config_rec_s *r = cfg.cfg_recs; r && !pref; r = r->next)
            if (std::strcmp(r->name, preferred) == 0) pref = r;
    // Room for the two-byte header and four bytes per configured record, before duplicates are
    // dropped.
    auto *p =
        static_cast<std::uint8_t *>(mem_calloc(1, 2 + 4 * static_cast<std::size_t>(cfg.count)));
    if (!p) return set_error(kSecMemory, kMsgMemory);
    p[0] = kBufMechList;
    p[1] = 1;
    int n = 0;
    // Each code is offered once, however many lines name it.
    auto add = [&](std::uint32_t code) {
        for (int i = 0; i < n; ++i)
            if (get_u32(p + 2 + 4 * i) == code) return;
        put_u32(p + 2 + 4 * n++, code);
    };
    // The preferred mechanism goes first and the loop then skips its code, so it takes no extra
    // room. A name that matches no record leaves the configured order as it is.
    if (pref) add(pref->code);
    for (const sec_config_rec_s *r = cfg.cfg_recs; r; r = r->next) add(r->code);
    list->value = p;
    // Only the used part is reported: codes A, B, A with B preferred give B, A, so n is 2 and the
    // length 10, though 14 bytes were allocated.
    list->length = 2 + 4 * n;
    *count = n;
    return 0;
}

}  // namespace

namespace pv::sec {

// Ends the module's context while the fields are still intact, and unlinks the socket name before
// the path string is freed.
void destroy_context(sec_ctx_token_s *ctx) {
    end_module_context(ctx);
    if ((ctx->sinfo.type & kSockBound) && ctx->sinfo.path) unlink(ctx->sinfo.path);
    mem_free(ctx->sinfo.path);
    mem_free(ctx->methods);
    pthread_mutex_destroy(&ctx->lock);
    mem_wipe_free(ctx, sizeof *ctx);
}

}  // namespace pv::sec

extern "C" {

int sec_start(sec_status_t st, pv_uint32_t flags, sec_token_t *svc_token) {
    init();
    return done("sec_start", start(st, flags, svc_token), st);
}

int sec_end(sec_status_t st, pv_uint32_t flags, sec_token_t svc_token) {
    init();
    return done("sec_end", end(st, flags, svc_token), st);
}

int sec_setup_socket(sec_token_t svc_token, pv_int32_t sock, pv_uint32_t flags, const char *prefix,
                     sec_token_t *ctx_token) {
    init();
    return done("sec_setup_socket", setup_socket(svc_token, sock, flags, prefix, ctx_token),
                nullptr);
}

// Binds sock to a name made of the prefix, "sec", the process and thread ids in hex and two time
// words. Prefix "/tmp/", ids 256 and 257 and time 1, 2 give "/tmp/sec1001010000000100000002". On
// success *path is an allocated copy that the caller must free.
int sec__bind_unix_socket(int sock, const char *prefix, char **path) {
    pv_uint32_t t[2];
    now(t);
    sockaddr_un addr{};
    // The kernel thread id: pthread_t does not fit the name's 32-bit field.
    int n =
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%ssec%x%x%08x%08x", prefix,
                      static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()), t[0], t[1]);
    // snprintf returns the full length it wanted, so a result equal to the array size already
    // means the name was cut.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof addr.sun_path)
        return set_error(kSecArgs, kMsgArgs, "sec_setup_socket");
    addr.sun_family = AF_UNIX;
    // The length covers the family field and the n characters of the name, without the terminating
    // null.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    if (bind(sock, reinterpret_cast<sockaddr *>(&addr), len) != 0)
        return set_error(kSecSocket, kMsgSocket);
    *path = mem_strdup(addr.sun_path);
    // bind() has already created the file, and without the copy nobody could remove it later.
    if (!*path) {
        unlink(addr.sun_path);
        return set_error(kSecMemory, kMsgMemory);
    }
    return 0;
}

int sec_get_auth_methods(sec_buffer_t mech_list, pv_int32_t *count) {
    init();
    return done("sec_get_auth_methods", get_auth_methods(mech_list, count), nullptr);
}

// Wipes and frees the contents, then resets the length and pointer, so a second release finds
// nothing to free. A null buffer is accepted, and the result is always 0.
int sec_release_buffer(sec_buffer_t buffer) {
    sec__free_buffer(buffer);
    return done("sec_release_buffer", 0, nullptr);
}

}  // extern "C"
