// The scripted test mechanism module: every routine of the mpm_ contract,
// doing what the test queued for it (test_mpm.h). Built as test.mpm, and as
// variants that lack mpm_init (TMPM_NO_INIT) or one routine
// (TMPM_NO_LIFETIME).
#include <pv/sec.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "test_mpm.h"

// C names and default visibility let a test look these up by name in the loaded module.
#define TMPM_API extern "C" __attribute__((visibility("default")))

namespace {

// What one call of a routine is to do; a default Step means success. has_out separates an output
// queued as empty from no output queued, where a routine may use its own text.
struct Step {
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string out;
    bool has_out = false;
    // The buffer size that fill insists on; mpm_get_ctx_lifetime reads it as the lifetime instead.
    int32_t need = 0;
};

constexpr uint32_t kSvcMagic = 0x74737663;  // "tsvc"
constexpr uint32_t kCtxMagic = 0x74637478;  // "tctx"

struct Svc {
    uint32_t magic = kSvcMagic;
    uint32_t flags = 0;
};

struct Ctx {
    uint32_t magic = kCtxMagic;
};

// Guards the variables below. Each exported routine takes it once and the helpers run under it, so
// a helper must not lock: std::mutex is not recursive.
std::mutex mu;
std::map<std::string, std::deque<Step>> steps;
std::string log_text;
// Not cleared by tmpm_reset, unlike the log, the steps and live, so it counts over the whole time
// the module is loaded.
int init_calls = 0;
// What the library still has to give back: service tokens, contexts and the buffers counted by
// give. It is 0 again when each has been returned through its own routine.
int live = 0;

using Lock = std::lock_guard<std::mutex>;

void note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void note(const char *fmt, ...) {
    // vsnprintf cuts a longer line at 2047 characters, which bounds how much of a hex dump a test
    // can compare.
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    log_text += line;
    log_text += '\n';
}

std::string hex(const sec_buffer_desc *b) {
    // Null and empty input are logged differently, so that a test can tell which one the library
    // passed.
    if (!b) return "null";
    std::string s;
    char h[3];
    for (int i = 0; i < b->length; ++i) {
        std::snprintf(h, sizeof h, "%02x", static_cast<const unsigned char *>(b->value)[i]);
        s += h;
    }
    return s.empty() ? "-" : s;
}

// With nothing queued it returns false and leaves *s alone, so the caller's default Step stands
// and the call succeeds. Steps are used in the order they were pushed, one per call.
bool take(const char *routine, Step *s) {
    auto &q = steps[routine];
    if (q.empty()) return false;
    *s = q.front();
    q.pop_front();
    return true;
}

// A step's failure: the module's own error record, and its status.
uint32_t failure(const char *routine, const Step &s, uint32_t *minor) {
    *minor = s.minor;
    // The major status doubles as the error id: a step with 13 shows up as current_error().id 13.
    cu_set_error_1(static_cast<int>(s.major), nullptr, "tmpm.cat", 1, 1,
                   "The test mechanism failed in %1$s.\n", routine);
    return s.major;
}

// Sets no error record; the log line is what tells this 5 from one that a test queued.
uint32_t bad_token(const char *routine) {
    note("%s bad token", routine);
    return 5;
}

bool svc_ok(mpm_token_t t) { return t && static_cast<Svc *>(t)->magic == kSvcMagic; }
bool ctx_ok(mpm_token_t t) { return t && static_cast<Ctx *>(t)->magic == kCtxMagic; }

void make_ctx(mpm_token_t *ctx) {
    // A context made by an earlier call or by mpm_set_ctx_attribute is kept, so an exchange of
    // several buffers adds one to live.
    if (*ctx) return;
    *ctx = new Ctx;
    ++live;
}

void give(sec_buffer_t out, const std::string &bytes, bool counted = true) {
    out->length = 0;
    out->value = nullptr;
    // An empty output stays null with length 0 and is not counted, matching mpm_release_buffer,
    // which takes one off live just for a non-null value.
    if (bytes.empty()) return;
    out->value = std::malloc(bytes.size());
    std::memcpy(out->value, bytes.data(), bytes.size());
    out->length = static_cast<int32_t>(bytes.size());
    if (counted) ++live;
}

std::string flip(const sec_buffer_desc *in) {
    std::string s(static_cast<const char *>(in->value), static_cast<size_t>(in->length));
    // XOR with a constant undoes itself, so processing prepared data gives the original: 0x61
    // becomes 0x3b, and 0x3b becomes 0x61 again.
    for (auto &c : s) c = static_cast<char>(c ^ 0x5a);
    return s;
}

// The routines that fill the caller's buffer of *length bytes: a step may
// ask for more first; text is what goes in when the step brings nothing.
uint32_t fill(const char *routine, uint32_t *minor, int32_t *length, void *buffer, std::string text,
              bool count_nul) {
    auto &q = steps[routine];
    Step s;
    if (!q.empty()) {
        // The step stays in the queue, so the retry with a larger buffer meets it again. With need
        // 400 and a buffer of 256 the caller gets 6 and a length of 400.
        if (q.front().need > *length) {
            *length = q.front().need;
            return 6;
        }
        s = q.front();
        q.pop_front();
        if (s.major != 0) return failure(routine, s, minor);
        if (s.has_out) text = s.out;
    }
    // Names are counted with their terminator, so "client@node" needs 12 bytes. Client ids and
    // message text are counted without one.
    int32_t n = static_cast<int32_t>(text.size()) + (count_nul ? 1 : 0);
    if (n > *length) {
        *length = n;
        return 6;
    }
    std::memcpy(buffer, text.data(), text.size());
    if (count_nul) static_cast<char *>(buffer)[text.size()] = '\0';
    *length = n;
    *minor = s.minor;
    return 0;
}

}  // namespace

