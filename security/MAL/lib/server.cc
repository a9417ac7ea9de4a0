// The server side: narrowing a client's offer, logging the service in,
// accepting a client's context buffers and telling who the client is.
//
// A server context goes: fresh (from sec_setup_socket, or made by the first
// buffer) → server side, waiting (1) while the mechanism wants more →
// established (2), by a mechanism (0x40000000) or without one. A failed step
// frees the context.
#include <cstring>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

constexpr const char kReceiveName[] = "sec_receive_sec_context";

// Passes rc through unchanged, so each public routine can trace its result and return it in one
// statement. Routines without a status block pass null for st.
int done(const char *routine, int rc, sec_status_t st) {
    sec__trace_routine_end(routine, rc, st);
    return rc;
}

int token_error() { return set_error(kSecToken, kMsgToken); }

// The magic is tested first, so the state bits are read only from something marked as a service
// token. svc_state loads them atomically, because a login on another thread may be adding bits.
bool service_ok(sec_svc_token_s *svc) {
    return svc->magic == kSvcMagic && (svc_state(svc) & kSvcStarted);
}

// The outcome of trying every selected mechanism: success when one did all
// its steps, else the first failure that was saved.
int outcome(int successes, int failures, sec_status_t st) {
    // With no mechanism selected both counts are 0, and that is success too. One success outweighs
    // the failures of other mechanisms, whose saved error is then dropped.
    if (successes > 0 || failures == 0) {
        sec__error_clear(st);
        return kSecOk;
    }
    // Stays -1 unless a saved error replaces it. Failures were counted, so finding no positive
    // status here is reported as an internal error rather than as success.
    int first = -1;
    sec__error_retrieve(&first, st);
    return first > 0 ? first : set_error(kSecInternal, kMsgInternal);
}

// Keeps the codes that are also configured, in the client's order rather than by configured
// priority. With 3 and 5 configured, an offer of 5, 9, 3, 5 becomes 5, 3. No code in common is
// still success: the result is then a bare 2-byte header. The caller owns the new list.
int reconcile(sec_buffer_t client_list, sec_buffer_t shared) {
    constexpr const char kName[] = "sec_reconcile_auth_methods()";
    if (!client_list || !shared) return set_error(kSecArgs, kMsgArgs, kName);
    clear_buffer(shared);
    int n = 0;
    int rc = check_mech_list(client_list, &n);
    if (rc != 0) return rc;
    if (n == 0) return set_error(kSecBadMech, kMsgBadMech);
    const auto *codes = static_cast<const std::uint8_t *>(client_list->value) + sec__buff_tv_len;
    // Held to the end of the function, since both the record list and its count must stay the same
    // between sizing the buffer and walking the records.
    MutexGuard guard(&SEC_STATE.lock);
    const sec_config_s &cfg = SEC_STATE.config;
    // Room for the 2-byte header and one 4-byte code per configured record. The loop stops at
    // cfg.count codes, so a longer client list cannot write past it.
    auto *p =
        static_cast<std::uint8_t *>(mem_calloc(1, 2 + 4 * static_cast<std::size_t>(cfg.count)));
    if (!p) return set_error(kSecMemory, kMsgMemory);
    p[0] = kBufMechList;
    p[1] = 1;
    int taken = 0;
    for (int i = 0; i < n && taken < cfg.count; ++i) {
        std::uint32_t code = get_u32(codes + 4 * i);
        bool configured = false, repeated = false;
        for (const sec_config_rec_s *r = cfg.cfg_recs; r && !configured; r = r->next)
            configured = r->code == code;
        // A code the client names twice is kept where it first stands.
        for (int k = 0; k < taken && !repeated; ++k) repeated = get_u32(p + 2 + 4 * k) == code;
        // The code goes in at the old value of taken, which then grows: the first lands at offset
        // 2, the second at offset 6.
        if (configured && !repeated) put_u32(p + 2 + 4 * taken++, code);
    }
    shared->value = p;
    shared->length = 2 + 4 * taken;
    return 0;
}

// The selected mechanisms, read under the state mutex.
int selected(sec_mpm_entry_s ***slots) {
    // The guard ends with this function, so callers hold no state mutex when they go on to take a
    // service token's mutex or a slot lock. The array they receive ends with a null pointer and is
    // theirs to free; the slots it points to are not.
    MutexGuard guard(&SEC_STATE.lock);
    return sec__read_reserve_select(slots);
}

