// Query responses per second from hubd's end of a socket pair to the
// caller's callback: the session's reader files them, 1 or 4 threads given
// to the session with MC_DISPATCH_OPTS_ASSIGN build the records and call
// back, one at a time per resource. The baselines: the same bytes read from
// a socket pair with nothing else, and a plain hand-off of as many records
// from one reader to 1 or 4 threads through one mutex and condition.
// Allocations per response are counted by the process's malloc.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cmdgrp.h"
#include "dispatch.h"
#include "handles.h"
#include "ratios.h"
#include "rdwr.h"

extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

extern "C" void *malloc(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(p, n);
}

namespace {

constexpr int kResponses = 100000;
constexpr int kPerMessage = 100;
constexpr uint32_t kRspLen = 88;

// Responses delivered, counted by each dispatching thread on a line of its
// own: one counter for all would have the threads queue on its cache line at
// every response, a cost of the callback rather than of the library.
struct alignas(64) thread_count {
    std::atomic<uint64_t> n{0};
};
constexpr int kMaxThreads = 8;
thread_count counts[kMaxThreads];
std::atomic<int> next_slot{0};
thread_local std::atomic<uint64_t> *my_count = nullptr;

uint64_t delivered() {
    uint64_t n = 0;
    for (auto &c : counts) n += c.n.load(std::memory_order_relaxed);
    return n;
}

void reset_delivered() {
    for (auto &c : counts) c.n = 0;
    next_slot = 0;
}

void on_query(mc_sess_hndl_t, mc_query_rsp_t *r, void *) {
    mc_free_response_1(r);
    if (!my_count) my_count = &counts[next_slot.fetch_add(1) % kMaxThreads].n;
    my_count->fetch_add(1, std::memory_order_relaxed);
}

void put32(std::vector<uint8_t> &m, size_t at, uint32_t v) { memcpy(&m[at], &v, 4); }

// The messages hubd would write: kResponses query responses to one command,
// over `resources` resource handles, none of them the last.
std::vector<uint8_t> messages(uint32_t cmd_id, int resources) {
    std::vector<uint8_t> all;
    uint32_t hdr = HUBCP_HDR_LEN(kPerMessage);
    for (int m = 0; m < kResponses / kPerMessage; m++) {
        std::vector<uint8_t> msg(hdr + kPerMessage * kRspLen, 0);
        put32(msg, 0, (uint32_t)msg.size());
        msg[4] = HUBCP_VERSION;
        msg[5] = HUBCP_BYTE_ORDER_LITTLE;
        msg[6] = HUBCP_PROTO_TYPE;
        put32(msg, 8, HUBCP_MAGIC);
        uint16_t kind = HUBCP_KIND_RESPONSES;
        memcpy(&msg[12], &kind, 2);
        put32(msg, 16, (uint32_t)m + 1);
        put32(msg, 20, hdr);
        put32(msg, 24, kPerMessage);
        for (int i = 0; i < kPerMessage; i++) {
            size_t at = hdr + (size_t)i * kRspLen;
            put32(msg, 28 + 4 * i, (uint32_t)at);
            put32(msg, at, kRspLen);
            put32(msg, at + 4, HUBCP_CMD_QUERY_P_SELECT);
            put32(msg, at + 8, cmd_id);
            put32(msg, at + 16, HUBCP_NO_ID);
            put32(msg, at + 20, HUBCP_NO_OFFSET);
            for (int k = 36; k <= 44; k += 4) put32(msg, at + k, HUBCP_NO_OFFSET);
            put32(msg, at + 52, 0xFFFFFFFFu);
            put32(msg, at + 56, (uint32_t)((m * kPerMessage + i) % resources));
            put32(msg, at + 76, HUBCP_NO_OFFSET);
        }
        all.insert(all.end(), msg.begin(), msg.end());
    }
    return all;
}

void write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) return;
        p += w;
        n -= (size_t)w;
    }
}

void BM_Dispatch(benchmark::State &state) {
    int resources = (int)state.range(0);
    int threads = (int)state.range(1);
    imc_dispatch_thread_data_enable(nullptr);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    imc_session *s = nullptr;
    imc_create_sess(&s);
    s->ses_socket = sv[0];
    mc_sess_hndl_t h = MC_NO_HANDLE;
    imc_create_sess_hndl(&h, s);
    pthread_mutex_lock(&s->ses_mutex);
    imc_session_create_rdwr_threads(s);
    pthread_mutex_unlock(&s->ses_mutex);
    // The command: its identifier is what the responses carry.
    std::thread sink([&] {
        uint8_t buf[4096];
        while (read(sv[1], buf, sizeof buf) > 0) {
        }
    });
    mc_cmdgrp_hndl_t g = MC_NO_HANDLE;
    mc_start_cmd_grp_1(h, 0, &g);
    mc_query_p_select_ac_1(g, on_query, nullptr, "K", nullptr, nullptr, 0);
    mc_send_cmd_grp_1(
        g, [](mc_sess_hndl_t, int, void *) {}, nullptr);
    uint32_t cmd_id = HUBCP_ID(0, 0);
    std::vector<uint8_t> bytes = messages(cmd_id, resources);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([h] { mc_dispatch_1(h, MC_DISPATCH_OPTS_ASSIGN); });
    uint64_t want = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        uint64_t before = allocations.load();
        want += kResponses;
        write_all(sv[1], bytes.data(), bytes.size());
        while (delivered() < want) std::this_thread::yield();
        allocs += allocations.load() - before;
    }
    state.SetItemsProcessed((int64_t)want);
    state.counters["allocs/response"] = (double)allocs / (double)want;
    mc_end_session_1(h);
    for (auto &t : pool) t.join();
    shutdown(sv[1], SHUT_RDWR);
    sink.join();
    close(sv[1]);
    reset_delivered();
}

