// Response commands and their queue: the audit records of a run (field by
// field, as the audit log's AddRecord takes them), capture limits, queue
// order and concurrency, a worker outliving a command the runner cannot
// start, and the ordered stop.
#include <gtest/gtest.h>
#include <pv/dev.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "RunCommand.h"

namespace {

// One field of a record, copied out.
struct Field {
    // Decides where the value sits: integers go to number, strings to text. Any other type leaves
    // 0 and "" there, so the type itself has to be checked too.
    pv_data_type_t type;
    long long number;
    std::string text;
};
using Record = std::vector<Field>;

// Takes the place of the audit log. Each record is copied out in full during the call, so later
// checks do not depend on the caller's structured data.
class Recorder : public ERAuditRecorder {
  public:
    int makeAuditRecord(pv_structured_data_t *sd) override {
        Record r;
        for (pv_uint32_t i = 0; i < sd->element_count; ++i) {
            const pv_structured_data_element_t &e = sd->elements[i];
            Field f{e.data_type, 0, ""};
            switch (e.data_type) {
                case PV_INT64:
                    f.number = e.value.val_int64;
                    break;
                case PV_UINT32:
                    f.number = e.value.val_uint32;
                    break;
                case PV_INT32:
                    f.number = e.value.val_int32;
                    break;
                case PV_CHAR_PTR:
                    // A null pointer becomes "(null)", which a comparison can tell from an empty
                    // string.
                    f.text = e.value.ptr_char ? e.value.ptr_char : "(null)";
                    break;
                default:
                    break;
            }
            r.push_back(f);
        }
        // The record is built before the lock is taken, so workers writing at the same time wait
        // for each other only while one appends.
        std::lock_guard<std::mutex> lock(mu);
        records.push_back(r);
        return 0;
    }
    // Returns a copy, so a test can poll it while workers are still adding records.
    std::vector<Record> all() {
        std::lock_guard<std::mutex> lock(mu);
        return records;
    }
    std::mutex mu;
    std::vector<Record> records;
};

const timeval kEventTime = {1700000000, 250};

RunCommand *make(ERAuditRecorder *rec, const char *command, int flags, pv_uint32_t check = 0,
                 pv_int32_t rc = 0, std::vector<std::string> env = {}) {
    // The entries point into env, which ends when make returns, so the command has to copy the
    // strings while it is constructed.
    std::vector<char *> list;
    for (std::string &e : env) list.push_back(e.data());
    // The null entry ends the list; without any variables the list is this entry alone.
    list.push_back(nullptr);
    return new RunCommand(rec, "Event", "cond1", command, command, "resp1", &kEventTime, check, rc,
                          list.data(), flags, RunCommand::kOutputSize);
}

// Polls every 5 ms and gives up after 20 s. The condition runs without any lock held, so it must
// take the locks it needs itself.
bool waitFor(const std::function<bool()> &done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The nine fields every record of a command starts with.
void expectCommon(const Record &r, pv_uint32_t templateId, pv_uint32_t category,
                  const std::string &command, long long before, long long after) {
    // Keeps the indexes below in range. A failed ASSERT here leaves this helper, not the test that
    // called it.
    ASSERT_GE(r.size(), 9u);
    const pv_data_type_t types[] = {PV_INT64,    PV_UINT32, PV_UINT32,   PV_UINT32,  PV_CHAR_PTR,
                                    PV_CHAR_PTR, PV_INT64,  PV_CHAR_PTR, PV_CHAR_PTR};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i].type, types[i]) << "field " << i;
    // The exact time of the record is unknown, so it is held between the two clock readings the
    // caller took around the run.
    EXPECT_GE(r[0].number, before);
    EXPECT_LE(r[0].number, after);
    EXPECT_EQ(r[1].number, category);
    EXPECT_EQ(r[2].number, templateId);
    EXPECT_EQ(r[3].number, 1) << "SourceNode";
    EXPECT_EQ(r[4].text, "Event");
    EXPECT_EQ(r[5].text, "cond1");
    EXPECT_EQ(r[6].number, 1700000000LL * 1000000 + 250);
    EXPECT_EQ(r[7].text, command);
    EXPECT_EQ(r[8].text, "resp1");
}