// Marks the service as logged in first, then tries each selected mechanism. The mark and the name
// stay even if every mechanism fails, so a second call gets a token error, and renew_identity can
// log in the mechanisms that missed out.
int login_as_service(sec_status_t st, const char *name, sec_token_t token) {
    constexpr const char kName[] = "sec_login_as_service";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!name || !*name || !token) return set_error(kSecArgs, kMsgArgs, kName);
    auto *svc = static_cast<sec_svc_token_s *>(token);
    if (svc->magic != kSvcMagic) return token_error();
    {
        // The scope ends before the slots are selected: the state mutex is not taken under a
        // service token's mutex, and engage_service_mech locks this same mutex itself.
        MutexGuard guard(&svc->lock);
        if (!(svc_state(svc) & kSvcStarted) || (svc_state(svc) & kSvcLoggedIn))
            return token_error();
        char *copy = mem_strdup(name);
        if (!copy) return set_error(kSecMemory, kMsgMemory);
        // The name is stored before the logged-in bit is published, so whoever sees the bit finds
        // a name to log in with.
        svc->svc_name = copy;
        svc_add_state(svc, kSvcLoggedIn);
    }
    sec_mpm_entry_s **slots = nullptr;
    int rc = selected(&slots);
    if (rc != 0) return rc;
    sec__error_clear(st);
    int successes = 0, failures = 0;
    for (sec_mpm_entry_s **s = slots; *s; ++s) {
        clear_status(st);
        sec_mech_data_s *rec = nullptr;
        if ((rc = engage_service_mech(svc, *s, st, &rec)) != 0) {
            // Saved at once, because the next round clears the status block. Only the first
            // failure is kept, and outcome hands it back.
            sec__error_capture(rc, st);
            ++failures;
        } else {
            ++successes;
        }
    }
    mem_free(slots);
    return outcome(successes, failures, st);
}

// Logs a user in through the single mechanism named in the identity buffer, which is laid out as
// type, version (1 or 2), a 4-byte code and then the mechanism's own bytes. The mechanism is
// started for the service first if it has not been yet.
int login_as_user(sec_status_t st, sec_token_t token, sec_buffer_t identity, void *authenticator,
                  pv_uint32_t flags) {
    constexpr const char kName[] = "sec_login_as_user";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!token || !identity) return set_error(kSecArgs, kMsgArgs, kName);
    auto *svc = static_cast<sec_svc_token_s *>(token);
    if (!service_ok(svc)) return token_error();
    auto *id = static_cast<std::uint8_t *>(identity->value);
    if (identity->length < sec__buff_tvm_len || !id || id[0] != kBufIdentity ||
        (id[1] != 1 && id[1] != 2))
        return set_error(kSecBadBuffer, kMsgBadBuffer);
    std::uint32_t code = get_u32(id + 2);
    sec_mpm_entry_s **slots = nullptr;
    int rc = selected(&slots);
    if (rc != 0) return rc;
    sec_mpm_entry_s *slot = nullptr;
    // The code must belong to a currently selected mechanism. The slot pointer outlives the array
    // freed below, because slots sit in the global table and are never given back.
    for (sec_mpm_entry_s **s = slots; *s && !slot; ++s)
        if ((*s)->code == code) slot = *s;
    mem_free(slots);
    if (!slot) return set_error(kSecBadMech, kMsgBadMech);
    // Taken only after selected has released the state mutex, as the lock order asks, and held
    // across the start and the login so that two threads cannot start the same record twice.
    MutexGuard guard(&svc->lock);
    sec_mech_data_s *rec = nullptr;
    if ((rc = sec__check_mech_data(svc, slot, &rec)) != 0) return rc;
    if (!(rec->state & kMechStarted)) {
        if ((rc = sec__mpm_start(slot, st, svc->sflags, &rec->mtoken)) != 0) return rc;
        // Set only after a successful start, so a failed one is tried again by the next call that
        // needs this mechanism.
        rec->state |= kMechStarted;
    }
    // A view into the caller's buffer, not a copy. A buffer of 20 bytes leaves 14 for the
    // mechanism; one of exactly 6 leaves length 0 and a null value.
    sec_buffer_desc bytes{identity->length - sec__buff_tvm_len,
                          identity->length > sec__buff_tvm_len ? id + sec__buff_tvm_len : nullptr};
    return sec__mpm_login_as_user(slot, st, &bytes, authenticator, flags, rec->mtoken);
}

