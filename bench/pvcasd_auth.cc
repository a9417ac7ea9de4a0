// Host-based authentication through pvcasd's listener, pool and hbas
// handlers with rsa1024 host keys: acqc + auth pairs with 8 clients, and one
// acqc from an idle client. The baselines, measured in the same run, are
// what a pair cannot do without: a round trip to an inline UNIX-socket
// server (bound client, one frame each way, the request echoed) plus one
// private and one public RSA operation; for the lone acqc, the round trip
// plus one private one.
#include <benchmark/benchmark.h>
#include <pv/has.h>
#include <pv/sorbane.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "daemon.h"
#include "hba.h"
#include "identity.h"
#include "pvcasd_bench.h"

namespace {

using namespace pvcasd_bench;

std::time_t wall() { return std::time(nullptr); }
int host_a(std::string *name) {
    *name = "hosta";
    return 0;
}
int no_alias(const char *, bool *match) {
    *match = false;
    return 0;
}
const hba_host_hooks hooks = {wall, host_a, no_alias};

// Each client thread binds its own name, as the client library does.
std::string client_path() {
    static std::atomic<int> next{0};
    thread_local const std::string path = scratch_dir() + "/c" + std::to_string(next++);
    return path;
}

// One frame out and one back over a new connection from a bound socket.
bool exchange(const sockaddr_un &a, const sec_buffer_desc &frame, cas_xdata_t *reply) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const std::string path = client_path();
    unlink(path.c_str());
    sockaddr_un self = address(path);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof self) == 0 &&
              connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    sec_buffer_desc in{0, nullptr};
    ok = ok && cas__send_frame(fd, &frame) == 0 && cas__recv_frame(fd, &in) == 0 &&
         cas__unmarshal_xdata(&in, reply) == 0;
    cas__wipe(&in);
    close(fd);
    return ok;
}

sec_buffer_desc envelope(pv_uint32_t msgtype, const sec_buffer_desc &data) {
    cas_xdata_t x{};
    x.hdr.hdr_magic = CAS_HDR_MAGIC;
    x.hdr.hdr_version = CAS_HDR_VERSION;
    x.hdr.hdr_service = CAS_SVC_HBAS;
    x.hdr.hdr_msgtype = msgtype;
    x.data = data;
    sec_buffer_desc out{0, nullptr};
    if (cas__marshal_xdata(&x, &out) != 0) abort();
    return out;
}

const std::string &user_name() {
    static const std::string name = getpwuid(getuid())->pw_name;
    return name;
}

sec_buffer_desc request_data(const sec_buffer_desc *creds) {
    hba_request_t r{};
    r.req_magic = HBA_REQ_MAGIC;
    r.req_version = HBA_RECORD_VERSION;
    std::string u = user_name(), t = "hosta";
    r.req_uname = {pv_int32_t(u.size() + 1), u.data()};
    r.req_tname = {pv_int32_t(t.size() + 1), t.data()};
    if (creds) r.req_creds = *creds;
    sec_buffer_desc out{0, nullptr};
    if (hba_marshal_request(&r, &out) != 0) abort();
    return out;
}

// The handler's reply inside an envelope: its return code, and its
// credentials for the caller.
pv_uint32_t reply_of(const cas_xdata_t &x, sec_buffer_desc *creds) {
    hba_reply_t r{};
    pv_uint32_t rc = hba_unmarshal_reply(&x.data, &r) == 0 ? r.rep_rcode : ~0u;
    if (creds) {
        *creds = r.rep_creds;
        r.rep_creds = {0, nullptr};
    }
    hba_release_reply(&r);
    return rc;
}

// acqc, and with creds wanted, auth of what it gave.
bool acqc(const sockaddr_un &a, sec_buffer_desc *creds) {
    sec_buffer_desc data = request_data(nullptr), frame = envelope(CAS_REQ_ACQC, data);
    cas_xdata_t x{};
    bool ok = exchange(a, frame, &x) && reply_of(x, creds) == 0;
    cas_release_xdata(&x);
    cas__wipe(&data);
    cas__wipe(&frame);
    return ok;
}

