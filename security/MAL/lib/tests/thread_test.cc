// Threads: contexts started on many threads at once through shared service
// tokens, and the reader/writer lock of a slot under load and cancellation.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "sec_test.h"

namespace sectest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Lets every thread through at once.
class StartLine {
  public:
    // n has to be the exact number of threads that call wait(): with fewer callers those already
    // there would spin for good.
    explicit StartLine(int n) : n_(n) {}
    void wait() {
        // Counting in before looking lets the last arrival see ready_ == n_ and pass without
        // waiting. ready_ never goes down again, so one object serves for one start.
        ++ready_;
        while (ready_ < n_) std::this_thread::yield();
    }

  private:
    int n_;
    std::atomic<int> ready_{0};
};

class Threads : public SecTest {};

// Every thread plays both sides of one exchange over its own socket pair, while the two service
// tokens are shared by all. The mechanisms are first needed only after the start line, so their
// loading and starting is what the threads race for.
TEST_F(Threads, ManyContextsAtOnceOnSharedServiceTokens) {
    sec_status_desc st{};
    sec_token_t csvc = nullptr, ssvc = nullptr;
    ASSERT_EQ(sec_start(&st, 0, &csvc), 0);
    ASSERT_EQ(sec_start(&st, 0, &ssvc), 0);
    ASSERT_EQ(sec_login_as_service(&st, "hub", ssvc), 0);
    constexpr int kThreads = 12;
    StartLine line(kThreads);
    std::atomic<int> done{0};
    auto one = [&](int i) {
        int fds[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
        sec_status_desc cst{}, sst{};
        sec_token_t cctx = nullptr, sctx = nullptr;
        // Odd numbers take alpha and even ones beta: of the 12 threads, six use each mechanism.
        std::uint32_t code = i % 2 ? kAlpha : kBeta;
        Bytes list = mech_list({code});
        sec_buffer_desc l = view(list), out{}, reply{};
        line.wait();
        // The chain stops at the first step that fails. The client's token goes straight from out
        // into the receiving call, and no byte is sent through the sockets here.
        bool ok = sec_setup_socket(csvc, fds[0], kSockLocal, kSockDir.c_str(), &cctx) == 0 &&
                  sec_setup_socket(ssvc, fds[1], kSockLocal | kSockNoBind, nullptr, &sctx) == 0 &&
                  sec_start_sec_context(&cst, csvc, &l, "pvhub", "node1", 1, &cctx, &out) == 0 &&
                  bytes(out) == ccdb(code, 1, 0, "client-1") &&
                  sec_receive_sec_context(&sst, ssvc, &out, &sctx, &reply) == 0 &&
                  bytes(reply) == ccdb(code, 1, 0, "server-1");
        char *name = nullptr;
        // ok is tested first because name is still null after an earlier failure, and a
        // std::string must not be built from null.
        ok = ok && sec_get_client_identity(&sst, sctx, &name, nullptr, nullptr) == 0 &&
             std::string(name) == "client@node";
        sec_release_name(name);
        sec_release_buffer(&out);
        sec_release_buffer(&reply);
        // The call stands before "&& ok" so that the context is ended even when an earlier step
        // failed; the other way round it would be skipped.
        ok = sec_end_context(&cst, cctx, nullptr) == 0 && ok;
        ok = sec_end_context(&sst, sctx, nullptr) == 0 && ok;
        close(fds[0]);
        close(fds[1]);
        // A thread that failed anywhere is just not counted, and the comparison of done after the
        // joins reports it.
        if (ok) ++done;
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(one, i);
    for (auto &t : threads) t.join();
    EXPECT_EQ(done, kThreads);
    // One start per service and mechanism, however many threads.
    EXPECT_EQ(alpha().calls("mpm_start").size(), 2u);
    EXPECT_EQ(beta().calls("mpm_start").size(), 2u);
    // Only the client side makes this call, once per context, so 12 / 2 = 6 for alpha.
    EXPECT_EQ(alpha().calls("mpm_start_sec_context").size(), kThreads / 2u);
    EXPECT_EQ(sec_end(&st, 0, csvc), 0);
    EXPECT_EQ(sec_end(&st, 0, ssvc), 0);
}

// Threads mix plain reads, writes and promoted reads on one lock, and the counters kept inside the
// held sections show whether two holders overlapped that must not.
TEST(SlotLock, ReadersAndWritersNeverMeet) {
    sec_rwlock_s lock;
    ASSERT_EQ(sec__lock_init(&lock), 0);
    std::atomic<int> readers{0}, writers{0}, faults{0};
    auto reading = [&] {
        ++readers;
        // A reader counts itself in before it looks for writers, and a writer does the same the
        // other way round. If the two overlap, at least one of them therefore sees the other.
        if (writers != 0) ++faults;
        std::this_thread::yield();
        --readers;
    };
    auto writing = [&] {
        // A result other than 1 means a second writer is inside; a nonzero readers means a reader
        // is.
        if (++writers != 1 || readers != 0) ++faults;
        std::this_thread::yield();
        --writers;
    };
    constexpr int kThreads = 8, kRounds = 2000;
    StartLine line(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            line.wait();
            for (int i = 0; i < kRounds; ++i) {
                // Adding t shifts the pattern per thread: in round 0 thread 0 reads, thread 2
                // writes and thread 3 promotes. Over 2000 rounds each thread meets each case 500
                // times.
                switch ((i + t) % 4) {
                    case 0:
                    case 1:
                        sec__lock_read(&lock);
                        reading();
                        sec__unlock_read(&lock);
                        break;
                    case 2:
                        sec__lock_write(&lock);
                        writing();
                        sec__unlock_write(&lock);
                        break;
                    case 3:  // as a module call that loads first
                        sec__lock_read(&lock);
                        // This must have counted itself out again before the promotion, or
                        // writing() would take the thread's own read for a fault.
                        reading();
                        sec__lock_promote(&lock);
                        writing();
                        // Back to a read hold, which is why the case ends with the read unlock and
                        // not the write one.
                        sec__lock_demote(&lock);
                        reading();
                        sec__unlock_read(&lock);
                        break;
                }
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(faults, 0);
    // All threads are joined, so the fields can be read without the mutex. A promote or demote
    // that miscounted would leave a rest here.
    EXPECT_EQ(lock.count, 0);
    EXPECT_EQ(lock.writers, 0);
    EXPECT_EQ(sec__trylock_write(&lock), 0);
    // The lock is still held from the line before, so the second try must be refused at once, even
    // to the same thread.
    EXPECT_EQ(sec__trylock_write(&lock), -1);
    sec__unlock_write(&lock);
    sec__lock_destroy(&lock);
}

TEST(SlotLock, ACancelledWriterGivesItsPlaceBack) {
    // Static, so the lambda can use it without a capture, which it needs to convert to a plain
    // function pointer. It also outlives the function should an ASSERT return while the writer is
    // still blocked on it.
    static sec_rwlock_s lock;
    ASSERT_EQ(sec__lock_init(&lock), 0);
    // This hold keeps the writer waiting; without it the thread would run through before it could
    // be cancelled.
    sec__lock_read(&lock);
    pthread_t writer;
    ASSERT_EQ(pthread_create(
                  &writer, nullptr,
                  [](void *) -> void * {
                      sec__lock_write(&lock);
                      sec__unlock_write(&lock);
                      return nullptr;
                  },
                  nullptr),
              0);
    // Wait (bounded) until the writer waits.
    int waiting = 0;
    // At most 5000 tries with a sleep of 1 ms, so about five seconds before the test gives up.
    for (int i = 0; i < 5000 && waiting != 1; ++i) {
        pthread_mutex_lock(&lock.mutex);
        // A writer counts here from the time it starts to wait, not only once it holds the lock.
        // The mutex is needed because the writer changes the field meanwhile.
        waiting = lock.writers;
        pthread_mutex_unlock(&lock.mutex);
        if (waiting != 1) usleep(1000);
    }
    ASSERT_EQ(waiting, 1);
    pthread_cancel(writer);
    void *result = nullptr;
    pthread_join(writer, &result);
    // A null result would mean that the thread got the lock and returned normally.
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(lock.writers, 0);
    // The mutex is free and readers are not held off.
    sec__lock_read(&lock);
    // Two: the hold taken at the start and the new one. Both must be given back before a writer
    // can get in.
    EXPECT_EQ(lock.count, 2);
    sec__unlock_read(&lock);
    sec__unlock_read(&lock);
    EXPECT_EQ(sec__trylock_write(&lock), 0);
    sec__unlock_write(&lock);
    sec__lock_destroy(&lock);
}

}  // namespace
}  // namespace sectest