// Renews the service's identity with each selected mechanism, first starting and logging in those
// that are not ready, such as one configured after the login. A lifetime of 0, or a service that
// has not logged in, is success with nothing done.
int renew_identity(sec_status_t st, time_t lifetime, sec_token_t token) {
    constexpr const char kName[] = "sec_renew_identity";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!token) return set_error(kSecArgs, kMsgArgs, kName);
    auto *svc = static_cast<sec_svc_token_s *>(token);
    if (svc->magic != kSvcMagic) return token_error();
    if (lifetime == 0) return 0;
    {
        MutexGuard guard(&svc->lock);
        if (!(svc_state(svc) & kSvcLoggedIn)) return 0;
    }
    sec_mpm_entry_s **slots = nullptr;
    int rc = selected(&slots);
    if (rc != 0) return rc;
    sec__error_clear(st);
    int successes = 0, failures = 0, start_failures = 0, last_start = 0;
    for (sec_mpm_entry_s **s = slots; *s; ++s) {
        clear_status(st);
        // Locked afresh for each mechanism, so other threads can use the service between two of
        // them. Each continue below releases it as well.
        MutexGuard guard(&svc->lock);
        sec_mech_data_s *rec = nullptr;
        if ((rc = sec__check_mech_data(svc, *s, &rec)) != 0) {
            sec__error_capture(rc, st);
            ++failures;
            continue;
        }
        // A mechanism that will not start now is left for another time.
        if (!(rec->state & kMechStarted)) {
            if ((rc = sec__mpm_start(*s, st, svc->sflags, &rec->mtoken)) != 0) {
                // Counted apart from the failures and not saved, so a mechanism that cannot start
                // does not become the reported error when another one fails at login or renewal.
                ++start_failures;
                last_start = rc;
                continue;
            }
            rec->state |= kMechStarted;
        }
        if (!(rec->state & kMechLoggedIn)) {
            if ((rc = sec__mpm_login_as_service(*s, st, svc->svc_name, rec->mtoken)) != 0) {
                sec__error_capture(rc, st);
                ++failures;
                continue;
            }
            rec->state |= kMechLoggedIn;
        }
        // The routine takes a pointer and could change the value, so each mechanism gets its own
        // copy of the lifetime asked for.
        time_t copy = lifetime;
        if ((rc = sec__mpm_renew_identity(*s, st, rec->mtoken, &copy)) != 0) {
            sec__error_capture(rc, st);
            ++failures;
            continue;
        }
        ++successes;
    }
    mem_free(slots);
    // Nothing was renewed and the start failures are all there is to report. Without this case
    // outcome would see no failures and return success.
    if (successes == 0 && failures == 0 && start_failures > 0) {
        clear_status(st);
        return last_start;
    }
    return outcome(successes, failures, st);
}

// The first buffer of a context that names a mechanism: engage it for this
// context.
int engage_context_mech(sec_svc_token_s *svc, sec_ctx_token_s *ctx, sec_status_t st,
                        std::uint32_t code) {
    sec_mpm_entry_s *slot = sec__get_mpm_entry(code);
    if (!slot) return set_error(kSecBadMech, kMsgBadMech);
    // The client's own offer, as reconcile narrowed it, bounds its choice.
    if (ctx->reconciled) {
        // Without a reconciled list any mechanism that has a slot may be named. With one, a
        // configured code outside the list is refused too, and an empty list refuses them all.
        bool offered = false;
        for (std::int32_t i = 0; i < ctx->nmethods && !offered; ++i)
            offered = ctx->methods[i] == code;
        if (!offered) return set_error(kSecBadMech, kMsgMechMismatch);
    }
    ctx->mdata.mpm = slot;
    sec_mech_data_s *rec = nullptr;
    int rc = engage_service_mech(svc, slot, st, &rec);
    if (rc != 0) return rc;
    // A context from sec_setup_socket hands its socket information to the module before the first
    // token is processed. The module may set up its context token in this call, which is why
    // mdata.mtoken is passed by address.
    if ((ctx->state & kCtxSocket) &&
        (rc = sec__mpm_set_ctx_attribute(slot, st, rec->mtoken, 1, &ctx->sinfo,
                                         &ctx->mdata.mtoken)) != 0)
        return rc;
    // receive_step takes the service's module token from this record for the first and every later
    // buffer, so it is set once everything before it has worked.
    ctx->mdata.next = rec;
    return 0;
}