TMPM_API void tmpm_reset(void) {
    Lock l(mu);
    steps.clear();
    log_text.clear();
    live = 0;
}

TMPM_API void tmpm_push(const char *routine, uint32_t major, uint32_t minor, const void *out,
                        int32_t out_len, int32_t need) {
    Lock l(mu);
    Step s;
    s.major = major;
    s.minor = minor;
    s.need = need;
    // A non-null out of length 0 still sets has_out, which is how a test asks for empty output.
    if (out) {
        s.out.assign(static_cast<const char *>(out), static_cast<size_t>(out_len));
        s.has_out = true;
    }
    steps[routine].push_back(s);
}

TMPM_API int tmpm_log(char *buf, int size) {
    Lock l(mu);
    if (buf && size > 0) {
        size_t n = std::min(log_text.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buf, log_text.data(), n);
        buf[n] = '\0';
    }
    // The size the whole log needs with its terminator, whatever was copied, so a caller can ask
    // with a null buffer first.
    return static_cast<int>(log_text.size()) + 1;
}

TMPM_API int tmpm_init_calls(void) {
    Lock l(mu);
    return init_calls;
}

TMPM_API int tmpm_live(void) {
    Lock l(mu);
    return live;
}

#ifndef TMPM_NO_INIT
void mpm_init(void) {
    Lock l(mu);
    ++init_calls;
}
#endif

pv_uint32_t mpm_start(pv_uint32_t *minor, pv_uint32_t flags, mpm_token_t *svc) {
    Lock l(mu);
    note("mpm_start flags=0x%x", flags);
    Step s;
    // Fails before the token is made, so a failed start adds nothing to live and leaves *svc as it
    // was.
    if (take("mpm_start", &s) && s.major != 0) return failure("mpm_start", s, minor);
    auto *t = new Svc;
    t->flags = flags;
    *svc = t;
    ++live;
    *minor = s.minor;
    return 0;
}

pv_uint32_t mpm_end(pv_uint32_t *minor, pv_uint32_t flags, mpm_token_t svc) {
    Lock l(mu);
    note("mpm_end flags=0x%x", flags);
    if (!svc_ok(svc)) return bad_token("mpm_end");
    delete static_cast<Svc *>(svc);
    --live;
    // The queued failure comes after the token is freed: it is gone even when mpm_end reports an
    // error, and must not be ended again.
    Step s;
    if (take("mpm_end", &s) && s.major != 0) return failure("mpm_end", s, minor);
    return 0;
}

pv_uint32_t mpm_set_ctx_attribute(pv_uint32_t *minor, mpm_token_t svc, pv_uint32_t attribute,
                                  void *data, mpm_token_t *ctx) {
    Lock l(mu);
    auto *si = static_cast<sec_socket_info_t>(data);
    note("mpm_set_ctx_attribute attr=%u fd=%d type=0x%x path=%s", attribute, si ? si->fd : -1,
         si ? si->type : 0, si && si->path ? si->path : "-");
    if (!svc_ok(svc)) return bad_token("mpm_set_ctx_attribute");
    Step s;
    if (take("mpm_set_ctx_attribute", &s) && s.major != 0)
        return failure("mpm_set_ctx_attribute", s, minor);
    make_ctx(ctx);
    return 0;
}

pv_uint32_t mpm_service_cleanup(pv_uint32_t *, mpm_token_t, pv_uint32_t) {
    Lock l(mu);
    note("mpm_service_cleanup");
    return 0;
}

