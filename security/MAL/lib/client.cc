// Client contexts: the first context buffer, each answer of the server, and
// the end of a context.
//
// A client context goes: fresh (from sec_setup_socket, or made here) →
// client side with the mechanism's first buffer → waiting (1) while the
// mechanism wants more → established (2); or established peer-to-peer, or
// left without a mechanism when the client starts unauthenticated. A failed
// step frees the context.
#include <cstring>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

constexpr const char kStartName[] = "sec_start_sec_context";
constexpr const char kCompleteName[] = "sec_complete_sec_context";

// Passes rc through unchanged, so an entry point can trace its end and return in one statement. st
// may be null here, since the entry points call this even when the caller gave no status block.
int done(const char *routine, int rc, sec_status_t st) {
    sec__trace_routine_end(routine, rc, st);
    return rc;
}

int token_error() { return set_error(kSecToken, kMsgToken); }

// The context goes on without a mechanism: a buffer with code 0 tells the
// server.
int start_unauthenticated(sec_ctx_token_s *ctx, sec_status_t st, sec_buffer_t out) {
    sec__error_clear(st);
    ++ctx->seq_no;
    // No token is wrapped, so the buffer is a bare header: code 0 and, in version 2, the raised
    // sequence number.
    int rc = sec__wrap_mech_ccdb(nullptr, 0, ctx->version, ctx->seq_no, 0, out);
    if (rc != 0) return rc;
    // This status is not a failure although it is not zero: start_sec_context keeps the context
    // for it, and out holds a buffer to send.
    return set_error(kSecUnauthenticated, kMsgUnauthStart);
}