// Handles one client buffer: unwrap it, check sequence and version, settle the mechanism on the
// first buffer, run the module and wrap its answer. Returns kSecContinue while the mechanism wants
// more and kSecOk once the context is established. On other results the caller destroys the
// context, so state changed halfway needs no undoing here.
int receive_step(sec_svc_token_s *svc, sec_ctx_token_s *ctx, sec_status_t st,
                 sec_buffer_t client_buffer, sec_buffer_t reply) {
    sec_buffer_desc token{};
    pv_uint32_t code = 0;
    pv_uint16_t version = 0;
    pv_uint8_t seq = 0, cflags = 0;
    int rc = sec__unwrap_mech_ccdb(client_buffer, &code, &version, &seq, &cflags, &token);
    if (rc != 0) return rc;
    // Frees the copy of the client's token on every way out.
    struct TokenCopy {
        sec_buffer_desc *b;
        ~TokenCopy() { sec__free_buffer(b); }
    } copy{&token};

    // The server bit is set by the first buffer that passes the checks below, so its absence marks
    // a context that has not begun.
    bool first = !(ctx->state & kCtxServer);
    if (version == 2) {
        // The sum is computed as unsigned and does not wrap: after 1 only 2 is accepted, and after
        // 255 it is 256, which no 8-bit sequence number equals, so the exchange ends there.
        if (static_cast<unsigned>(ctx->seq_no) + 1 != seq)
            return set_error(kSecBadBuffer, kMsgBadBuffer);
        ctx->seq_no = seq;
    }
    if (first) {
        // A context opens with sequence number 1, which only version 2 has.
        if (ctx->seq_no != 1) return set_error(kSecBadBuffer, kMsgBadBuffer);
        ctx->version = version;
        ctx->state |= kCtxServer | kCtxWaiting;
    } else if (version != ctx->version) {
        return set_error(kSecBadBuffer, kMsgBadBuffer);
    }

    // Code 0 is a client that starts unauthenticated. The context is done at once, with no
    // mechanism and an empty reply, unless the service refuses such clients.
    if (first && code == 0) {
        if (svc_state(svc) & kSvcRefuseUnauth)
            return set_error(kSecNotAuthenticated, kMsgUnauthRefused);
        ctx->state = (ctx->state & ~kCtxWaiting) | kCtxDone;
        return kSecOk;
    }
    if (first) {
        // A later buffer must keep to the mechanism that the first one engaged, and that mechanism
        // must still be configured.
        if ((rc = engage_context_mech(svc, ctx, st, code)) != 0) return rc;
    } else if (!ctx->mdata.mpm || !(ctx->state & kCtxMech) || code != ctx->mdata.mpm->code ||
               !slot_current(ctx->mdata.mpm)) {
        // A mechanism removed in the middle of an exchange does not finish it.
        return set_error(kSecBadMech, kMsgBadMech);
    }

    sec_mpm_entry_s *slot = ctx->mdata.mpm;
    sec_buffer_desc mout{};
    pv_uint32_t rflags = 0;
    // The service's module token comes from its mechanism record, while the context token belongs
    // to this context and is passed by address so that the module can create it on the first
    // buffer.
    rc = sec__mpm_receive_sec_context(slot, st, ctx->mdata.next->mtoken, &token, &ctx->mdata.mtoken,
                                      &mout, &rflags);
    // The wrapper reports a module failure here, but this major status is an answer and not an
    // error: the client is unauthenticated. It is accepted only on the first buffer, since later
    // the exchange was already under way as an authenticated one.
    if (rc == kSecModuleFailed && st->maj_stat == kSecUnauthenticated) {
        release_module_buffer(slot, &mout);
        if (!first) return set_error(kSecModule, kMsgLateUnauth);
        if (svc_state(svc) & kSvcRefuseUnauth)
            return set_error(kSecNotAuthenticated, kMsgUnauthRefused);
        // The mechanism lets the client in unauthenticated: it keeps no
        // context for it, and a client that waits is told with code 0.
        end_module_context(ctx);
        // Bit 1 of the client's flags says that it expects an answer. Without it the reply stays
        // empty.
        if (cflags & 1) {
            rc = sec__wrap_mech_ccdb(nullptr, 0, ctx->version, ctx->seq_no, 0, reply);
            if (rc != 0) return rc;
        }
        clear_status(st);
        ctx->state = (ctx->state & ~kCtxWaiting) | kCtxDone;
        return kSecOk;
    }
    if (rc != 0) {
        release_module_buffer(slot, &mout);
        return rc;
    }
    // Read before anything else touches the status block. It becomes the flag in the reply and
    // decides between kSecContinue and an established context.
    bool more = st->maj_stat == kSecContinue;
    ctx->state |= kCtxMech;
    if (!buffer_empty(&mout)) {
        // The reply repeats the client's sequence number: buffer 1 is answered with 1, and the
        // client's next one must carry 2. The wrapped reply is separate from the module's output,
        // which is released right after, whether wrapping worked or not.
        rc = sec__wrap_mech_ccdb(&mout, code, ctx->version, seq, more, reply);
        release_module_buffer(slot, &mout);
        if (rc != 0) return rc;
    } else {
        release_module_buffer(slot, &mout);
        // A mechanism that wants more but gives no output would leave the client with nothing to
        // respond to, so the exchange is ended as a module error.
        if (more) return set_error(kSecModule, kMsgNoOutput);
        // The mechanism is finished but the client said it is waiting; an empty reply would leave
        // it waiting.
        if (ctx->version == 2 && (cflags & 1)) return set_error(kSecModule, kMsgNoPeerOutput);
    }
    if (more) return kSecContinue;
    ctx->state = (ctx->state & ~kCtxWaiting) | kCtxDone;
    return kSecOk;
}