long long nowMicros() {
    timeval t;
    gettimeofday(&t, nullptr);
    // tv_sec is widened before the multiplication, so the product is computed in 64 bits.
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec;
}

// One run and the second record expected of it. With check 0 the expected status is ignored: the
// fourth case exits 4 against 9 and still gets template 13 in category 0.
struct RecordCase {
    const char *command;
    // Bit 1 keeps standard output and bit 2 standard error, so 3 keeps both.
    int flags;
    pv_uint32_t check;
    pv_int32_t expected;
    // Without a check the ids are 8, 11, 12 and 13 for no output, out, err and both. A status that
    // matches gives 9, 14, 15 and 16, one that differs 10, 17, 18 and 19.
    pv_uint32_t templateId;
    // It is 1 just where a checked status differs from the expected one, and such records carry
    // the expected status as an extra field.
    pv_uint32_t category;
    int exit;
    const char *out;  // null: no standard output field
    const char *err;
};

TEST(RunCommandRecords, TemplatesByCheckExitStatusAndCapture) {
    const RecordCase cases[] = {
        {"true", 2, 0, 0, 8, 0, 0, nullptr, nullptr},
        {"echo o", 3, 0, 0, 11, 0, 0, "o\n", nullptr},
        {"echo e >&2", 3, 0, 0, 12, 0, 0, nullptr, "e\n"},
        {"echo o; echo e >&2; exit 4", 3, 0, 9, 13, 0, 4, "o\n", "e\n"},
        {"exit 3", 2, 1, 3, 9, 0, 3, nullptr, nullptr},
        {"echo o; exit 3", 3, 1, 3, 14, 0, 3, "o\n", nullptr},
        {"echo e >&2; exit 3", 2, 1, 3, 15, 0, 3, nullptr, "e\n"},
        {"echo o; echo e >&2; exit 3", 3, 1, 3, 16, 0, 3, "o\n", "e\n"},
        {"exit 1", 2, 1, 0, 10, 1, 1, nullptr, nullptr},
        {"echo o; exit 1", 3, 1, 0, 17, 1, 1, "o\n", nullptr},
        {"echo e >&2; exit 1", 3, 1, 0, 18, 1, 1, nullptr, "e\n"},
        {"echo o; echo e >&2; exit 1", 3, 1, 0, 19, 1, 1, "o\n", "e\n"},
        // Standard output with its bit clear is neither kept nor counted
        // (the runner closes it: the shell's complaint is silenced).
        {"echo o 2>/dev/null; true", 2, 0, 0, 8, 0, 0, nullptr, nullptr},
        {"echo o 2>/dev/null; echo e >&2", 2, 0, 0, 12, 0, 0, nullptr, "e\n"},
    };
    for (const RecordCase &c : cases) {
        SCOPED_TRACE(c.command);
        Recorder rec;
        long long before = nowMicros();
        std::unique_ptr<RunCommand> cmd(make(&rec, c.command, c.flags, c.check, c.expected));
        // Returns once the command has ended, so both records can be read straight away without
        // polling.
        cmd->startCommand();
        long long after = nowMicros();
        std::vector<Record> records = rec.all();
        ASSERT_EQ(records.size(), 2u);
        ASSERT_EQ(records[0].size(), 9u) << "the record before the command has nine fields";
        expectCommon(records[0], 7, 0, c.command, before, after);
        const Record &done = records[1];
        expectCommon(done, c.templateId, c.category, c.command, before, after);
        // Ten fields are fixed: the nine common ones and the exit status. "echo o; echo e >&2;
        // exit 1" adds the expected status and both outputs, which makes 13.
        size_t want = 10 + (c.category == 1 ? 1 : 0) + (c.out ? 1 : 0) + (c.err ? 1 : 0);
        ASSERT_EQ(done.size(), want);
        // Optional fields close up when one is missing, so the index moves on only past those
        // present: the error text is field 10 after "exit 3" but field 11 after "exit 1".
        size_t i = 9;
        EXPECT_EQ(done[i].type, PV_INT32);
        EXPECT_EQ(done[i++].number, c.exit);
        if (c.category == 1) {
            EXPECT_EQ(done[i].type, PV_INT32);
            EXPECT_EQ(done[i++].number, c.expected) << "expected exit status";
        }
        if (c.out) {
            EXPECT_EQ(done[i].type, PV_CHAR_PTR);
            EXPECT_EQ(done[i++].text, c.out);
        }
        if (c.err) {
            EXPECT_EQ(done[i].type, PV_CHAR_PTR);
            EXPECT_EQ(done[i++].text, c.err);
        }
    }
}

