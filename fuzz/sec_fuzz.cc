// What the security library takes from outside, by the first byte:
//  0 a client's mechanism list, reconciled with a configuration loaded;
//  1 a context buffer from the peer; 2 sealed data from the peer;
//  3 a whole server exchange: the client's context buffers, the client's
//    identity (then logged in again with sec_login_as_user) and data sealed
//    by the client, optionally on a context bound to reconcile's answer;
//  4 a whole client exchange: the server's list and answers, then data;
//  5 an identity buffer for sec_login_as_user;
//  6 a key, a message and a signature for sec_process_message;
//  otherwise the lines of the configuration file.
// Two copies of the scripted test module serve the configuration's two
// mechanisms; the input also scripts what their routines answer. Every
// input must be refused or taken without reading past a buffer, and must
// give back to the modules every token and buffer they handed out.
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <pv/sec.h>

#include "sec_internal.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr pv_uint32_t kAlpha = 0x00010001;
constexpr pv_uint32_t kBeta = 0x00020002;
constexpr pv_uint32_t kMacSign = 0x100000;
constexpr pv_uint32_t kMacNone = 0x200000;

// A copy of the test module, reached through its controls.
struct Module {
    void (*reset)();
    void (*push)(const char *, std::uint32_t, std::uint32_t, const void *, std::int32_t,
                 std::int32_t);
    int (*live)();
};
Module modules[2];

sec_token_t server = nullptr;  // started, logged in as "hub"
sec_token_t client = nullptr;  // started, both mechanisms engaged
int sockets[2] = {-1, -1};
std::string dir;

template <typename F>
F sym(void *h, const char *name) {
    void *p = dlsym(h, name);
    if (!p) std::abort();
    return reinterpret_cast<F>(p);
}

void cleanup() { std::filesystem::remove_all(dir); }

void setup() {
    char tmpl[] = "/tmp/sec_fuzz.XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    std::atexit(cleanup);
    const char *names[2] = {"alpha.mpm", "beta.mpm"};
    for (int i = 0; i < 2; ++i) {
        std::string path = dir + "/" + names[i];
        std::filesystem::copy_file(SEC_FUZZ_MPM, path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        void *h = dlopen(path.c_str(), RTLD_NOW);
        if (!h) std::abort();
        modules[i] = {sym<decltype(Module::reset)>(h, "tmpm_reset"),
                      sym<decltype(Module::push)>(h, "tmpm_push"),
                      sym<decltype(Module::live)>(h, "tmpm_live")};
    }
    std::string cfg = dir + "/pvsec.cfg";
    FILE *f = std::fopen(cfg.c_str(), "w");
    if (!f) std::abort();
    std::fprintf(f, "10 alpha 0x%x %s/alpha.mpm \n20 beta 0x%x %s/beta.mpm \n", kAlpha, dir.c_str(),
                 kBeta, dir.c_str());
    std::fclose(f);
    setenv("PV_SEC_CONFIG", cfg.c_str(), 1);
    sec_status_desc st{};
    if (sec_start(&st, 0, &server) != 0 || sec_login_as_service(&st, "hub", server) != 0 ||
        sec_start(&st, 0, &client) != 0)
        std::abort();
    // Each mechanism started for the client now, so that an input's own
    // tokens are all that come and go.
    for (pv_uint32_t code : {kAlpha, kBeta}) {
        uint8_t list[6] = {
            0x81, 1, uint8_t(code >> 24), uint8_t(code >> 16), uint8_t(code >> 8), uint8_t(code)};
        sec_buffer_desc l{6, list}, out{};
        sec_token_t ctx = nullptr;
        if (sec_start_sec_context(&st, client, &l, "pvhub", "node1", 1, &ctx, &out) != 0)
            std::abort();
        sec_release_buffer(&out);
        sec_end_context(&st, ctx, nullptr);
    }
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) std::abort();
}

// The input, taken from the front.
struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    // A length byte (255: two more bytes of length), then that many bytes.
    Bytes chunk() {
        size_t len = byte();
        if (len == 255) len = size_t{byte()} << 8 | byte();
        len = std::min(len, n);
        Bytes v(p, p + len);
        p += len;
        n -= len;
        return v;
    }
};