// Checks the tokens, creates the context if the caller has none and lets receive_step do the work.
// Errors in the arguments, the service token or the context's magic leave the context alone; any
// failure after that destroys it and sets the caller's pointer to null.
int receive_sec_context(sec_status_t st, sec_token_t svc_token, sec_buffer_t client_buffer,
                        sec_token_t *ctx_token, sec_buffer_t reply) {
    if (!st) return set_error(kSecArgs, kMsgArgs, kReceiveName);
    clear_status(st);
    if (!svc_token || !client_buffer || !ctx_token || !reply)
        return set_error(kSecArgs, kMsgArgs, kReceiveName);
    clear_buffer(reply);
    auto *svc = static_cast<sec_svc_token_s *>(svc_token);
    if (!service_ok(svc)) return token_error();
    auto *ctx = static_cast<sec_ctx_token_s *>(*ctx_token);
    int rc = 0;
    if (!ctx) {
        // Zeroed memory gives the starting state that receive_step relies on: no state bits,
        // sequence number 0 and no mechanism.
        ctx = static_cast<sec_ctx_token_s *>(mem_calloc(1, sizeof(sec_ctx_token_s)));
        if (!ctx) return set_error(kSecMemory, kMsgMemory);
        ctx->magic = kCtxMagic;
        pthread_mutex_init(&ctx->lock, nullptr);
        ctx->svc_token = svc;
        *ctx_token = ctx;
    } else if (ctx->magic != kCtxMagic) {
        return token_error();
    } else if (ctx->seq_no == 0) {
        if (!(ctx->state & kCtxSocket) || (ctx->state & kCtxWaiting)) rc = token_error();
    } else if (!(ctx->state & kCtxServer) ||
               (ctx->state & (kCtxDone | kCtxMech)) == (kCtxDone | kCtxMech)) {
        // A later buffer belongs to a server context, and one that a
        // mechanism has established takes no more.
        rc = token_error();
    }
    // Skipped when the state check failed, but that failure still goes through the clean-up below.
    if (rc == 0) rc = receive_step(svc, ctx, st, client_buffer, reply);
    if (rc != kSecOk && rc != kSecContinue) {
        destroy_context(ctx);
        *ctx_token = nullptr;
        // The reply may already have been filled when a later step failed, so it is emptied along
        // with the context.
        sec__free_buffer(reply);
    }
    return rc;
}