pv_uint32_t mpm_start_sec_context(pv_uint32_t *minor, mpm_token_t svc, char *target,
                                  pv_uint32_t flags, mpm_token_t *ctx, sec_buffer_t out) {
    Lock l(mu);
    note("mpm_start_sec_context target=%s flags=0x%x", target, flags);
    if (!svc_ok(svc) || (*ctx && !ctx_ok(*ctx))) return bad_token("mpm_start_sec_context");
    // Clears out first, so a failing step leaves no buffer for the library to release.
    give(out, "");
    Step s;
    bool stepped = take("mpm_start_sec_context", &s);
    // In the exchange routines 0 is done and 1 asks for another buffer, so failures begin at 2.
    // Elsewhere any queued value but 0 fails.
    if (s.major > 1) return failure("mpm_start_sec_context", s, minor);
    make_ctx(ctx);
    give(out, stepped && s.has_out ? s.out : std::string("client-1"));
    *minor = s.minor;
    return s.major;
}

pv_uint32_t mpm_get_target_name(pv_uint32_t *minor, mpm_token_t svc, char *service, char *host,
                                pv_int32_t *length, char *buffer) {
    Lock l(mu);
    note("mpm_get_target_name service=%s host=%s len=%d", service, host ? host : "(null)", *length);
    if (!svc_ok(svc)) return bad_token("mpm_get_target_name");
    // A null host leaves the part after the @ empty; "pvhub" and "h" give "pvhub@h", 8 bytes with
    // the terminator.
    return fill("mpm_get_target_name", minor, length, buffer,
                std::string(service) + "@" + (host ? host : ""), true);
}

pv_uint32_t mpm_complete_sec_context(pv_uint32_t *minor, sec_buffer_t in, mpm_token_t ctx,
                                     sec_buffer_t out) {
    Lock l(mu);
    note("mpm_complete_sec_context in=%s", hex(in).c_str());
    if (!ctx_ok(ctx)) return bad_token("mpm_complete_sec_context");
    give(out, "");
    Step s;
    take("mpm_complete_sec_context", &s);
    if (s.major > 1) return failure("mpm_complete_sec_context", s, minor);
    // No default text here: without a queued output the library gets an empty buffer.
    give(out, s.out);
    *minor = s.minor;
    return s.major;
}

#ifndef TMPM_NO_LIFETIME
pv_uint32_t mpm_get_ctx_lifetime(pv_uint32_t *minor, mpm_token_t ctx, pv_int32_t *lifetime) {
    Lock l(mu);
    note("mpm_get_ctx_lifetime");
    if (!ctx_ok(ctx)) return bad_token("mpm_get_ctx_lifetime");
    Step s;
    // With no step the lifetime is 3600. A step's need replaces it, so one pushed with need 60
    // gives 60.
    bool stepped = take("mpm_get_ctx_lifetime", &s);
    if (s.major != 0) return failure("mpm_get_ctx_lifetime", s, minor);
    *lifetime = stepped ? s.need : 3600;
    return 0;
}
#endif

pv_uint32_t mpm_prepare_data(pv_uint32_t *minor, mpm_token_t ctx, pv_uint32_t flags,
                             sec_buffer_t in, sec_buffer_t out) {
    Lock l(mu);
    note("mpm_prepare_data flags=0x%x in=%s", flags, hex(in).c_str());
    if (!ctx_ok(ctx)) return bad_token("mpm_prepare_data");
    Step s;
    bool stepped = take("mpm_prepare_data", &s);
    if (s.major != 0) return failure("mpm_prepare_data", s, minor);
    give(out, stepped && s.has_out ? s.out : flip(in));
    return 0;
}

pv_uint32_t mpm_process_data(pv_uint32_t *minor, mpm_token_t ctx, sec_buffer_t in,
                             sec_buffer_t out) {
    Lock l(mu);
    note("mpm_process_data in=%s", hex(in).c_str());
    if (!ctx_ok(ctx)) return bad_token("mpm_process_data");
    Step s;
    bool stepped = take("mpm_process_data", &s);
    if (s.major != 0) return failure("mpm_process_data", s, minor);
    // The application frees this one.
    give(out, stepped && s.has_out ? s.out : flip(in), false);
    return 0;
}

pv_uint32_t mpm_end_context(pv_uint32_t *minor, mpm_token_t ctx) {
    Lock l(mu);
    note("mpm_end_context");
    if (!ctx_ok(ctx)) return bad_token("mpm_end_context");
    static_cast<Ctx *>(ctx)->magic = 0;
    delete static_cast<Ctx *>(ctx);
    --live;
    Step s;
    if (take("mpm_end_context", &s) && s.major != 0) return failure("mpm_end_context", s, minor);
    return 0;
}