sec_buffer_desc view(Bytes &v) {
    return sec_buffer_desc{static_cast<pv_int32_t>(v.size()), v.empty() ? nullptr : v.data()};
}

Bytes bytes(const sec_buffer_desc &b) {
    if (b.length <= 0 || !b.value) return {};
    auto *p = static_cast<const uint8_t *>(b.value);
    return Bytes(p, p + b.length);
}

// Queues what the modules' routines answer next.
void script(Input &in) {
    static const char *const routines[] = {
        "mpm_receive_sec_context",  "mpm_set_ctx_attribute", "mpm_get_client_name",
        "mpm_get_mapped_name",      "mpm_get_client_id",     "mpm_process_data",
        "mpm_prepare_data",         "mpm_login_as_user",     "mpm_start_sec_context",
        "mpm_complete_sec_context", "mpm_get_target_name",   "mpm_get_ctx_lifetime"};
    static const std::uint32_t majors[] = {0, 1, 2, 3, 5, 6, 13, 0};
    for (int steps = in.byte() % 4; steps > 0; --steps) {
        uint8_t which = in.byte();
        const Module &m = modules[which & 1];
        const char *routine = routines[(which >> 1) % (sizeof routines / sizeof *routines)];
        std::uint32_t major = majors[in.byte() % 8];
        uint8_t how = in.byte();
        Bytes out = in.chunk();
        // A length asked for stays within what a module may sensibly want.
        std::int32_t need = (how >> 1) * 8;
        m.push(routine, major, 0, (how & 1) ? out.data() : nullptr,
               static_cast<std::int32_t>(out.size()), need);
    }
}

// A context buffer as the library writes them, when it writes one: of
// version 2, or of the version of the peer's buffer it answers.
void check_ccdb(const sec_buffer_desc &b) {
    if (b.length == 0) return;
    auto *p = static_cast<const uint8_t *>(b.value);
    if (b.length < 6 || p[0] != 0x82 || p[1] > 2 || (p[1] == 2 && b.length < 8)) std::abort();
}

// A context's status and token go together: the token stays for 0 and 1
// (and for 2 on the client's start), and is gone after anything else but
// bad arguments (an empty answer to complete), which leave it as it was.
void check_token(int rc, sec_token_t ctx, bool unauth_keeps) {
    if (rc == 4 && ctx) return;
    bool kept = rc == 0 || rc == 1 || (unauth_keeps && rc == 2);
    if (kept != (ctx != nullptr)) std::abort();
}

void reconcile(Input &in) {
    Bytes offer(in.p, in.p + in.n);
    sec_buffer_desc c = view(offer), out{};
    if (sec_reconcile_auth_methods(&c, &out) != 0) return;
    // The client's configured codes, each once, in the client's order.
    Bytes want{0x81, 1};
    for (size_t i = 2; i + 4 <= offer.size(); i += 4) {
        pv_uint32_t code = pv::sec::get_u32(offer.data() + i);
        if (code != kAlpha && code != kBeta) continue;
        bool seen = false;
        for (size_t k = 2; k < want.size(); k += 4) seen |= pv::sec::get_u32(&want[k]) == code;
        if (!seen) want.insert(want.end(), offer.begin() + i, offer.begin() + i + 4);
    }
    if (bytes(out) != want) std::abort();
    sec_release_buffer(&out);
}

// Data both ways on an established context.
void use_context(Input &in, sec_token_t ctx) {
    sec_status_desc st{};
    script(in);
    Bytes sealed = in.chunk();
    sec_buffer_desc s = view(sealed), out{};
    sec_process_data(&st, ctx, &s, &out);
    sec_release_buffer(&out);
    Bytes plain = in.chunk();
    sec_buffer_desc p = view(plain), wrapped{};
    pv_uint32_t flags = in.byte() & 1 ? 0x100000 : 0x200000;
    if (sec_prepare_data(&st, ctx, flags, &p, &wrapped) == 0) {
        if (wrapped.length < 6 || static_cast<uint8_t *>(wrapped.value)[0] != 0x86) std::abort();
        sec_process_data(&st, ctx, &wrapped, &out);
        sec_release_buffer(&out);
    }
    sec_release_buffer(&wrapped);
    pv_int32_t life = 0;
    sec_get_ctx_lifetime(&st, ctx, &life);
}