TEST(RunCommandRecords, OutputIsCutAt2048BytesAndTheEnvironmentIsTheCopy) {
    Recorder rec;
    std::unique_ptr<RunCommand> big(
        make(&rec, "head -c 3000 /dev/zero | tr '\\000' a; printf %s \"$ERRM_COND_NAME\" >&2", 3, 0,
             0, {"ERRM_COND_NAME=c 1;$(x)"}));
    big->startCommand();
    std::vector<Record> records = rec.all();
    ASSERT_EQ(records.size(), 2u);
    // Nine common fields, the exit status and the two outputs.
    ASSERT_EQ(records[1].size(), 12u);
    EXPECT_EQ(records[1][2].number, 13);
    EXPECT_EQ(records[1][10].text, std::string(2048, 'a'));
    // The semicolon and $(x) come back unchanged, since the shell does not parse the result of a
    // quoted expansion as commands.
    EXPECT_EQ(records[1][11].text, "c 1;$(x)") << "the value reaches the command as data";
}

// Feeds outputCapture directly, without running a process, so the size of each pass is exact.
TEST(RunCommandRecords, CaptureKeepsWholeCharactersAndStopsOnceFull) {
    Recorder rec;
    std::unique_ptr<RunCommand> cmd(make(&rec, "true", 3));
    std::string head(2047, 'x');
    std::string pass = head + "\xc3\xa9" + "tail";  // the two-byte character would end at 2049
    cmd->outputCapture(pass.data(), static_cast<int>(pass.size()), nullptr, 0);
    EXPECT_EQ(std::string(cmd->getStdout()), head) << "cut before the split character";
    char more[] = "z";
    // Standard output holds 2047 bytes here, so "z" would still fit. It is refused because the cut
    // marked the stream as full, while standard error has a limit of its own and takes it.
    cmd->outputCapture(more, 1, more, 1);
    EXPECT_EQ(std::string(cmd->getStdout()), head) << "a full stream takes nothing more";
    EXPECT_EQ(std::string(cmd->getStderr()), "z");

    std::unique_ptr<RunCommand> parts(make(&rec, "true", 1));
    std::string half(1500, 'y');
    parts->outputCapture(half.data(), 1500, half.data(), 1500);
    // Only 548 of these 1500 bytes are kept, as 1500 + 548 = 2048.
    parts->outputCapture(half.data(), 1500, nullptr, 0);
    EXPECT_EQ(std::strlen(parts->getStdout()), 2048u) << "passes add up to the limit";
    EXPECT_EQ(std::strlen(parts->getStderr()), 0u) << "standard error bit clear";
}

// A command that does not run a process: it waits for the test's release,
// or fails as the runner does when it cannot fork.
class FakeRun : public RunCommand {
  public:
    // Shared by the fake commands of a test; mu guards both released and started.
    struct Gate {
        std::mutex mu;
        std::condition_variable cv;
        // Permits to end. Each command that ends uses up one, so setting 1 frees a single command
        // however many are waiting.
        int released = 0;
        std::vector<int> started;
    };
    FakeRun(ERAuditRecorder *rec, Gate *gate, int id, bool failFork)
        : RunCommand(rec, "Event", "cond1", "fake", "fake", "resp1", &kEventTime, 0, 0, nullptr, 2,
                     RunCommand::kOutputSize),
          pGate(gate),
          itsId(id),
          itsFailFork(failFork) {}

  protected:
    // Runs on the worker's thread. The id is noted before the wait, so started lists the commands
    // a worker has taken, in the order they got here.
    void execute(int *exitStatus) override {
        // Thrown before the gate is touched, so such a command appears in no list and uses no
        // permit.
        if (itsFailFork) throw CForkErrorV1(EAGAIN);
        std::unique_lock<std::mutex> lock(pGate->mu);
        pGate->started.push_back(itsId);
        pGate->cv.notify_all();
        pGate->cv.wait(lock, [&] { return pGate->released > 0; });
        --pGate->released;
        *exitStatus = itsId;
    }

