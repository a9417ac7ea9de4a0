// Several writers at once, forked children, a writer that dies in a record,
// cancellation, and the handshake with a reader in another process.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pv/testing/join.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "trace_test.h"

namespace trtest {
namespace {

using namespace std::chrono_literals;

// "w<writer>-<index>", or its head without the index.
std::string label(std::uint32_t writer, long index = -1) {
    char buf[32];
    if (index < 0)
        std::snprintf(buf, sizeof buf, "w%u-", writer);
    else
        std::snprintf(buf, sizeof buf, "w%u-%ld", writer, index);
    return buf;
}

// One writer's records, each of which can be checked on its own: the record
// says which writer and which of its records it is.
int write_checkable(int writer, int first, int count, const tr_detail_level_t *levels) {
    int written = 0;
    for (int i = first; i < first + count; ++i) {
        // Callers test their level first; it changes under them.
        if (std::atomic_ref<tr_detail_level_t>(const_cast<tr_detail_level_t &>(levels[1]))
                .load(std::memory_order_relaxed) == 0)
            continue;
        ++written;
        switch (i % 3) {
            case 0:
                tr_record_uint32_2_1("TEST", static_cast<pv_uint32_t>(writer),
                                     static_cast<pv_uint32_t>(i), ~static_cast<pv_uint32_t>(i));
                break;
            case 1: {
                std::string s = label(static_cast<std::uint32_t>(writer), i);
                tr_record_strings_1("TEST", static_cast<pv_uint32_t>(writer), 2, s.c_str(),
                                    s.c_str());
                break;
            }
            default: {
                // The index, then a byte that depends on writer and index.
                std::vector<unsigned char> block(static_cast<std::size_t>(i % 200 + 4),
                                                 static_cast<unsigned char>(writer * 31 + i));
                std::memcpy(block.data(), &i, 4);
                tr_record_data_1("TEST", static_cast<pv_uint32_t>(writer), 1, block.data(),
                                 static_cast<int>(block.size()));
            }
        }
    }
    return written;
}

struct Seen {
    std::map<std::uint32_t, std::uint32_t> tid_of;  // writer -> thread
    std::map<std::uint32_t, int> count;             // writer -> records
};

// Checks every record of the file against write_checkable; the index of
// each writer's records grows along the chain.
Seen check_records(const File &f) {
    Seen seen;
    auto &tid_of = seen.tid_of;
    std::map<std::uint32_t, long> last;  // writer -> index
    std::uint32_t seq = 0;
    bool first = true;
    for (const Rec &r : f.chain()) {
        if (r.type == kFiller) continue;
        SCOPED_TRACE(r.offset);
        EXPECT_TRUE(first || r.sequence > seq) << "sequence " << r.sequence << " after " << seq;
        EXPECT_EQ(r.sequence % 2, 0u);
        first = false;
        seq = r.sequence;
        std::uint32_t writer = f.u32(r.offset + 28), tid = f.u32(r.offset + 16);
        auto [it, fresh] = tid_of.emplace(writer, tid);
        EXPECT_EQ(it->second, tid) << "one writer, one thread";
        // A record may take up to 24 bytes more than it asked for.
        auto expect_length = [&](std::uint32_t asked) {
            EXPECT_GE(r.length, asked);
            EXPECT_LE(r.length, asked + 24);
        };
        long index = -1;
        switch (r.type) {
            case kValues32:
                expect_length(44);
                EXPECT_EQ(f.u32(r.offset + 32), 2u);
                index = f.u32(r.offset + 36);
                EXPECT_EQ(f.u32(r.offset + 40), ~f.u32(r.offset + 36));
                EXPECT_EQ(index % 3, 0);
                break;
            case kStrings: {
                std::string s = f.str(r.offset + 40);
                EXPECT_EQ(f.str(r.offset + 40 + s.size() + 1), s);
                std::string head = label(writer);
                EXPECT_EQ(s.substr(0, head.size()), head);
                index = std::stol(s.substr(head.size()));
                EXPECT_EQ(index % 3, 1);
                break;
            }
            case kData: {
                std::uint32_t len = f.u32(r.offset + 36);
                expect_length(40 + ((len + 3) & ~3u));
                index = f.u32(r.offset + 40);
                EXPECT_EQ(index % 3, 2);
                EXPECT_EQ(len, static_cast<std::uint32_t>(index % 200 + 4));
                auto b = static_cast<unsigned char>(writer * 31 + index);
                for (std::uint32_t k = 4; k < len; ++k)
                    if (f.data()[r.offset + 40 + k] != b) {
                        ADD_FAILURE() << "torn data block";
                        break;
                    }
                break;
            }
            default:
                ADD_FAILURE() << "unexpected type " << r.type;
        }
        auto [at, none] = last.emplace(writer, -1);
        EXPECT_GT(index, at->second) << "writer " << writer;
        at->second = index;
        ++seen.count[writer];
    }
    return seen;
}

class Concurrency : public TraceTest {};

TEST_F(Concurrency, ThreadsWriteWholeRecordsWhileLevelsChange) {
    // A small file wraps all the time; a large one keeps every record.
    for (int size : {65536, 4 << 20}) {
        SCOPED_TRACE(size);
        std::filesystem::remove(path_);
        open_trace(size);
        constexpr int kWriters = 6, kEach = 3000;
        std::atomic<bool> done{false};
        std::thread changer([&] {
            // Switches the traced category off and on while the writers run.
            // It is off only between two calls, so that a changer held off
            // the processor on a busy machine leaves it on, never the whole
            // run off with no record to check.
            while (!done.load()) {
                tr_set_trace_levels_1("TEST:Info=0");
                tr_set_trace_levels_1("TEST:Info=1");
                std::this_thread::sleep_for(1ms);
            }
        });
        std::vector<std::thread> writers;
        std::vector<std::uint32_t> tids(kWriters);
        std::vector<int> written(kWriters);
        for (int w = 1; w <= kWriters; ++w)
            writers.emplace_back([&, w] {
                tids[w - 1] = own_tid();
                written[w - 1] = write_checkable(w, 0, kEach, levels_);
            });
        for (auto &t : writers) t.join();
        done = true;
        changer.join();

        File f(path_);
        Seen seen = check_records(f);
        EXPECT_FALSE(seen.tid_of.empty());
        for (auto [writer, tid] : seen.tid_of)
            EXPECT_EQ(tid, tids[writer - 1]) << "kernel thread id";
        if (size > 65536) {
            for (int w = 1; w <= kWriters; ++w)
                EXPECT_EQ(seen.count[w], written[w - 1]) << "every record of writer " << w;
        }
        EXPECT_EQ(f.header().writer_state, 0);
        EXPECT_EQ(f.header().file_size, static_cast<std::uint32_t>(size));
        end_trace();
    }
}

TEST_F(Concurrency, AForkedChildTracesOnlyIntoItsOwnFile) {
    setenv("PV_TR_FILENAME", path_.c_str(), 1);
    ASSERT_EQ(tr_register_component_1("TEST", levels_, kCategories, 3), 0);
    ASSERT_EQ(tr_set_trace_levels_1("TEST:*=1"), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    pv::testing::JoinAll joinWriters(writers, [&] { stop = true; });
    for (int w = 1; w <= 3; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; !stop.load(); i += 30) write_checkable(w, i, 30, levels_);
        });
    // The forking thread has traced, so its thread id is known to the library.
    write_checkable(8, 0, 3, levels_);
    std::string child_path = dir_ + "/child";
    pid_t pid = fork();
    if (pid == 0) {
        // Exit codes say what went wrong.
        const char *env = getenv("PV_TR_FILENAME");
        if (env == nullptr || env[0] != '\0') _exit(10);
        char name[4096];
        if (tr_get_filename_1(name) != 0 || name[0] != '\0') _exit(11);
        if (tr_set_filename_1(child_path.c_str()) != 0) _exit(12);
        write_checkable(9, 0, 100, levels_);
        _exit(tr_flush_1() == 0 ? 0 : 13);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    stop = true;
    for (auto &t : writers) t.join();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    File child(child_path);
    Seen seen = check_records(child);
    ASSERT_EQ(seen.tid_of.size(), 1u);
    EXPECT_EQ(seen.tid_of.begin()->first, 9u);
    EXPECT_EQ(seen.tid_of.begin()->second, static_cast<std::uint32_t>(pid))
        << "the child's own thread";
    EXPECT_EQ(child.header().process_id, static_cast<std::uint32_t>(pid));
    EXPECT_EQ(child.records().size(), 100u);

    File parent(path_);
    EXPECT_EQ(check_records(parent).tid_of.count(9), 0u);
    EXPECT_EQ(parent.header().process_id, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(parent.header().writer_state, 0);
}

TEST_F(Concurrency, AWriterKilledInARecordLeavesItUnfinishedAndTheFileResumes) {
    open_trace();
    ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
    end_trace();
    // The block runs into an inaccessible page: the copy faults half-way.
    long page = sysconf(_SC_PAGESIZE);
    auto *area = static_cast<char *>(
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    ASSERT_EQ(mprotect(area + page, page, PROT_NONE), 0);
    std::memset(area, 'k', page);
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGSEGV, SIG_DFL);
        tr_detail_level_t lv[3];
        if (tr_set_trace_levels_1("TEST:*=1") != 0 ||
            tr_register_component_1("TEST", lv, kCategories, 3) != 0 ||
            tr_set_filename_1(path_.c_str()) != 0 || tr_record_id_1("TEST", 2) != 0)
            _exit(10);
        tr_record_data_1("TEST", 3, 1, area + page - 100, 1000);
        _exit(11);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    munmap(area, 2 * page);
    ASSERT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11))
        << "status " << status;