bool auth(const sockaddr_un &a, const sec_buffer_desc &creds) {
    sec_buffer_desc data = request_data(&creds), frame = envelope(CAS_REQ_AUTH, data);
    cas_xdata_t x{};
    bool ok = exchange(a, frame, &x) && reply_of(x, nullptr) == 0;
    cas_release_xdata(&x);
    cas__wipe(&data);
    cas__wipe(&frame);
    return ok;
}

// The daemon's machinery with its default periods and limits and the hbas
// service, its host files in the scratch directory trusting itself as
// "hosta".
struct Daemon : pvcasd_bench::Daemon {
    Daemon() : pvcasd_bench::Daemon((setup_files(), &cas__hbas_service)) {}
    static void setup_files() {
        feb_log = quiet_log;
        cas_config cfg;
        cfg.private_key_file = scratch_dir() + "/qkf";
        cfg.public_key_file = scratch_dir() + "/pkf";
        cfg.thl_file = scratch_dir() + "/thl";
        if (cas__setup_has(cfg) != 0) abort();
        sec_buffer_t pub = nullptr;
        if (sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub) || sec_store_host_token("hosta", pub))
            abort();
        sec_release_host_token(&pub);
        hba__set_host_hooks(&hooks);
    }
};

Daemon &daemon_server() {
    static Daemon *d = new Daemon;  // lives as long as the process
    return *d;
}

Inline &inline_server() {
    static Inline *s = new Inline(CAS_RC_OK, true);
    return *s;
}

struct Keys {
    std::vector<std::uint8_t> priv, pub;
};
const Keys &keys() {
    static const Keys k = [] {
        daemon_server();  // its key pair
        Keys out;
        for (int sel : {SEC_HAS_PRIVATE_KEY, SEC_HAS_PUBLIC_KEY}) {
            sec_buffer_desc b{};
            if (hba__crypt_get_local_id(sel, &b)) abort();
            auto *p = static_cast<std::uint8_t *>(b.value);
            (sel == SEC_HAS_PRIVATE_KEY ? out.priv : out.pub).assign(p, p + b.length);
            cas__wipe(&b);
        }
        return out;
    }();
    return k;
}

void rsa_pair(bool with_public) {
    const Keys &k = keys();
    std::uint8_t block[128] = {};
    block[5] = 0x42;
    block[127] = 0xFF;
    if (Quib_rsa(k.priv.data(), block) != 128) abort();
    if (with_public && Quib_rsa(k.pub.data(), block) != 128) abort();
    benchmark::DoNotOptimize(block);
}

void BM_PvcasdAcqcAuthPair(benchmark::State &state) {
    sockaddr_un a = address(daemon_server().path);
    for (auto _ : state) {
        sec_buffer_desc creds{0, nullptr};
        if (!acqc(a, &creds) || !auth(a, creds)) state.SkipWithError("a pair failed");
        cas__wipe(&creds);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_PvcasdAcqc(benchmark::State &state) {
    sockaddr_un a = address(daemon_server().path);
    for (auto _ : state)
        if (!acqc(a, nullptr)) state.SkipWithError("acqc failed");
    state.SetItemsProcessed(state.iterations());
}

// A round trip and the RSA work of a pair (or of one acqc).
void BM_BaselineRoundTripRsa(benchmark::State &state) {
    sockaddr_un a = address(inline_server().path);
    const bool pair = state.range(0) != 0;
    sec_buffer_desc data = request_data(nullptr), frame = envelope(CAS_REQ_ACQC, data);
    for (auto _ : state) {
        cas_xdata_t x{};
        if (!exchange(a, frame, &x)) state.SkipWithError("no answer");
        cas_release_xdata(&x);
        rsa_pair(pair);
    }
    cas__wipe(&data);
    cas__wipe(&frame);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BaselineRoundTripRsa)->Arg(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_PvcasdAcqcAuthPair)->Threads(8)->UseRealTime();
BENCHMARK(BM_BaselineRoundTripRsa)->Arg(0)->Threads(1)->UseRealTime();
BENCHMARK(BM_PvcasdAcqc)->Threads(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