// Tries the server's mechanisms in the server's order until one takes the
// context; the first failure is what the caller hears when none does.
int start_with_mechanisms(sec_svc_token_s *svc, sec_ctx_token_s *ctx, sec_status_t st,
                          const sec_buffer_desc *list, const char *service, const char *host,
                          pv_uint32_t flags, sec_buffer_t out) {
    int n = 0;
    int rc = check_mech_list(list, &n);
    if (rc != 0) return rc;
    // A well-formed list without codes means the server offers no mechanism, which is an
    // unauthenticated start and not an error.
    if (n == 0) return start_unauthenticated(ctx, st, out);
    const auto *codes = static_cast<const std::uint8_t *>(list->value) + sec__buff_tv_len;
    sec__error_clear(nullptr);
    bool unauthenticated_possible = false;
    for (int i = 0; i < n; ++i) {
        // Codes follow the two header bytes without padding. A list of 10 bytes gives n = (10 - 2)
        // / 4 = 2, with codes at offsets 2 and 6, so they are read bytewise and not through an
        // integer pointer.
        std::uint32_t code = get_u32(codes + 4 * i);
        sec_mpm_entry_s *slot = sec__get_mpm_entry(code);
        if (!slot) {
            sec__error_clear(st);
            return set_error(kSecBadMech, kMsgBadMech);
        }
        // Forget this try's traces in the status block when it fails.
        auto give_up = [&](int status) {
            // The failure is saved before the teardown. Clearing mpm matters if the start ends
            // unauthenticated: complete_step then refuses any answer that carries a nonzero code.
            sec__error_capture(status, st);
            end_module_context(ctx);
            ctx->mdata.mpm = nullptr;
        };
        // The major status is read after the module call below, so each try must begin without the
        // previous one's values.
        clear_status(st);
        sec_mech_data_s *rec = nullptr;
        // A failure here comes before anything of the mechanism is on the context, so it is saved
        // and give_up is not needed.
        if ((rc = engage_service_mech(svc, slot, st, &rec)) != 0) {
            sec__error_capture(rc, st);
            continue;
        }
        ctx->mdata.mpm = slot;
        ctx->mdata.mtoken = nullptr;
        // A context from a socket hands its socket information to the module before the start.
        // This call may already fill mtoken, and the start below goes on with the same one.
        if ((ctx->state & kCtxSocket) &&
            (rc = sec__mpm_set_ctx_attribute(slot, st, rec->mtoken, 1, &ctx->sinfo,
                                             &ctx->mdata.mtoken)) != 0) {
            give_up(rc);
            continue;
        }
        char *target = nullptr;
        pv_int32_t target_len = 0;
        rc = call_sized(
            st, 256,
            [&](pv_int32_t *len, char *buf) {
                return sec__mpm_get_target_name(slot, st, rec->mtoken, const_cast<char *>(service),
                                                const_cast<char *>(host), len, buf);
            },
            &target, &target_len);
        // Running out of memory says nothing about this mechanism, so the whole start ends instead
        // of moving on to the next code.
        if (rc == kSecMemory) {
            end_module_context(ctx);
            sec__error_clear(nullptr);
            return rc;
        }
        if (rc != 0) {
            give_up(rc);
            continue;
        }
        sec_buffer_desc mout{};
        rc = sec__mpm_start_sec_context(slot, st, rec->mtoken, target, flags, &ctx->mdata.mtoken,
                                        &mout);
        // The name was needed for the start call alone; freeing it before rc is looked at covers
        // both outcomes.
        mem_free(target);
        if (rc != 0) {
            // Must be read before give_up, which is handed the same status block. One such answer
            // is enough to allow the unauthenticated start after the loop.
            if (rc == kSecModuleFailed && st->maj_stat == kSecUnauthenticated)
                unauthenticated_possible = true;
            release_module_buffer(slot, &mout);
            give_up(rc);
            continue;
        }
        // Taken. The status block shows this call alone.
        pv_uint32_t major = st->maj_stat, minor = st->min_stat;
        sec__error_clear(st);
        st->maj_stat = major;
        st->min_stat = minor;
        ctx->state |= kCtxMech;
        bool more = major == kSecContinue;
        if (!buffer_empty(&mout)) {
            // The sequence number counts the buffers this side has sent. A fresh context is at 0,
            // so its first buffer carries 1, and in version 2 complete_step expects the server's
            // answer to carry 1 as well.
            ++ctx->seq_no;
            rc = sec__wrap_mech_ccdb(&mout, code, ctx->version, ctx->seq_no, more, out);
            release_module_buffer(slot, &mout);
            if (rc != 0) return rc;
        } else {
            release_module_buffer(slot, &mout);
            // The mechanism waits for an answer but gave nothing to send, so the exchange could
            // not go on.
            if (more) return set_error(kSecModule, kMsgNoOutput);
        }
        // Without output and without need for more, the context is established at once and out
        // stays empty; the caller has nothing to send.
        ctx->state |= more ? kCtxWaiting : kCtxDone;
        return more ? kSecContinue : kSecOk;
    }
    // This outranks the saved failures: if the first mechanism fails outright and the second
    // reports unauthenticated, the client still starts, without a mechanism.
    if (unauthenticated_possible) return start_unauthenticated(ctx, st, out);
    int first = -1;
    sec__error_retrieve(&first, st);
    // Nothing saved: the saving itself failed.
    return first > 0 ? first : set_error(kSecInternal, kMsgInternal);
}