pv_uint32_t mpm_get_error_msg(pv_uint32_t *minor, pv_uint32_t major_status,
                              pv_uint32_t minor_status, pv_int32_t *length, char *buffer) {
    Lock l(mu);
    note("mpm_get_error_msg major=0x%x minor=0x%x len=%d", major_status, minor_status, *length);
    char text[96];
    std::snprintf(text, sizeof text, "test mechanism status 0x%x/0x%x", major_status, minor_status);
    // The text goes out without a terminator, so the library has to go by *length.
    return fill("mpm_get_error_msg", minor, length, buffer, text, false);
}

pv_uint32_t mpm_login_as_service(pv_uint32_t *minor, char *name, mpm_token_t svc) {
    Lock l(mu);
    note("mpm_login_as_service name=%s", name ? name : "(null)");
    if (!svc_ok(svc)) return bad_token("mpm_login_as_service");
    Step s;
    if (take("mpm_login_as_service", &s) && s.major != 0)
        return failure("mpm_login_as_service", s, minor);
    return 0;
}

pv_uint32_t mpm_login_as_user(pv_uint32_t *minor, sec_buffer_t identity, void *authenticator,
                              pv_uint32_t flags, mpm_token_t svc) {
    Lock l(mu);
    // Just whether an authenticator came is logged, as a void pointer does not tell what it points
    // to.
    note("mpm_login_as_user id=%s auth=%s flags=0x%x", hex(identity).c_str(),
         authenticator ? "set" : "null", flags);
    if (!svc_ok(svc)) return bad_token("mpm_login_as_user");
    Step s;
    if (take("mpm_login_as_user", &s) && s.major != 0)
        return failure("mpm_login_as_user", s, minor);
    return 0;
}

pv_uint32_t mpm_renew_identity(pv_uint32_t *minor, mpm_token_t svc, time_t *lifetime) {
    Lock l(mu);
    // Logged before *lifetime is overwritten below, so the line shows what the library passed in.
    note("mpm_renew_identity lifetime=%ld", static_cast<long>(*lifetime));
    if (!svc_ok(svc)) return bad_token("mpm_renew_identity");
    *lifetime = 1;  // the library must not take anything back from here
    Step s;
    if (take("mpm_renew_identity", &s) && s.major != 0)
        return failure("mpm_renew_identity", s, minor);
    return 0;
}

pv_uint32_t mpm_receive_sec_context(pv_uint32_t *minor, mpm_token_t svc, sec_buffer_t in,
                                    mpm_token_t *ctx, sec_buffer_t out, pv_uint32_t *flags) {
    Lock l(mu);
    note("mpm_receive_sec_context in=%s", hex(in).c_str());
    if (!svc_ok(svc) || (*ctx && !ctx_ok(*ctx)) || !flags)
        return bad_token("mpm_receive_sec_context");
    give(out, "");
    Step s;
    bool stepped = take("mpm_receive_sec_context", &s);
    // A 2 also lands here, with an error record and no context made, though the library may turn
    // it into a client let in unauthenticated.
    if (s.major > 1) return failure("mpm_receive_sec_context", s, minor);
    make_ctx(ctx);
    give(out, stepped && s.has_out ? s.out : std::string("server-1"));
    *minor = s.minor;
    return s.major;
}

pv_uint32_t mpm_get_client_name(pv_uint32_t *minor, mpm_token_t ctx, pv_int32_t *length,
                                char *buffer) {
    Lock l(mu);
    note("mpm_get_client_name len=%d", *length);
    if (!ctx_ok(ctx)) return bad_token("mpm_get_client_name");
    return fill("mpm_get_client_name", minor, length, buffer, "client@node", true);
}

pv_uint32_t mpm_get_mapped_name(pv_uint32_t *minor, mpm_token_t ctx, pv_int32_t *length,
                                char *buffer) {
    Lock l(mu);
    note("mpm_get_mapped_name len=%d", *length);
    if (!ctx_ok(ctx)) return bad_token("mpm_get_mapped_name");
    return fill("mpm_get_mapped_name", minor, length, buffer, "client", true);
}

pv_uint32_t mpm_get_client_id(pv_uint32_t *minor, mpm_token_t ctx, pv_int32_t *length,
                              void *buffer) {
    Lock l(mu);
    note("mpm_get_client_id len=%d", *length);
    if (!ctx_ok(ctx)) return bad_token("mpm_get_client_id");
    // The explicit length keeps the zero byte; built from a C string, the id would end after two
    // bytes.
    return fill("mpm_get_client_id", minor, length, buffer, std::string("\xc1\x1d\x00\x07", 4),
                false);
}

pv_uint32_t mpm_release_buffer(pv_uint32_t *, sec_buffer_t buffer) {
    Lock l(mu);
    if (buffer && buffer->value) {
        std::free(buffer->value);
        --live;
    }
    // Cleared after the free, so releasing the same buffer twice frees once and takes one off
    // live.
    if (buffer) {
        buffer->value = nullptr;
        buffer->length = 0;
    }
    return 0;
}