void server_exchange(Input &in) {
    sec_status_desc st{};
    uint8_t f = in.byte();
    sec_token_t ctx = nullptr;
    std::vector<pv_uint32_t> allowed;
    bool bound = false;
    if (f & 1) {
        if (sec_setup_socket(server, sockets[0], 0x11000000, nullptr, &ctx) != 0) std::abort();
        if (f & 2) {
            Bytes offer = in.chunk();
            sec_buffer_desc c = view(offer), shared{};
            if (sec_reconcile_auth_methods(&c, &shared) == 0) {
                if (sec_set_reconciled_methods(ctx, &shared) != 0) std::abort();
                Bytes s = bytes(shared);
                for (size_t i = 2; i + 4 <= s.size(); i += 4)
                    allowed.push_back(pv::sec::get_u32(&s[i]));
                bound = true;
            }
            sec_release_buffer(&shared);
        }
    }
    int rc = 1;
    for (int round = 0; round < 4 && rc == 1; ++round) {
        script(in);
        Bytes buf = in.chunk();
        sec_buffer_desc b = view(buf), reply{};
        rc = sec_receive_sec_context(&st, server, &b, &ctx, &reply);
        check_token(rc, ctx, false);
        if (rc != 0 && rc != 1 && reply.value) std::abort();
        check_ccdb(reply);
        sec_release_buffer(&reply);
    }
    if (rc == 0) {
        auto *c = static_cast<sec_ctx_token_s *>(ctx);
        if (bound && (c->state & kCtxMech) &&
            std::find(allowed.begin(), allowed.end(), c->mdata.mpm->code) == allowed.end())
            std::abort();  // a mechanism reconcile did not give the client
        script(in);
        char *name = nullptr, *mapped = nullptr;
        sec_buffer_desc id{};
        int irc = sec_get_client_identity(&st, ctx, (f & 4) ? &name : nullptr,
                                          (f & 8) ? &mapped : nullptr, &id);
        if (irc == 0) {
            Bytes v = bytes(id);
            if (v.size() < 6 || v[0] != 0x83 || v[1] != 2 ||
                pv::sec::get_u32(&v[2]) != c->mdata.mpm->code)
                std::abort();
            script(in);
            sec_login_as_user(&st, server, &id, nullptr, in.byte());
        } else if (name || mapped || id.value) {
            std::abort();  // a failed call leaves nothing behind
        }
        sec_release_name(name);
        sec_release_name(mapped);
        sec_release_buffer(&id);
        use_context(in, ctx);
    }
    if (ctx) sec_end_context(&st, ctx, nullptr);
}

void client_exchange(Input &in) {
    sec_status_desc st{};
    script(in);
    Bytes list = in.chunk();
    pv_uint32_t flags = in.byte();
    sec_buffer_desc l = view(list), out{};
    sec_token_t ctx = nullptr;
    int rc = sec_start_sec_context(&st, client, &l, "pvhub", "node1", flags, &ctx, &out);
    check_token(rc, ctx, true);
    check_ccdb(out);
    for (int round = 0; round < 4 && rc == 1; ++round) {
        sec_release_buffer(&out);
        script(in);
        Bytes answer = in.chunk();
        sec_buffer_desc a = view(answer);
        rc = sec_complete_sec_context(&st, &a, &ctx, &out);
        check_token(rc, ctx, false);
        check_ccdb(out);
    }
    sec_release_buffer(&out);
    if (rc == 0) use_context(in, ctx);
    if (ctx) sec_end_context(&st, ctx, nullptr);
}

void login_as_user(Input &in) {
    sec_status_desc st{};
    script(in);
    pv_uint32_t flags = in.byte();
    Bytes id(in.p, in.p + in.n);
    sec_buffer_desc i = view(id);
    sec_login_as_user(&st, server, &i, nullptr, flags);
}

