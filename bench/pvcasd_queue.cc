// Round trips of one request through pvcasd's listener, ring and worker
// pool (an unknown service, answered 100), against an inline UNIX-socket
// server in the same run that reads the same frame and writes the same
// answer on its accepting thread. 1 and 16 clients; each round trip is one
// connection, as the daemon serves it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "pvcasd_bench.h"

namespace {

using namespace pvcasd_bench;

// One request and its answer over a new connection.
void round_trip(const sockaddr_un &a, const sec_buffer_desc &request, benchmark::State &state) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        close(fd);
        return;
    }
    sec_buffer_desc in{0, nullptr};
    cas_xdata_t reply{};
    if (cas__send_frame(fd, &request) != 0 || cas__recv_frame(fd, &in) != 0 ||
        cas__unmarshal_xdata(&in, &reply) != 0 || reply.hdr.hdr_rcode != CAS_RC_NOSERVICE)
        state.SkipWithError("no answer 100");
    cas__wipe(&in);
    cas_release_xdata(&reply);
    close(fd);
}

sec_buffer_desc unknown_service_request() {
    cas_xdata_t x{};
    x.hdr.hdr_magic = CAS_HDR_MAGIC;
    x.hdr.hdr_version = CAS_HDR_VERSION;
    x.hdr.hdr_service = 0x78797a7a;
    x.hdr.hdr_msgtype = CAS_REQ_AUTH;
    sec_buffer_desc out{0, nullptr};
    if (cas__marshal_xdata(&x, &out) != 0) abort();
    return out;
}

Daemon &daemon_server() {
    static Daemon *d = new Daemon(nullptr);  // lives as long as the process
    return *d;
}

Inline &inline_server() {
    static Inline *s = new Inline(CAS_RC_NOSERVICE, false);
    return *s;
}

void BM_PvcasdRoundTrip(benchmark::State &state) {
    sockaddr_un a = address(daemon_server().path);
    sec_buffer_desc request = unknown_service_request();
    for (auto _ : state) round_trip(a, request, state);
    cas__wipe(&request);
    state.SetItemsProcessed(state.iterations());
}

void BM_InlineServerRoundTrip(benchmark::State &state) {
    sockaddr_un a = address(inline_server().path);
    sec_buffer_desc request = unknown_service_request();
    for (auto _ : state) round_trip(a, request, state);
    cas__wipe(&request);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_InlineServerRoundTrip)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PvcasdRoundTrip)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