  private:
    Gate *pGate;
    // Serves as the exit status as well, so a record shows which fake command wrote it.
    int itsId;
    bool itsFailFork;
};

struct Workers {
    explicit Workers(ERCommandQ *q, int n = 4) {
        for (int i = 0; i < n; ++i) {
            threads.push_back(new ERThread());
            threads.back()->start(q);
        }
    }
    // Joins the threads, so after the scope of a Workers object no worker touches the queue, the
    // gate or the recorder.
    ~Workers() {
        for (ERThread *t : threads) {
            t->join(nullptr);
            delete t;
        }
    }
    std::vector<ERThread *> threads;
};

TEST(ERCommandQueue, OldestFirstFourAtATimeAndAFifthWaits) {
    Recorder rec;
    FakeRun::Gate gate;
    // Declared after the recorder and the gate, so it is destroyed before them; its commands point
    // to both.
    ERCommandQ queue;
    // Queued before any worker runs: the order is the queue's alone.
    for (int i = 0; i < 6; ++i) queue.AddRunCommand(new FakeRun(&rec, &gate, i, false));
    EXPECT_EQ(queue.waitingCount(), 6);
    {
        Workers workers(&queue);
        ASSERT_TRUE(waitFor([&] { return queue.runningCount() == 4; })) << "four commands running";
        // Being counted as running and having reached the gate are two events, so each is awaited.
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(gate.mu);
            return gate.started.size() == 4;
        }));
        EXPECT_EQ(queue.waitingCount(), 2) << "the fifth and sixth wait for a worker";
        {
            std::lock_guard<std::mutex> lock(gate.mu);
            // Four threads reach the gate in no fixed order, so a sorted copy is compared. The
            // original stays as it is, because index 4 must remain the fifth arrival.
            std::vector<int> first(gate.started);
            std::sort(first.begin(), first.end());
            EXPECT_EQ(first, (std::vector<int>{0, 1, 2, 3}));
            gate.released = 1;
            gate.cv.notify_all();
        }
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> lock(gate.mu);
            return gate.started.size() == 5;
        }));
        {
            std::lock_guard<std::mutex> lock(gate.mu);
            EXPECT_EQ(gate.started[4], 4) << "the oldest waiting command goes next";
            // Five commands are left: three of the first four, the fifth and the sixth.
            gate.released = 5;
            gate.cv.notify_all();
        }
        // Two records for each of six commands. Waiting for all of them before the stop keeps it
        // from killing or dropping any.
        ASSERT_TRUE(waitFor([&] { return rec.all().size() == 12; }));
        queue.shutDown(1000);
    }
    // Every command: its record before and exactly one after.
    int before = 0, done = 0;
    // Template 7 is the record before a run; everything else counts as an end.
    for (const Record &r : rec.all()) (r[2].number == 7 ? before : done)++;
    EXPECT_EQ(before, 6);
    EXPECT_EQ(done, 6);
}

TEST(ERCommandQueue, AWorkerOutlivesACommandItCannotStart) {
    Recorder rec;
    FakeRun::Gate gate;
    // The permit is given in advance, so the second command passes the gate without waiting.
    gate.released = 1;
    ERCommandQ queue;
    queue.AddRunCommand(new FakeRun(&rec, &gate, 1, true));
    queue.AddRunCommand(new FakeRun(&rec, &gate, 2, false));
    {
        // With a single worker, the second command can run only if that thread survived the failed
        // first one.
        Workers one(&queue, 1);
        ASSERT_TRUE(waitFor([&] { return rec.all().size() == 3; }));
        queue.shutDown(1000);
    }
    std::vector<Record> records = rec.all();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0][2].number, 7) << "the failed command keeps its first record only";
    EXPECT_EQ(records[1][2].number, 7);
    EXPECT_EQ(records[2][2].number, 8);
    EXPECT_EQ(records[2][9].number, 2) << "the same worker ran the next command";
}