// The same bytes read from a socket pair by one thread, nothing else.
void BM_SocketReadOnly(benchmark::State &state) {
    std::vector<uint8_t> bytes = messages(0, (int)state.range(0));
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    uint64_t want = 0;
    std::atomic<uint64_t> got{0};
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 16);
        ssize_t n;
        while ((n = read(sv[0], buf.data(), buf.size())) > 0)
            got.fetch_add((uint64_t)n, std::memory_order_relaxed);
    });
    for (auto _ : state) {
        want += bytes.size();
        write_all(sv[1], bytes.data(), bytes.size());
        while (got.load(std::memory_order_relaxed) < want) std::this_thread::yield();
    }
    state.SetItemsProcessed((int64_t)(want / bytes.size()) * kResponses);
    shutdown(sv[1], SHUT_RDWR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
}

// The floor of the hand-off itself: one reader thread reads the same
// number of 88-byte records from a socket pair, 16 per readv, each into a
// block of its own, queues them under one mutex and broadcasts one
// condition when the queue was empty, as the library's reader does; 1 or 4
// threads take one record at a time off the queue and free it. No
// routing, no records per resource, no callback: what a single reader and
// a shared queue cost on this machine, beside which the library's own
// four-thread ratio reads.
void BM_PlainHandOff(benchmark::State &state) {
    int threads = (int)state.range(0);
    struct rec {
        rec *next;
    };
    std::mutex mu;
    std::condition_variable cv;
    rec *head = nullptr;
    rec **tail = &head;
    bool done = false;
    std::vector<uint8_t> bytes((size_t)kResponses * kRspLen, 0);
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    std::thread reader([&] {
        for (;;) {
            iovec iov[16];
            rec *got[16];
            for (int i = 0; i < 16; i++) {
                got[i] = static_cast<rec *>(malloc(64 + kRspLen));
                iov[i] = {reinterpret_cast<char *>(got[i]) + 64, kRspLen};
            }
            size_t want = 16 * (size_t)kRspLen, have = 0;
            int first = 0;
            while (have < want) {
                ssize_t n = readv(sv[0], iov + first, 16 - first);
                if (n <= 0) {
                    for (int i = 0; i < 16; i++) free(got[i]);
                    return;
                }
                have += (size_t)n;
                for (size_t left = (size_t)n; left > 0;) {
                    size_t take = std::min(left, iov[first].iov_len);
                    iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + take;
                    iov[first].iov_len -= take;
                    left -= take;
                    if (iov[first].iov_len == 0) first++;
                }
            }
            std::lock_guard<std::mutex> l(mu);
            if (!head) cv.notify_all();
            for (rec *r : got) {
                r->next = nullptr;
                *tail = r;
                tail = &r->next;
            }
        }
    });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([&] {
            std::atomic<uint64_t> *mine = &counts[next_slot.fetch_add(1) % kMaxThreads].n;
            std::unique_lock<std::mutex> l(mu);
            for (;;) {
                while (!head && !done) cv.wait(l);
                if (!head) return;
                rec *r = head;
                head = r->next;
                if (!head) tail = &head;
                l.unlock();
                free(r);
                mine->fetch_add(1, std::memory_order_relaxed);
                l.lock();
            }
        });
    uint64_t want = 0;
    for (auto _ : state) {
        want += kResponses;
        write_all(sv[1], bytes.data(), bytes.size());
        while (delivered() < want) std::this_thread::yield();
    }
    state.SetItemsProcessed((int64_t)want);
    shutdown(sv[1], SHUT_RDWR);
    reader.join();
    {
        std::lock_guard<std::mutex> l(mu);
        done = true;
    }
    cv.notify_all();
    for (auto &t : pool) t.join();
    close(sv[0]);
    close(sv[1]);
    reset_delivered();
}

}  // namespace

BENCHMARK(BM_SocketReadOnly)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PlainHandOff)->Arg(1)->Arg(4)->UseRealTime();
BENCHMARK(BM_Dispatch)->Args({1000, 1})->Args({1000, 4})->Args({1, 1})->Args({1, 4})->UseRealTime();

// Each row beside the bare socket read (a cost), and the four-thread rows
// beside one thread over as many resources (a speed).
int main(int argc, char **argv) {
    auto socket_read = [](const std::string &row) {
        return row.rfind("BM_Dispatch/", 0) == 0 ? std::string("BM_SocketReadOnly/1000/real_time")
                                                 : std::string();
    };
    auto one_thread = [](const std::string &row) {
        return pvbench::swap(row, "/4/real_time", "/1/real_time");
    };
    // The library's four-thread rows beside the plain hand-off's.
    auto plain_four = [](const std::string &row) {
        return row.rfind("BM_Dispatch/", 0) == 0 && row.find("/4/real_time") != std::string::npos
                   ? std::string("BM_PlainHandOff/4/real_time")
                   : std::string();
    };
    return pvbench::run_with_ratios(argc, argv,
                                    {{"ratio_to_socket_read", socket_read, true},
                                     {"ratio_to_1_thread", one_thread, false},
                                     {"ratio_to_plain_4", plain_four, false}});
}