int start_sec_context(sec_status_t st, sec_token_t svc_token, sec_buffer_t server_list,
                      const char *service, const char *host, pv_uint32_t flags,
                      sec_token_t *ctx_token, sec_buffer_t out) {
    if (!st) return set_error(kSecArgs, kMsgArgs, kStartName);
    clear_status(st);
    if (!svc_token || !service || !*service || !ctx_token || !out)
        return set_error(kSecArgs, kMsgArgs, kStartName);
    // Emptied before the token checks, so a refusal from here on leaves no stale pointer in out.
    clear_buffer(out);
    auto *svc = static_cast<sec_svc_token_s *>(svc_token);
    if (svc->magic != kSvcMagic || !(svc_state(svc) & kSvcStarted)) return token_error();
    auto *ctx = static_cast<sec_ctx_token_s *>(*ctx_token);
    // A peer-to-peer start makes its own context and does not accept one from the caller.
    if (ctx && (flags & SEC_F_P2P_CONTEXT)) {
        *ctx_token = nullptr;
        return set_error(kSecToken, kMsgP2pToken);
    }
    if (ctx) {
        // The state is compared as a whole, not by bit: a context is taken when it has the socket
        // bit and no other. Starting sets kCtxClient, so a second start of the same context is
        // refused here, and the context is left as it was.
        if (ctx->magic != kCtxMagic || ctx->state != kCtxSocket || ctx->seq_no != 0)
            return token_error();
    } else {
        ctx = static_cast<sec_ctx_token_s *>(mem_calloc(1, sizeof(sec_ctx_token_s)));
        if (!ctx) return set_error(kSecMemory, kMsgMemory);
        ctx->magic = kCtxMagic;
        pthread_mutex_init(&ctx->lock, nullptr);
        // The context keeps a pointer to the service token, not a copy.
        ctx->svc_token = svc;
        *ctx_token = ctx;
    }
    ctx->state |= kCtxClient;
    ctx->version = 2;
    int rc;
    if (flags & SEC_F_P2P_CONTEXT) {
        // Peer-to-peer contexts are established immediately: no mechanism is engaged, the server
        // list is not looked at and out stays empty.
        ctx->state |= kCtxP2p | kCtxDone;
        rc = kSecOk;
    } else if (!server_list) {
        rc = set_error(kSecArgs, kMsgArgs, kStartName);
    } else {
        rc = start_with_mechanisms(svc, ctx, st, server_list, service, host, flags, out);
    }
    // Every other status destroys the context, including one the caller brought from a socket, and
    // the caller's token is nulled so that it does not dangle.
    if (rc != kSecOk && rc != kSecContinue && rc != kSecUnauthenticated) {
        destroy_context(ctx);
        *ctx_token = nullptr;
    }
    return rc;
}

// Handles one answer of the server. It leaves the context itself standing on failure;
// complete_sec_context destroys it on any status but kSecOk and kSecContinue.
int complete_step(sec_ctx_token_s *ctx, sec_status_t st, sec_buffer_t server_buffer,
                  sec_buffer_t out) {
    sec_buffer_desc token{};
    pv_uint32_t code = 0;
    pv_uint16_t version = 0;
    pv_uint8_t seq = 0, flags = 0;
    int rc = sec__unwrap_mech_ccdb(server_buffer, &code, &version, &seq, &flags, &token);
    // Nothing to free: when unwrapping fails, token is still empty.
    if (rc != 0) return rc;
    // Version 2 alone carries a sequence, and the answer must repeat the number of the buffer sent
    // last. This is tested before the code, so an out-of-step buffer cannot switch the context to
    // unauthenticated.
    if (version == 2 && seq != ctx->seq_no)
        rc = set_error(kSecBadBuffer, kMsgBadBuffer);
    else if (code == 0)
        rc = kSecUnauthenticated;
    else if (!ctx->mdata.mpm || code != ctx->mdata.mpm->code)
        rc = set_error(kSecBadMech, kMsgBadMech);
    if (rc != 0) {
        sec__free_buffer(&token);
        if (rc != kSecUnauthenticated) return rc;
        // The server keeps the client unauthenticated.
        end_module_context(ctx);
        return set_error(kSecUnauthenticated, kMsgUnauthForced);
    }
    sec_mpm_entry_s *slot = ctx->mdata.mpm;
    sec_buffer_desc mout{};
    rc = sec__mpm_complete_sec_context(slot, st, &token, ctx->mdata.mtoken, &mout);
    // Unwrapping made a copy of the token; it is released whether or not the module accepted it.
    sec__free_buffer(&token);
    if (rc != 0) {
        release_module_buffer(slot, &mout);
        return rc;
    }
    bool more = st->maj_stat == kSecContinue;
    if (buffer_empty(&mout)) {
        release_module_buffer(slot, &mout);
        if (more) return set_error(kSecModule, kMsgNoOutput);
        // Bit 0 of the flags says the server's mechanism still needs data. With no output to send,
        // the two sides disagree about being finished.
        if (flags & 1) return set_error(kSecModule, kMsgNoPeerOutput);
        ctx->state = (ctx->state & ~kCtxWaiting) | kCtxDone;
        return kSecOk;
    }
    // The sequence is one byte in the buffer. After 255 it would wrap to 0, which
    // complete_sec_context takes for a context that has sent nothing, so the exchange ends here.
    if (ctx->seq_no == 255) {
        release_module_buffer(slot, &mout);
        return set_error(kSecModule, kMsgMaxSequence, slot->name);
    }
    ++ctx->seq_no;
    // The reply uses the version of the server's buffer, not ctx->version.
    rc = sec__wrap_mech_ccdb(&mout, code, version, ctx->seq_no, more, out);
    release_module_buffer(slot, &mout);
    if (rc != 0) return rc;
    // kCtxWaiting is already set from the start, so the state needs no change.
    if (more) return kSecContinue;
    ctx->state = (ctx->state & ~kCtxWaiting) | kCtxDone;
    return kSecOk;
}