// Odd parity in every byte, as a DES key has.
void make_key(Bytes &key) {
    key.resize(8);
    for (auto &b : key) b = static_cast<uint8_t>((b & 0xfe) | !(__builtin_popcount(b >> 1) & 1));
}

void message(Input &in) {
    uint8_t f = in.byte();
    Bytes key = in.chunk();
    if (f & 1) make_key(key);
    pv_uint32_t flags = (f & 2) ? kMacSign : (f & 4) ? kMacNone : pv_uint32_t{in.byte()} << 16;
    Bytes msg = in.chunk();
    Bytes sig(in.p, in.p + in.n);
    sec_buffer_desc k = view(key), m = view(msg), s = view(sig), made{};
    if (sec_process_message(&k, flags, &m, &s) == 0 && !msg.empty()) {
        // Only the signature the key makes for the message passes.
        if (sec_prepare_message(&k, kMacSign, &m, &made) != 0 || bytes(made) != sig) std::abort();
        sec_release_buffer(&made);
    }
    if (sec_prepare_message(&k, kMacSign, &m, &made) == 0) {
        if (sec_process_message(&k, kMacSign, &m, &made) != 0) std::abort();
        if (!msg.empty()) {
            msg[f % msg.size()] ^= 0x01;
            if (sec_process_message(&k, kMacSign, &m, &made) == 0) std::abort();
        }
        sec_release_buffer(&made);
    }
}

// A buffer that was taken must come back whole: the token or data is
// the bytes behind a header of hlen.
void check_split(const Bytes &in, std::size_t hlen, pv_uint32_t code, const sec_buffer_desc &part) {
    if (in.size() < hlen) std::abort();
    std::size_t rest = in.size() - hlen;
    if (static_cast<std::size_t>(part.length) != rest) std::abort();
    if (rest != 0 && std::memcmp(part.value, in.data() + hlen, rest) != 0) std::abort();
    if (code != pv::sec::get_u32(in.data() + 2)) std::abort();
}

void unwrap(uint8_t kind, Input &in) {
    // An exact-size copy, so that any read past the buffer is caught.
    Bytes copy(in.p, in.p + in.n);
    sec_buffer_desc b = view(copy), out{0, nullptr};
    pv_uint32_t code = 0;
    pv_uint16_t version = 0;
    if (kind == 1) {
        pv_uint8_t sequence = 0, flags = 0;
        if (sec__unwrap_mech_ccdb(&b, &code, &version, &sequence, &flags, &out) == 0)
            check_split(copy, version == 2 ? 8 : 6, code, out);
    } else if (sec__unwrap_seal_buff(&b, &code, &version, &out) == 0) {
        check_split(copy, 6, code, out);
    }
    sec_release_buffer(&out);
}

void config_lines(Input &in) {
    std::vector<char> text(in.p, in.p + in.n);
    text.push_back('\0');
    for (char *cursor = text.data(); cursor != nullptr;) {
        char *next = nullptr;
        if (sec__get_config_rec(&cursor, &next) != 0) break;
        sec_config_rec_s *rec = nullptr;
        if (sec__parse_config_rec(cursor, &rec) != 0) break;
        if (rec != nullptr) sec__free_config_recs(rec);
        cursor = next;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0 || size > 1 << 16) return 0;
    Input in{data + 1, size - 1};
    int before = modules[0].live() + modules[1].live();
    switch (data[0]) {
        case 0:
            reconcile(in);
            break;
        case 1:
        case 2:
            unwrap(data[0], in);
            break;
        case 3:
            server_exchange(in);
            break;
        case 4:
            client_exchange(in);
            break;
        case 5:
            login_as_user(in);
            break;
        case 6:
            message(in);
            break;
        default:
            config_lines(in);
            break;
    }
    if (modules[0].live() + modules[1].live() != before) std::abort();
    // Steps an input queued and did not use go with it.
    modules[0].reset();
    modules[1].reset();
    return 0;
}