    File killed(path_);
    std::vector<Rec> r = killed.records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].sequence, 4u) << "the child resumed the file";
    EXPECT_EQ(r[2].type, kUnfinished);
    EXPECT_EQ(r[2].length, 1040u);
    EXPECT_EQ(r[2].sequence, 6u);

    open_trace();
    ASSERT_EQ(tr_record_id_1("TEST", 4), 0);
    File resumed(path_);
    r = resumed.records();
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[2].type, kUnfinished);
    EXPECT_EQ(r[3].type, kId);
    EXPECT_EQ(r[3].sequence, 8u);
    EXPECT_EQ(r[3].offset, r[2].offset + 1040);
}

// The header of the open trace file, mapped as a reader maps it.
class Reader : public TraceTest {
  protected:
    void SetUp() override {
        TraceTest::SetUp();
        open_trace();
        int fd = open(path_.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        map_ = mmap(nullptr, 65536, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        ASSERT_NE(map_, MAP_FAILED);
        h_ = static_cast<FileHeader *>(map_);
    }
    void TearDown() override {
        if (map_ != nullptr && map_ != MAP_FAILED) munmap(map_, 65536);
        TraceTest::TearDown();
    }
    // Waits (bounded) until the writer says it waits for a pause to end.
    bool writer_waits() {
        for (int i = 0; i < 5000; ++i) {
            if (load_word(h_->writer_state) & kWriterWaits) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    void *map_ = nullptr;
    FileHeader *h_ = nullptr;
};

TEST_F(Reader, TheWriterPausesWhileAReaderPositionsItself) {
    store_word(h_->reader_pause, kPauseRequest);
    pv::testing::ScopedThread writer([] { tr_record_id_1("TEST", 1); },
                                     [&] { store_word(h_->reader_pause, 0u); });
    ASSERT_TRUE(writer_waits());
    EXPECT_EQ(load_word(h_->next_record), 84u) << "nothing written during the pause";
    store_word(h_->reader_pause, 0u);
    writer.join();
    EXPECT_EQ(load_word(h_->writer_state), 0);
    EXPECT_EQ(load_word(h_->next_record), 116u);
}

TEST_F(Reader, OtherWritersWaitOutThePauseAndThenGoOn) {
    store_word(h_->reader_pause, kPauseRequest);
    pv::testing::ScopedThread first([] { tr_record_id_1("TEST", 1); },
                                    [&] { store_word(h_->reader_pause, 0u); });
    ASSERT_TRUE(writer_waits());
    // These find the lock held for tens of milliseconds: they go to sleep.
    std::atomic<int> done{0};
    std::vector<std::thread> others;
    for (int i = 0; i < 3; ++i)
        others.emplace_back([&] {
            tr_record_id_1("TEST", 2);
            ++done;
        });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(done.load(), 0) << "the lock is held through the pause";
    EXPECT_EQ(load_word(h_->next_record), 84u);
    store_word(h_->reader_pause, 0u);
    for (int i = 0; i < 5000 && done.load() < 3; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done.load(), 3) << "waiters woke when the lock fell free";
    first.join();
    for (auto &t : others) t.join();
    EXPECT_EQ(load_word(h_->next_record), 84u + 4 * 32);
}

TEST_F(Reader, AReaderThatDoesNotAnswerIsGivenUp) {
    store_word(h_->reader_pause, kPauseRequest);
    store_word(h_->reader_sequence, 2u);
    ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
    EXPECT_EQ(load_word(h_->reader_pause), 0u);
    EXPECT_EQ(load_word(h_->reader_sequence), kNoReader);
    EXPECT_EQ(load_word(h_->writer_state), kWriterWaits) << "left set";
    EXPECT_EQ(load_word(h_->next_record), 116u);
}

TEST_F(Reader, TheRecordUnderAReaderIsKeptUntilItMovesOn) {
    ASSERT_EQ(tr_record_id_1("TEST", 1), 0);
    // The writer's next reservation starts at the filler behind the record.
    std::uint32_t seq = File(path_).rec(116).sequence;
    store_word(h_->reader_sequence, seq);
    std::thread writer([] { tr_record_id_1("TEST", 2); });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(load_word(h_->next_record), 116u) << "the reader's record is still there";
    store_word(h_->reader_sequence, kReaderGone);
    writer.join();
    EXPECT_EQ(load_word(h_->next_record), 148u);
    EXPECT_EQ(load_word(h_->reader_sequence), kReaderGone);

    // A reader that never moves is given 2 s.
    store_word(h_->reader_sequence, File(path_).rec(148).sequence);
    ASSERT_EQ(tr_record_id_1("TEST", 3), 0);
    EXPECT_EQ(load_word(h_->reader_sequence), kNoReader);
    EXPECT_EQ(load_word(h_->next_record), 180u);
}

TEST_F(Reader, ACancelledWriterReleasesTheLock) {
#ifdef __SANITIZE_ADDRESS__
    // This AddressSanitizer takes the stack frames that a cancellation
    // unwound for still in use (its own sigaltstack call trips over their
    // poison); the ThreadSanitizer build runs this test.
    GTEST_SKIP() << "AddressSanitizer misreads forced unwinding";
#endif
    store_word(h_->reader_pause, kPauseRequest);
    pthread_t writer;
    ASSERT_EQ(pthread_create(
                  &writer, nullptr,
                  [](void *) -> void * {
                      tr_record_id_1("TEST", 1);
                      return nullptr;
                  },
                  nullptr),
              0);
    ASSERT_TRUE(writer_waits());
    ASSERT_EQ(pthread_cancel(writer), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(writer, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    store_word(h_->reader_pause, 0u);
    EXPECT_EQ(tr_record_id_1("TEST", 2), 0) << "the lock is free";
    EXPECT_EQ(load_word(h_->next_record), 116u);
    EXPECT_EQ(tr_set_trace_levels_1("TEST:*"), 0);
}

}  // namespace
}  // namespace trtest