int complete_sec_context(sec_status_t st, sec_buffer_t server_buffer, sec_token_t *ctx_token,
                         sec_buffer_t out) {
    if (!st) return set_error(kSecArgs, kMsgArgs, kCompleteName);
    clear_status(st);
    if (!ctx_token || !*ctx_token || !server_buffer || buffer_empty(server_buffer) || !out)
        return set_error(kSecArgs, kMsgArgs, kCompleteName);
    auto *ctx = static_cast<sec_ctx_token_s *>(*ctx_token);
    // Accepts a client context in mid-exchange: its first buffer is sent (seq_no above 0) and it
    // is not established yet.
    if (ctx->magic != kCtxMagic || !(ctx->state & kCtxClient) || (ctx->state & kCtxDone) ||
        (ctx->state & kCtxP2p) || ctx->seq_no == 0) {
        *ctx_token = nullptr;
        return token_error();
    }
    int rc = complete_step(ctx, st, server_buffer, out);
    // Unlike at the start, kSecUnauthenticated also ends the context here.
    if (rc != kSecOk && rc != kSecContinue) {
        destroy_context(ctx);
        *ctx_token = nullptr;
    }
    return rc;
}

int end_context(sec_status_t st, sec_token_t ctx_token, sec_buffer_t buffer) {
    if (!st) return set_error(kSecArgs, kMsgArgs, "sec_end_context");
    clear_status(st);
    // A null context is allowed, so the call can serve just to free the buffer. With a bad token
    // it returns before the buffer is touched.
    if (ctx_token) {
        auto *ctx = static_cast<sec_ctx_token_s *>(ctx_token);
        if (ctx->magic != kCtxMagic) return token_error();
        destroy_context(ctx);
    }
    if (buffer) sec__free_buffer(buffer);
    return 0;
}

}  // namespace

extern "C" {

int sec_start_sec_context(sec_status_t st, sec_token_t svc_token, sec_buffer_t server_list,
                          const char *target_service, const char *target_host, pv_uint32_t flags,
                          sec_token_t *ctx_token, sec_buffer_t out) {
    init();
    return done(kStartName,
                start_sec_context(st, svc_token, server_list, target_service, target_host, flags,
                                  ctx_token, out),
                st);
}

int sec_complete_sec_context(sec_status_t st, sec_buffer_t server_buffer, sec_token_t *ctx_token,
                             sec_buffer_t out) {
    init();
    return done(kCompleteName, complete_sec_context(st, server_buffer, ctx_token, out), st);
}

int sec_end_context(sec_status_t st, sec_token_t ctx_token, sec_buffer_t buffer) {
    init();
    return done("sec_end_context", end_context(st, ctx_token, buffer), st);
}

}  // extern "C"