// Stores the codes that engage_context_mech later compares with the client's choice. The list is
// copied, so the caller may free its buffer. Calling again before the first buffer replaces the
// earlier list, and a refused call leaves the context as it was.
int set_reconciled_methods(sec_token_t token, sec_buffer_t shared) {
    constexpr const char kName[] = "sec_set_reconciled_methods";
    if (!token || !shared) return set_error(kSecArgs, kMsgArgs, kName);
    auto *ctx = static_cast<sec_ctx_token_s *>(token);
    // Only a context that has seen no buffer yet: a choice already made is
    // not checked again.
    if (ctx->magic != kCtxMagic || ctx->state != kCtxSocket || ctx->seq_no != 0)
        return token_error();
    int n = 0;
    int rc = check_mech_list(shared, &n);
    if (rc != 0) return rc;
    // One element more than needed, so an empty list still asks for memory and a null result can
    // only mean failure.
    auto *codes = static_cast<std::uint32_t *>(
        mem_calloc(static_cast<std::size_t>(n) + 1, sizeof(std::uint32_t)));
    if (!codes) return set_error(kSecMemory, kMsgMemory);
    const auto *p = static_cast<const std::uint8_t *>(shared->value) + sec__buff_tv_len;
    for (int i = 0; i < n; ++i) codes[i] = get_u32(p + 4 * i);
    // The old list goes only after the new one is complete, so a failed allocation keeps the
    // earlier restriction.
    mem_free(ctx->methods);
    ctx->methods = codes;
    ctx->nmethods = n;
    ctx->reconciled = true;
    return 0;
}

// Asks the module for one name.
int module_name(sec_mpm_entry_s *slot, sec_status_t st, mpm_token_t mtoken, bool mapped,
                char **name) {
    char *buf = nullptr;
    pv_int32_t len = 0;
    // Tries 256 bytes first. If the module answers that it needs 300, call_sized repeats the call
    // with room for 300 and the closing NUL.
    int rc = call_sized(
        st, 256,
        [&](pv_int32_t *l, char *b) {
            return mapped ? sec__mpm_get_mapped_name(slot, st, mtoken, l, b)
                          : sec__mpm_get_client_name(slot, st, mtoken, l, b);
        },
        &buf, &len);
    if (rc != 0) return rc;
    // An empty name is given to the caller as null, with success.
    if (len == 0) {
        mem_free(buf);
        buf = nullptr;
    }
    *name = buf;
    return 0;
}

// Fills whichever of the three outputs the caller asked for; null ones are skipped. It needs an
// established context, and one established without a mechanism gets kSecNotAuthenticated because
// there is nobody to name. The names and the identity bytes are the caller's to release.
int client_identity(sec_status_t st, sec_token_t token, char **network_name, char **mapped_name,
                    sec_buffer_t identity) {
    constexpr const char kName[] = "sec_get_client_identity";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!token) return set_error(kSecArgs, kMsgArgs, kName);
    auto *ctx = static_cast<sec_ctx_token_s *>(token);
    if (ctx->magic != kCtxMagic || !(ctx->state & kCtxDone)) return token_error();
    if (!(ctx->state & kCtxMech) || !ctx->mdata.mpm)
        return set_error(kSecNotAuthenticated, kMsgAuth);
    sec_mpm_entry_s *slot = ctx->mdata.mpm;
    mpm_token_t mtoken = ctx->mdata.mtoken;
    // Cleared before the first module call, so the clean-up at the end finds either null or a name
    // allocated here.
    if (network_name) *network_name = nullptr;
    if (mapped_name) *mapped_name = nullptr;
    if (identity) clear_buffer(identity);
    int rc = 0;
    if (network_name && (rc = module_name(slot, st, mtoken, false, network_name)) != 0) return rc;
    if (mapped_name) rc = module_name(slot, st, mtoken, true, mapped_name);
    if (rc == 0 && identity) {
        char *data = nullptr;
        pv_int32_t len = 0;
        rc = call_sized(
            st, 256,
            [&](pv_int32_t *l, char *b) { return sec__mpm_get_client_id(slot, st, mtoken, l, b); },
            &data, &len);
        if (rc == 0) {
            // Builds the same layout that login_as_user accepts: type, version 2, the mechanism
            // code, then the module's bytes. An id of 10 bytes makes a buffer of 16.
            auto *p = static_cast<std::uint8_t *>(
                mem_alloc(static_cast<std::size_t>(sec__buff_tvm_len + len)));
            if (!p) {
                rc = set_error(kSecMemory, kMsgMemory);
            } else {
                p[0] = kBufIdentity;
                p[1] = 2;
                put_u32(p + 2, slot->code);
                if (len) std::memcpy(p + sec__buff_tvm_len, data, static_cast<std::size_t>(len));
                identity->value = p;
                identity->length = sec__buff_tvm_len + len;
            }
            mem_free(data);
        }
    }
    // The identity is filled last and only on success, so just the names can be left over: a
    // failed mapped name or identity also takes back a network name already fetched.
    if (rc != 0) {
        // Nothing of a failed call stays with the caller.
        if (network_name) {
            mem_free(*network_name);
            *network_name = nullptr;
        }
        if (mapped_name) {
            mem_free(*mapped_name);
            *mapped_name = nullptr;
        }
    }
    return rc;
}

}  // namespace

