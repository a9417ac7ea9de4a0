// Using an established context: its lifetime, sealing data for the peer and
// opening what the peer sealed, and the text of a mechanism's status.
#include <cstring>

#include "sec_internal.h"

using namespace pv::sec;

namespace {

// Takes the inner function's result as an argument, so the trace records the final code and status
// block after the work has ended, and hands the same code back to the caller.
int done(const char *routine, int rc, sec_status_t st) {
    sec__trace_routine_end(routine, rc, st);
    return rc;
}

int token_error() { return set_error(kSecToken, kMsgToken); }

// Reads through the pointer, so callers rule out a null token first. Both the magic value and the
// done bit are needed: a context still being negotiated is refused like a foreign pointer.
bool established(const sec_ctx_token_s *ctx) {
    return ctx->magic == kCtxMagic && (ctx->state & kCtxDone);
}

// The status block is checked before the token because clear_status writes to it. An answer of -1
// means no limit and is given when the context has no mechanism flag or no slot.
int lifetime(sec_status_t st, sec_token_t token, pv_int32_t *out) {
    constexpr const char kName[] = "sec_get_ctx_lifetime";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!token) return set_error(kSecArgs, kMsgArgs, kName);
    auto *ctx = static_cast<sec_ctx_token_s *>(token);
    if (!established(ctx)) return token_error();
    // A null out still gets the token checked, so such a call only tells whether the context is
    // established.
    if (!out) return 0;
    *out = 0;
    if ((ctx->state & kCtxMech) && ctx->mdata.mpm)
        return sec__mpm_get_ctx_lifetime(ctx->mdata.mpm, st, ctx->mdata.mtoken, out);
    *out = -1;  // no mechanism, no end
    return 0;
}

// Seals in two steps: the mechanism module protects the input into a buffer of its own, then the
// library wraps that with the mechanism code and context version that process unwraps.
int prepare(sec_status_t st, sec_token_t token, pv_uint32_t flags, sec_buffer_t in,
            sec_buffer_t out) {
    constexpr const char kName[] = "sec_prepare_data";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!token) return set_error(kSecArgs, kMsgArgs, kName);
    auto *ctx = static_cast<sec_ctx_token_s *>(token);
    if (!established(ctx)) return token_error();
    // Other flag bits are dropped here. Exactly one kind must remain: asking for both or for
    // neither is an argument error.
    pv_uint32_t kind = flags & (kDataConfidential | kDataIntegrity);
    if (kind != kDataConfidential && kind != kDataIntegrity)
        return set_error(kSecArgs, kMsgArgs, kName);
    if (!in || !out) return set_error(kSecArgs, kMsgArgs, kName);
    if (!(ctx->state & kCtxMech)) return set_error(kSecNotAuthenticated, kMsgNeedAuthCtx);
    // Cleared only after the context checks, so the earlier errors leave the caller's buffer as it
    // was.
    clear_buffer(out);
    if (buffer_empty(in)) return set_error(kSecBadBuffer, kMsgNeedInput);
    sec_mpm_entry_s *slot = ctx->mdata.mpm;
    if (!slot) return set_error(kSecInternal, kMsgInternal);
    // This buffer is filled by the module, so it goes back through release_module_buffer on
    // failure as well as after wrapping.
    sec_buffer_desc mout{};
    int rc = sec__mpm_prepare_data(slot, st, ctx->mdata.mtoken, kind, in, &mout);
    if (rc != 0) {
        release_module_buffer(slot, &mout);
        return rc;
    }
    rc = sec__wrap_seal_buff(&mout, slot->code, ctx->version, out);
    release_module_buffer(slot, &mout);
    return rc;
}

int process(sec_status_t st, sec_token_t token, sec_buffer_t sealed, sec_buffer_t out) {
    constexpr const char kName[] = "sec_process_data";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!token) return set_error(kSecArgs, kMsgArgs, kName);
    auto *ctx = static_cast<sec_ctx_token_s *>(token);
    if (!established(ctx)) return token_error();
    if (!sealed || !out) return set_error(kSecArgs, kMsgArgs, kName);
    if (!(ctx->state & kCtxMech)) return set_error(kSecNotAuthenticated, kMsgNeedAuthCtx);
    clear_buffer(out);
    if (sealed->length == 0) return set_error(kSecBadBuffer, kMsgNeedInput);
    sec_buffer_desc data{};
    pv_uint32_t code = 0;
    pv_uint16_t version = 0;
    int rc = sec__unwrap_seal_buff(sealed, &code, &version, &data);
    if (rc != 0) return rc;
    sec_mpm_entry_s *slot = ctx->mdata.mpm;
    // A chain instead of early returns, so the unwrapped data is freed on every branch. Data
    // sealed under code 5 for a context whose slot has code 7 ends in kSecBadMech and never
    // reaches the module.
    if (!slot)
        rc = set_error(kSecInternal, kMsgInternal);
    else if (code != slot->code)
        rc = set_error(kSecBadMech, kMsgMechMismatch);
    else
        rc = sec__mpm_process_data(slot, st, ctx->mdata.mtoken, &data, out);
    sec__free_buffer(&data);
    return rc;
}

// The status comes by value, so a caller may pass the contents of the block st points to: the copy
// survives clear_status.
int error_msg(sec_status_t st, sec_status_desc status, sec_buffer_t message) {
    constexpr const char kName[] = "sec_get_error_msg";
    if (!st) return set_error(kSecArgs, kMsgArgs, kName);
    clear_status(st);
    if (!message) return 0;
    clear_buffer(message);
    // A mechanism dropped from the configuration has a stale slot and is not found, so its old
    // statuses can no longer be turned into text.
    sec_mpm_entry_s *slot = sec__get_mpm_entry(status.mech_code);
    if (!slot) return set_error(kSecBadMech, kMsgBadMech);
    char *text = nullptr;
    pv_int32_t len = 0;
    int rc = call_sized(
        st, 1024,
        [&](pv_int32_t *l, char *b) {
            return sec__mpm_get_error_msg(slot, st, status.maj_stat, status.min_stat, l, b);
        },
        &text, &len);
    // The text is handed over only on success; after a failure the message stays cleared.
    if (rc != 0) return rc;
    message->value = text;
    message->length = len;
    return 0;
}

}  // namespace

extern "C" {

int sec_get_ctx_lifetime(sec_status_t st, sec_token_t ctx_token, pv_int32_t *lifetime_out) {
    init();
    return done("sec_get_ctx_lifetime", lifetime(st, ctx_token, lifetime_out), st);
}

int sec_prepare_data(sec_status_t st, sec_token_t ctx_token, pv_uint32_t flags, sec_buffer_t input,
                     sec_buffer_t sealed) {
    init();
    return done("sec_prepare_data", prepare(st, ctx_token, flags, input, sealed), st);
}

int sec_process_data(sec_status_t st, sec_token_t ctx_token, sec_buffer_t sealed,
                     sec_buffer_t output) {
    init();
    return done("sec_process_data", process(st, ctx_token, sealed, output), st);
}

int sec_get_error_msg(sec_status_t st, sec_status_desc status, sec_buffer_t message) {
    init();
    return done("sec_get_error_msg", error_msg(st, status, message), st);
}

int sec_free_error_msg(sec_buffer_t message) {
    sec__free_buffer(message);
    return done("sec_free_error_msg", 0, nullptr);
}

}  // extern "C"