// A file the test creates to let the commands' descendants end; they give
// up after 60 s at most.
struct FileGate {
    // Process id and counter keep gates apart, both between test processes and within one.
    std::string path = (std::filesystem::temp_directory_path() /
                        ("pv-er-gate." + std::to_string(getpid()) + "." + std::to_string(next++)))
                           .string();
    // A file left behind under the same name would make the gate open from the start.
    FileGate() { std::filesystem::remove(path); }
    // Opens the gate on every way out of a test, a failed assertion included, so that shells still
    // waiting can end.
    ~FileGate() {
        open();
        std::filesystem::remove(path);
    }
    void open() const { std::ofstream(path).put('\n'); }
    // Shell text that waits for the gate.
    std::string wait() const {
        // 6000 rounds of 10 ms make the limit of 60 s.
        return "i=0; while [ ! -e " + path +
               " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done";
    }
    static inline int next = 0;
};

// A command that leaves a background process holding its output is over
// when its own shell ends: it does not hold its worker.
TEST(ERCommandQueue, ABackgroundProcessDoesNotHoldTheWorker) {
    Recorder rec;
    FileGate gate;
    ERCommandQ queue;
    {
        Workers one(&queue, 1);
        // The background loop inherits the shell's output descriptors and so keeps the pipes open
        // after "exit 0".
        std::string left = "(" + gate.wait() + ") & exit 0";
        queue.AddRunCommand(make(&rec, left.c_str(), 3));
        queue.AddRunCommand(make(&rec, "echo second", 3));
        bool second = waitFor([&] {
            for (const Record &r : rec.all())
                if (r[2].number != 7 && r[7].text == "echo second") return true;
            return false;
        });
        // Not an ASSERT: the gate must still be opened and the queue stopped, or the join at the
        // end of the scope could wait.
        EXPECT_TRUE(second) << "the worker stayed with the first command's background process";
        gate.open();
        queue.shutDown(1000);
    }
}

// The stop ends within its bounds even when the commands' descendants left
// the process group and hold the output pipes: the group is killed and the
// capture ended.
TEST(ERCommandQueue, StopEndsCommandsWhoseDescendantsLeftTheGroup) {
    Recorder rec;
    FileGate gate;
    ERCommandQ queue;
    {
        Workers workers(&queue, 2);
        // setsid forks when it leads a group, as the command does: -w keeps
        // the command running beside the descendant that left the group,
        // until the stop kills the group.
        std::string line = "setsid -w sh -c '" + gate.wait() + "'";
        for (int i = 0; i < 2; ++i) queue.AddRunCommand(make(&rec, line.c_str(), 3));
        ASSERT_TRUE(waitFor([&] { return queue.runningCount() == 2; }));
        // The stop runs on a thread of its own, so the test can limit its wait and open the gate
        // if the stop hangs.
        auto stop = std::async(std::launch::async, [&] { return queue.shutDown(100); });
        // 20 s is well below the 60 s after which the descendants end by themselves, so their own
        // end cannot pass for a working stop.
        bool ended = stop.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the stop waited for the descendants";
        gate.open();
        // get() blocks until the stop returns, which is why the gate is opened first.
        EXPECT_TRUE(stop.get());
        EXPECT_EQ(queue.runningCount(), 0);
    }
}

TEST(ERCommandQueue, StopKillsLongCommandsAfterTheGraceAndDropsTheRest) {
    Recorder rec;
    ERCommandQ queue;
    {
        Workers workers(&queue);
        for (int i = 0; i < 4; ++i) queue.AddRunCommand(make(&rec, "sleep 60", 2));
        // All four workers must be busy before the next command is added, otherwise it could start
        // instead of waiting.
        ASSERT_TRUE(waitFor([&] { return queue.runningCount() == 4; }));
        queue.AddRunCommand(make(&rec, "echo never", 3));
        queue.shutDown(100);
        EXPECT_EQ(queue.runningCount(), 0);
        EXPECT_EQ(queue.waitingCount(), 0) << "what waited is dropped";
        queue.AddRunCommand(make(&rec, "echo late", 3));
        EXPECT_EQ(queue.waitingCount(), 0) << "a closed queue takes nothing";
    }
    int killed = 0;
    for (const Record &r : rec.all()) {
        EXPECT_NE(r[7].text, "echo never");
        EXPECT_NE(r[7].text, "echo late");
        // A death by signal is recorded as 128 plus the signal's number: 128 + 9 = 137.
        if (r[2].number == 8 && r[9].number == 128 + SIGKILL) ++killed;
    }
    EXPECT_EQ(killed, 4) << "each long command ended by the kill, with its record";
}

}  // namespace