extern "C" {

int sec_reconcile_auth_methods(sec_buffer_t client_list, sec_buffer_t shared_list) {
    // The records are those of the last reading; the file is not read here.
    init();
    return done("sec_reconcile_auth_methods", reconcile(client_list, shared_list), nullptr);
}

// Meant to come between sec_setup_socket and the first sec_receive_sec_context, usually with the
// list that sec_reconcile_auth_methods produced.
int sec_set_reconciled_methods(sec_token_t ctx_token, sec_buffer_t shared_list) {
    init();
    return done("sec_set_reconciled_methods", set_reconciled_methods(ctx_token, shared_list),
                nullptr);
}

int sec_login_as_service(sec_status_t st, const char *service_name, sec_token_t svc_token) {
    init();
    return done("sec_login_as_service", login_as_service(st, service_name, svc_token), st);
}

int sec_login_as_user(sec_status_t st, sec_token_t svc_token, sec_buffer_t identity,
                      void *authenticator, pv_uint32_t flags) {
    init();
    return done("sec_login_as_user", login_as_user(st, svc_token, identity, authenticator, flags),
                st);
}

int sec_renew_identity(sec_status_t st, time_t lifetime, sec_token_t svc_token) {
    init();
    return done("sec_renew_identity", renew_identity(st, lifetime, svc_token), st);
}

// Called once per client buffer with the same ctx_token variable: kSecContinue means send the
// reply and call again, and 0 means the context is established, with any reply still to be sent.
int sec_receive_sec_context(sec_status_t st, sec_token_t svc_token, sec_buffer_t client_buffer,
                            sec_token_t *ctx_token, sec_buffer_t reply) {
    init();
    return done(kReceiveName, receive_sec_context(st, svc_token, client_buffer, ctx_token, reply),
                st);
}

int sec_get_client_identity(sec_status_t st, sec_token_t ctx_token, char **network_name,
                            char **mapped_name, sec_buffer_t identity) {
    init();
    return done("sec_get_client_identity",
                client_identity(st, ctx_token, network_name, mapped_name, identity), st);
}

// For the names from sec_get_client_identity, which come from the library's own allocator and go
// back through it.
int sec_release_name(char *name) {
    mem_free(name);
    return done("sec_release_name", 0, nullptr);
}

// Delegation and identity switching are not offered: these accept and do
// nothing.
int sec_get_my_identity(sec_status_t, sec_token_t, char **, sec_buffer_t) {
    // The arguments are not looked at, here and in the routines below: null or invalid tokens
    // still give 0, and output parameters keep whatever the caller had in them.
    return done("sec_get_my_identity", 0, nullptr);
}
int sec_get_delegate_context(sec_status_t, sec_token_t, sec_token_t *) {
    return done("sec_get_delegate_context", 0, nullptr);
}
int sec_did_client_delegate(sec_token_t, sec_boolean_t *) {
    return done("sec_did_client_delegate", 0, nullptr);
}
int sec_become_delegate(sec_status_t, sec_token_t, sec_token_t) {
    return done("sec_become_delegate", 0, nullptr);
}
int sec_remove_delegate(sec_status_t, sec_token_t, sec_token_t) {
    return done("sec_remove_delegate", 0, nullptr);
}
int sec_assume_client_identity(sec_status_t, sec_token_t) {
    return done("sec_assume_client_identity", 0, nullptr);
}
int sec_resume_server_identity(sec_status_t, sec_token_t) {
    return done("sec_resume_server_identity", 0, nullptr);
}

}  // extern "C"
