// ZEL.Program in this process: the manager over the real library and the
// fake hub, the scheduler on a stepped clock, the process table, command
// lines and password entries given by the test, the class's and the
// resources' notifications recorded. Also the watch layer and the sorted
// pid lists on their own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <pv/testing/rm_records.h>
#include "fake_clock.h"
#include "program_class.h"
#include "rm_fixture.h"

namespace {

using pv::testing::DefineRec;
using pv::testing::HandlesRec;
using pv::testing::IdRec;
using pv::testing::Lines;
using pv::testing::Log;
using pv::testing::rendered;
using pv::testing::SimpleRec;
using pv::testing::UndefineRec;

// Tests program monitoring in three steps: the table of watched pids, the sorted pid lists, and
// the whole class over a process table the test supplies. In the class tests a table is set, a
// scan is run directly or by advancing the clock, and the class compares the table with what it
// tracks. Its changes go to overridden send methods, which write them as text into the shared
// gNotes, where the test takes them. gNotes must therefore be set before the manager starts and
// stay set until it is deleted.
constexpr std::uint16_t kProgramId = 2;
constexpr long kSecond = 1000000000L;

// Builds one table entry. The pid and the start time together identify a process, so an equal pid
// with another start is a different process. The user a filter sees as "user" comes from suid: an
// entry with uid 0 and suid 1001 matches bob.
cu_proc_info_t proc(int pid, const char *comm, pv_uint32_t start = 100, char state = 'S',
                    int flags = 0, pv_uint32_t uid = 0, pv_uint32_t suid = 0) {
    cu_proc_info_t p;
    std::memset(&p, 0, sizeof p);
    p.pi_pid = static_cast<pv_uint32_t>(pid);
    p.pi_start = start;
    p.pi_state = state;
    p.pi_flags = flags;
    p.pi_uid = uid;
    p.pi_suid = suid;
    // Copies one byte less than the field holds; the zeroed struct supplies the terminator, also
    // for a name that is cut.
    std::strncpy(p.pi_comm, comm, sizeof p.pi_comm - 1);
    return p;
}

// ---- the watch layer ------------------------------------------------------

std::map<int, cu_proc_info_t> *gWatchProcs = nullptr;
// A plain function has no fixture to look into, so the process map is reached through gWatchProcs,
// which must be set while this reader is installed. A pid missing from the map reads as gone, so a
// test ends a process by erasing its entry.
int watchRead(cu_proc_info_t *info, int pid) {
    auto it = gWatchProcs->find(pid);
    if (it == gWatchProcs->end()) return -1;
    *info = it->second;
    return 1;
}

class WatchLayer : public ::testing::Test {
  protected:
    // The map pointer is set before the reader that follows it is installed. The previous reader
    // is kept for TearDown.
    void SetUp() override {
        gWatchProcs = &procs;
        old = LDOV_setProcReader(watchRead);
        w = loadDOVke();
        ASSERT_EQ(w->LDOV_rmassume(10, 12), 0);
    }
    // Goes back in reverse: the table is given up while its reader still works, and the pointer is
    // cleared last, when watchRead is no longer installed.
    void TearDown() override {
        w->LDOV_rmabdicate(0);
        LDOV_setProcReader(old);
        gWatchProcs = nullptr;
    }
    // Calling this again for a pid with another start time replaces the process under the same
    // number.
    void alive(int pid, pv_uint32_t start = 100) { procs[pid] = proc(pid, "p", start); }
    std::map<int, cu_proc_info_t> procs;
    LDOVProcReaderV1 old = nullptr;
    DOV_ke_if *w = nullptr;
};

// Pids 1 to 41 go into slots 0 to 40. The table doubles when an entry finds no room: pid 21 takes
// it from 20 to 40 slots and pid 41 from 40 to 80, with the entries keeping their slots.
TEST_F(WatchLayer, GrowsByDoublingAndReusesTheFirstFreeSlot) {
    EXPECT_EQ(LDOV_numSlots(), 20);
    for (int pid = 1; pid <= 41; ++pid) {
        alive(pid);
        ASSERT_EQ(w->LDOV_watchproc(0, pid), 0);
        if (pid == 20) {
            EXPECT_EQ(LDOV_numSlots(), 20);
        }
        if (pid == 21) {
            EXPECT_EQ(LDOV_numSlots(), 40);
        }
    }
    EXPECT_EQ(LDOV_numSlots(), 80);
    for (int slot = 0; slot < 41; ++slot) EXPECT_EQ(LDOV_slotPid(slot), slot + 1);
    EXPECT_EQ(w->LDOV_forgetproc(0, 4), 0);
    // Pid 4 sat in slot 3; pid 0 marks a slot as free.
    EXPECT_EQ(LDOV_slotPid(3), 0);
    alive(500);
    ASSERT_EQ(w->LDOV_watchproc(0, 500), 0);
    // Pid 500 takes the gap at slot 3, not slot 41 behind the last entry.
    EXPECT_EQ(LDOV_slotPid(3), 500);
    EXPECT_EQ(w->LDOV_forgetproc(0, 4), -1) << "not watched any more";
    EXPECT_EQ(w->LDOV_rmassume(10, 12), 0);
    EXPECT_EQ(LDOV_slotPid(3), 500) << "a second assume keeps the table";
}

// The entries 10, 11, 12, 13 and 99 take slots 0 to 4, as the refused zombie uses none. A check
// marks the dead and a reap hands them out one at a time, freeing the slot.
TEST_F(WatchLayer, DeadEntriesAreCountedUntilReapedLowestSlotFirst) {
    alive(10);
    alive(11);
    alive(12);
    alive(13);
    procs[14] = proc(14, "z", 100, 'Z');
    for (int pid : {10, 11, 12, 13}) ASSERT_EQ(w->LDOV_watchproc(0, pid), 0);
    // Cleared so that the ESRCH checked below must come from this call.
    errno = 0;
    EXPECT_EQ(w->LDOV_watchproc(0, 14), -1);
    EXPECT_EQ(errno, ESRCH) << "a zombie is refused";
    // Pid 99 is in no map entry, yet it is accepted; the next check finds it dead, so its end is
    // reported like that of the others.
    ASSERT_EQ(w->LDOV_watchproc(0, 99), 0) << "a vanished pid is entered";
    EXPECT_EQ(w->LDOV_reapaproc(0), 0) << "nothing dead before a check";

    procs.erase(12);                      // gone
    procs[11] = proc(11, "p", 100, 'Z');  // a zombie now
    procs[13] = proc(13, "p", 777);       // the pid taken by another process
    // The four are 11, 12, 13 and 99. Pid 13 still exists, but its start time is 777 and not the
    // 100 recorded when it was watched.
    EXPECT_EQ(LDOV_checkproc(), 4);
    EXPECT_EQ(LDOV_checkproc(), 4) << "unreaped entries count again";
    EXPECT_EQ(w->LDOV_reapaproc(0), 11);
    EXPECT_EQ(w->LDOV_reapaproc(0), 12);
    EXPECT_EQ(w->LDOV_reapaproc(0), 13);
    EXPECT_EQ(w->LDOV_reapaproc(0), 99);
    // Zero says that no dead entry is left. Slot 0 with the living pid 10 is untouched.
    EXPECT_EQ(w->LDOV_reapaproc(0), 0);
    EXPECT_EQ(LDOV_checkproc(), 0);
    EXPECT_EQ(LDOV_slotPid(0), 10);
}

// Insert and remove answer 1 when they changed the list and 0 when not. They take the addresses of
// the list and of its capacity, because growing may replace both.
TEST(ProgramLists, StaySortedGrowByDoublingAndKeepTheirCapacity) {
    pv_array_t *list = nullptr;
    unsigned int cap = 0;
    EXPECT_EQ(removeInt64ArrayElm(&list, &cap, 5), 0) << "a null list is empty";
    for (pv_int64_t v : std::vector<pv_int64_t>{50, -3, 7, 7, 1000000000000LL, 0, 9, 8, 6, 5}) {
        // Looks for the value before inserting it, so the expected answer comes from the list
        // itself: only the second 7 is already there.
        bool had = false;
        for (pv_uint32_t i = 0; list != nullptr && i < list->element_count; ++i)
            had = had || list->elements[i].val_int64 == v;
        EXPECT_EQ(insertInt64ArrayElm(&list, &cap, v), had ? 0 : 1) << v;
    }
    // Ten insertions with one duplicate leave nine values. That is more than eight places hold, so
    // the doubling capacity stands at 16.
    EXPECT_EQ(cap, 16u);
    std::vector<pv_int64_t> got;
    for (pv_uint32_t i = 0; i < list->element_count; ++i)
        got.push_back(list->elements[i].val_int64);
    // The order is by signed 64-bit value: -3 comes first and 1000000000000, which does not fit in
    // 32 bits, last.
    EXPECT_EQ(got, (std::vector<pv_int64_t>{-3, 0, 5, 6, 7, 8, 9, 50, 1000000000000LL}));
    EXPECT_EQ(removeInt64ArrayElm(&list, &cap, 7), 1);
    EXPECT_EQ(removeInt64ArrayElm(&list, &cap, 7), 0);
    EXPECT_EQ(removeInt64ArrayElm(&list, &cap, -3), 1);
    // Nine values less the removed 7 and -3. Removing moves the rest up, so 0 is first, but gives
    // no memory back.
    EXPECT_EQ(list->element_count, 7u);
    EXPECT_EQ(list->elements[0].val_int64, 0);
    EXPECT_EQ(cap, 16u);
    // The list is one heap block that belongs to the caller.
    std::free(list);
}

// ---- the class ------------------------------------------------------------

// The system the tests give: a process table, command lines, password
// entries (the first lookup of a name answers ERANGE to a small buffer),
// and the scheduler clock's time of day.
class FakeProcSystem : public ProgramSystemV1 {
  public:
    // Keeps the pointer only, so the clock must outlive this object; the fixture declares it first
    // for that.
    explicit FakeProcSystem(rmftest::FakeClock *clock) : itsClock(clock) {}
    // Gives the caller a heap copy of the table, so a later set() does not change a scan under
    // way. A failing read is counted in tableReads too, sets errno and leaves *out alone.
    int procs(cu_proc_info_t **out) override {
        std::lock_guard<std::mutex> l(m);
        ++tableReads;
        if (failTable) {
            errno = EACCES;
            return -1;
        }
        *out =
            static_cast<cu_proc_info_t *>(std::malloc(sizeof(cu_proc_info_t) * (table.size() + 1)));
        for (size_t i = 0; i < table.size(); ++i) (*out)[i] = table[i];
        return static_cast<int>(table.size());
    }
    // Looks the pid up in the current table and answers -1 when it is not there. failTable has no
    // effect here, and tableReads does not count it.
    int procInfo(cu_proc_info_t *info, int pid) override {
        std::lock_guard<std::mutex> l(m);
        for (const cu_proc_info_t &p : table)
            if (static_cast<int>(p.pi_pid) == pid) {
                *info = p;
                return 1;
            }
        return -1;
    }
    // Answers -1 without a command line, 1 when the buffer was too small and 0 when the whole text
    // with a terminator fits. Each call is counted, so argReads shows retries and repeated reads
    // alike. The size must be at least 1.
    int procArgs(int pid, void *buffer, unsigned size) override {
        std::lock_guard<std::mutex> l(m);
        ++argReads[pid];
        auto it = args.find(pid);
        if (it == args.end() || it->second.empty()) return -1;
        const std::string &text = it->second;
        // One byte is kept for the terminator, so 1024 bytes take a text of up to 1023. A cut text
        // is copied without a terminator.
        if (text.size() > size - 1) {
            std::memcpy(buffer, text.data(), size - 1);
            return 1;
        }
        std::memcpy(buffer, text.data(), text.size());
        static_cast<char *>(buffer)[text.size()] = '\0';
        return 0;
    }
    // Follows the convention of getpwuid_r: an unknown uid is no error but 0 with a null result.
    // That is decided before the buffer size is looked at, so ERANGE comes only for uids that
    // exist.
    int passwordEntry(uid_t uid, struct passwd *entry, char *buffer, std::size_t size,
                      struct passwd **result) override {
        *result = nullptr;
        auto it = users.find(uid);
        if (it == users.end()) return 0;
        if (size < 64) return ERANGE;
        std::strncpy(buffer, it->second.c_str(), size - 1);
        std::memset(entry, 0, sizeof *entry);
        // The name lies in the caller's buffer and is valid as long as that is.
        entry->pw_name = buffer;
        *result = entry;
        return 0;
    }
    // Less than the 64 bytes passwordEntry asks for, so a caller that starts with this size has to
    // grow its buffer and ask again.
    long passwordBufferSize() override { return 16; }
    struct timespec wallNow() override {
        return itsClock->wallNow();
    }

    // Replaces the whole table under the lock, so a scan on another thread sees the old or the new
    // one and no mixture.
    void set(std::vector<cu_proc_info_t> t) {
        std::lock_guard<std::mutex> l(m);
        table = std::move(t);
    }

    // Held by the overrides that use the table, the command lines and the counters, since
    // scheduled scans may run beside the test. The users are read without it, as no test changes
    // them.
    std::mutex m;
    std::vector<cu_proc_info_t> table;
    std::map<int, std::string> args;
    std::map<int, int> argReads;
    std::map<uid_t, std::string> users{{0, "root"}, {1000, "alice"}, {1001, "bob"}};
    // While true, procs() fails; tests switch it under the lock to see how a scan copes.
    bool failTable = false;
    int tableReads = 0;

  private:
    rmftest::FakeClock *itsClock;
};

// Where the overridden send methods write. They do not check it for null, so the fixture sets it
// before the manager starts.
Lines *gNotes = nullptr;

// Gives "[7 30]", or "[]" for an empty list. A null list is not allowed.
std::string listText(const pv_array_t *a) {
    std::string s = "[";
    for (pv_uint32_t i = 0; i < a->element_count; ++i)
        s += (i ? " " : "") + std::to_string(a->elements[i].val_int64);
    return s + "]";
}

// Processes as "cur prev [current] [changes]".
std::string processesText(const rm_attribute_value &v) {
    // The four elements are, in order, the current count, the previous count, the current pids and
    // the changed pids. "4 2 [7 30 40 50] [40 50]" tells that two pids joined two others.
    const pv_structured_data_t *sd = v.rm_value.ptr_sd;
    return std::to_string(sd->elements[0].value.val_int32) + " " +
           std::to_string(sd->elements[1].value.val_int32) + " " +
           listText(sd->elements[2].value.ptr_array) + " " +
           listText(sd->elements[3].value.ptr_array);
}

class RecordingProgramRcp : public ProgramRcp {
  public:
    using ProgramRcp::ProgramRcp;

  protected:
    // Writes the change down in place of sending it and reports success. The program name leads
    // the line, so programs with one name and different filters give lines that differ only in
    // their pids.
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        for (pv_uint32_t i = 0; i < count; ++i) {
            std::string who = getProgNameUtf8();
            if (values[i].rm_attribute_id == kProgProcesses)
                gNotes->add(who + " " + processesText(values[i]));
            else
                gNotes->add(who + " config " + std::to_string(values[i].rm_value.val_uint32));
        }
        return 0;
    }
};

// Handed to the class's constructor as its factory, so the programs it creates, defined or
// implicit, are of the recording kind.
ProgramRcp *recordingRcp(const pv_resource_handle_t *h, ProgramRccp *c, const char *name,
                         const char *filter, unsigned int origin) {
    return new RecordingProgramRcp(h, c, name, filter, origin);
}

class RecordingProgramRccp : public ProgramRccp {
  public:
    using ProgramRccp::ProgramRccp;

  protected:
    // Notes just the attribute id: "class 1" is one change of class attribute 1.
    int sendDynValues(rm_attribute_value *values, pv_uint32_t count) override {
        for (pv_uint32_t i = 0; i < count; ++i)
            gNotes->add("class " + std::to_string(values[i].rm_attribute_id));
        return 0;
    }
};

class TestRmcp : public HostRMRmcp {
  public:
    // The base constructor has already made a scheduler. It is replaced here, before makeClass
    // creates the class, so that scans follow the test's clock and not real time.
    explicit TestRmcp(RMScheduleClockV1 *clock) : HostRMRmcp("ZEL.HostRM", 1) {
        delete pItsScheduler;
        pItsScheduler = new RMScheduleV1(clock);
    }
};

// A value answer as a line per value: the processes as above, any other
// value by its id.
struct Said : pv::testing::Style<Said> {
    // Structured data is taken to be the Processes value; an answer with another structured
    // attribute could not be read this way.
    static void values(Log &log, const rm_attribute_value *v, unsigned int n) {
        for (unsigned int i = 0; i < n; ++i)
            log.push_back(v[i].rm_data_type == PV_SD_PTR
                              ? processesText(v[i])
                              : "value " + std::to_string(v[i].rm_attribute_id));
    }
};
using ValueRec = pv::testing::ValueRecorder<Said>;

// Holds the caller's pointer and no copy, so the string must live until the call that uses the
// value is done. In these tests id 0 is Name, 4 is ProgramName and 5 is Filter.
rm_attribute_value text(pv_uint32_t id, const char *s) {
    rm_attribute_value v;
    std::memset(&v, 0, sizeof v);
    v.rm_attribute_id = id;
    v.rm_data_type = PV_CHAR_PTR;
    v.rm_value.ptr_char = const_cast<char *>(s);
    return v;
}

class ProgramClass : public ::testing::Test {
  protected:
    // The order matters: the node files come first, then the hub, the notes, the manager and last
    // the class, which needs the manager. The wrapping assertions stop the setup when a helper
    // fails, since a fatal failure inside a helper only leaves that helper.
    void SetUp() override {
        ASSERT_EQ(geteuid(), 0u) << "runs in the sandbox";
        ASSERT_TRUE(rmtest::write_node_files(rmtest::database(
            {{"ZEL.HostRM", 3}}, {{"ZEL.Host", 1, 3}, {"ZEL.Program", kProgramId, 3}})));
        ASSERT_NO_FATAL_FAILURE(pv::testing::prepareNode(hub));
        gNotes = &notes;
        ASSERT_NO_FATAL_FAILURE(pv::testing::startManager(
            hub, rmcp, "ZEL.HostRM", [this] { return new TestRmcp(&schedClock); }));
        ASSERT_NO_FATAL_FAILURE(makeClass());
    }
    void TearDown() override {
        delete rmcp;  // the scheduler first, then the class and its programs
        // Cleared after the deletion, so a change sent while programs are being destroyed still
        // finds its place.
        gNotes = nullptr;
    }
    // The constructor reports failure by an exception; it becomes a test failure with the error's
    // text.
    void makeClass() {
        try {
            rccp = new RecordingProgramRccp("ZEL.Program", RM_OBJECT_BASIC, rmcp, &system, nullptr,
                                            recordingRcp);
        } catch (const CErrorExceptionV1 &e) {
            FAIL() << "the class did not start: " << rendered(e.getError());
        }
    }
    // A client-defined program; null when the definition failed.
    ProgramRcp *define(const char *name, const char *filter = nullptr) {
        // Name and ProgramName get the same text. Names need not differ: several tests define
        // "sleep" more than once with other filters and tell the programs apart by their pointers.
        std::vector<rm_attribute_value> v{text(0, name), text(4, name)};
        if (filter != nullptr) v.push_back(text(5, filter));
        DefineRec r;
        rccp->defineResource(&r, nullptr, v.data(), static_cast<pv_uint32_t>(v.size()));
        if (r.text != "ok") return nullptr;
        // The answer carries the handle, and the object is looked up by it. The class keeps
        // ownership of the program.
        return dynamic_cast<ProgramRcp *>(rccp->findRcpByHandle(&r.handle));
    }
    // Returns the whole answer: the initial Processes value, or an error, and then "complete".
    // Later changes do not come here but into notes.
    Log startProcesses(ProgramRcp *p) {
        ValueRec r;
        rm_monitoring_data d{kProgProcesses, 0};
        p->startMonitoringResourceAttrs(&r, &d, 1);
        return r.log;
    }
    void stopProcesses(ProgramRcp *p) {
        IdRec r;
        pv_uint32_t id = kProgProcesses;
        p->stopMonitoringResourceAttrs(&r, &id, 1);
    }
    // Runs one scan at once, without the scheduler, and returns the number of changes. Changes are
    // sent in a separate step, which is skipped when there are none. Removals of vanished
    // processes are left to detectDeadProcs.
    int scan() {
        int c = rccp->checkNewProcs(1);
        if (c != 0) rccp->sendChanges();
        return c;
    }
    void advance(long ns) {
        schedClock.advance(ns);
        schedClock.advance(0);
    }

    fakehub::FakeHubRM hub;
    // Two starting times are given, the scheduler's own and the time of day. The clock stands
    // before system, which takes its address.
    rmftest::FakeClock schedClock{rmftest::ts(1000, 0), rmftest::ts(1700000000, 0)};
    FakeProcSystem system{&schedClock};
    Lines notes;
    TestRmcp *rmcp = nullptr;
    // Not deleted by the fixture: it goes with rmcp.
    ProgramRccp *rccp = nullptr;
};

// Follows one program through a start, additions, a death, a reused pid, a change of command and a
// restart. In each report the previous count equals the current count of the report before.
TEST_F(ProgramClass, StartAnswersTheCurrentPidsAndScansReportEachKindApart) {
    system.set({proc(30, "sleep"), proc(7, "sleep"), proc(8, "bash"), proc(9, "sleep", 1, 'Z'),
                proc(10, "sleep", 1, 'S', 0x4), proc(11, "sleep", 1, 'S', 0x2),
                proc(12, "sleep", 1, ' ')});
    ProgramRcp *p = define("sleep");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(notes.take().empty()) << "ResourceDefined is not monitored";
    // The table lists 30 before 7, but the answer is sorted. The previous count is 0 and the
    // change list empty, as a start has nothing to compare with.
    EXPECT_EQ(startProcesses(p), (Log{"2 0 [7 30] []", "complete"}))
        << "zombies, exiting, starting and blank processes are left alone";
    EXPECT_TRUE(notes.take().empty()) << "the initial population is not a change";
    EXPECT_TRUE(rccp->isCheckPending());

    // Two new processes, then one of the first is gone from the table
    // (the scan leaves the removal to the death check).
    system.set({proc(30, "sleep"), proc(7, "sleep"), proc(50, "sleep"), proc(40, "sleep")});
    EXPECT_EQ(scan(), 2);
    EXPECT_EQ(notes.take(), (Log{"sleep 4 2 [7 30 40 50] [40 50]"}));
    system.set({proc(7, "sleep"), proc(50, "sleep"), proc(40, "sleep")});
    EXPECT_EQ(scan(), 0);
    // Pid 30 was missing from the scan's table without counting as a change; this check finds it
    // dead and sends the removal by itself.
    rccp->detectDeadProcs();
    EXPECT_EQ(notes.take(), (Log{"sleep 3 4 [7 40 50] [30]"}));

    // A pid reused by a new sleep: removed and added again, two reports.
    system.set({proc(7, "sleep", 999), proc(50, "sleep"), proc(40, "sleep")});
    // Pid 7 now starts at 999, so the old process left and a new one came. Reporting both at once
    // would show the count unchanged at 3; apart, it goes from 3 to 2 and back to 3.
    EXPECT_EQ(scan(), 2);
    EXPECT_EQ(notes.take(), (Log{"sleep 2 3 [40 50] [7]", "sleep 3 2 [7 40 50] [7]"}));

    // 50 executes another program: it leaves sleep and joins bash.
    ProgramRcp *bash = define("bash");
    startProcesses(bash);
    notes.take();
    // Pid 50 keeps its start time, so it is the same process under a new command name.
    system.set({proc(7, "sleep", 999), proc(50, "bash"), proc(40, "sleep")});
    EXPECT_EQ(scan(), 2);
    Log got = notes.take();
    // Sorted because the two programs may report in either order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Log{"bash 1 0 [50] [50]", "sleep 2 3 [7 40] [50]"}));

    // A stop and a new start rebuild the list from a fresh scan.
    stopProcesses(p);
    // Pid 40 is gone and 61 is new. The answer has neither a change nor a trace of the earlier
    // list.
    system.set({proc(7, "sleep", 999), proc(61, "sleep")});
    EXPECT_EQ(startProcesses(p), (Log{"2 0 [7 61] []", "complete"}));
}

TEST_F(ProgramClass, FiltersShareOneRecordAndFetchOnlyWhatTheyUse) {
    // Makes a command line of 5 + 4096 + 8 = 4109 bytes whose "--tail" lies at the very end, so a
    // cut text would not match the filter below.
    std::string longLine(4096, 'x');
    longLine[0] = '-';
    system.args[21] = std::string("sleep\0") + longLine + std::string("\0--tail\0", 8);
    system.args[22] = std::string("sleep\0short\0", 12);
    // 23 runs as a user without password entry.
    system.set({proc(21, "sleep", 100, 'S', 0, 1000, 1000), proc(22, "sleep", 100, 'S', 0, 0, 1001),
                proc(23, "sleep", 100, 'S', 0, 4242, 4242)});
    // The four programs look at the same three processes and differ in the filter alone.
    ProgramRcp *alice = define("sleep", "user == \"alice\"");
    ProgramRcp *bob = define("sleep", "user == 'bob' || user == \"\"");
    ProgramRcp *tail = define("sleep", "args |< {\"--tail\"} && ruser == \"alice\"");
    ProgramRcp *notExec = define("sleep", "exec == 0");
    ASSERT_TRUE(alice && bob && tail && notExec);
    EXPECT_EQ(startProcesses(alice), (Log{"1 0 [21] []", "complete"}));
    EXPECT_EQ(startProcesses(bob), (Log{"2 0 [22 23] []", "complete"}))
        << "a uid without password entry has the empty name";
    EXPECT_EQ(startProcesses(tail), (Log{"1 0 [21] []", "complete"}))
        << "the whole 4 KiB command line is read";
    EXPECT_EQ(startProcesses(notExec), (Log{"0 0 [] []", "complete"}));
    // 4109 bytes exceed the 4095 that a 4096-byte buffer takes, so the fourth size is the first
    // that fits. The count is taken after all four starts, so no program read the text anew.
    EXPECT_EQ(system.argReads[21], 4) << "1024, 2048, 4096, 8192 bytes, once";
    EXPECT_EQ(system.argReads[22], 1);
    notes.take();

    // The effective user of 22 changes to alice: one addition and one
    // removal, reported apart, additions first.
    system.set({proc(21, "sleep", 100, 'S', 0, 1000, 1000), proc(22, "sleep", 100, 'S', 0, 0, 1000),
                proc(23, "sleep", 100, 'S', 0, 4242, 4242)});
    // Pid 22 changes from bob to alice without a new process: one program loses it and another
    // gains it, which makes two changes.
    EXPECT_EQ(scan(), 2);
    Log got = notes.take();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Log{"sleep 1 2 [23] [22]", "sleep 2 1 [21 22] [22]"}));
    EXPECT_EQ(system.argReads[22], 1) << "arguments are read once per process";
}

// Counts the reads of the process table to show when scans run: one at each start, then one per
// period of 10 seconds while a program is monitored.
TEST_F(ProgramClass, ScheduledScansFollowMonitoringAndOutliveAFailedRead) {
    system.set({proc(7, "sleep")});
    ProgramRcp *p = define("sleep");
    ProgramRcp *q = define("sleep", "user == 'root'");
    startProcesses(p);
    startProcesses(q);
    EXPECT_EQ(system.tableReads, 2);
    notes.take();

    system.set({proc(7, "sleep"), proc(8, "sleep")});
    advance(10 * kSecond);
    EXPECT_EQ(system.tableReads, 3) << "one scan per period, however many programs";
    Log got = notes.take();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Log{"sleep 2 1 [7 8] [8]", "sleep 2 1 [7 8] [8]"}));

    {
        // The flag is changed under the lock because the scheduler may be reading the table on its
        // own thread.
        std::lock_guard<std::mutex> l(system.m);
        system.failTable = true;
    }
    advance(10 * kSecond);
    // The failing attempt is counted as a read as well.
    EXPECT_EQ(system.tableReads, 4);
    {
        std::lock_guard<std::mutex> l(system.m);
        system.failTable = false;
        system.table = {proc(8, "sleep")};
    }
    advance(10 * kSecond);
    EXPECT_EQ(system.tableReads, 5) << "the failed scan still had a successor";
    got = notes.take();
    EXPECT_EQ(got.size(), 2u) << "7 died: the death check removed it from both";

    // The next operations are already scheduled when the last program stops. They run once and
    // schedule no successor, so two more periods add a single read.
    stopProcesses(p);
    stopProcesses(q);
    EXPECT_EQ(rccp->getNumProgs(), 0);
    advance(10 * kSecond);
    advance(10 * kSecond);
    EXPECT_EQ(system.tableReads, 6) << "each operation runs once more, then stops";
    EXPECT_FALSE(rccp->isCheckPending());

    // A start whose first scan cannot read the table answers the error and
    // leaves nothing monitored.
    {
        std::lock_guard<std::mutex> l(system.m);
        system.failTable = true;
    }
    Log failed = startProcesses(p);
    // The answer is an error followed by "complete", so the caller still learns that the request
    // has ended.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0].rfind("error 1 0x", 0), 0u) << failed[0];
    EXPECT_EQ(failed[1], "complete");
    EXPECT_EQ(rccp->getNumProgs(), 0);
    EXPECT_FALSE(p->isTracked());
}

// Scheduled scans and death checks on the scheduler's thread while
// programs begin and end monitoring on this one (for the thread checker).
TEST_F(ProgramClass, ScansRunAgainstBeginAndEndOfMonitoring) {
    system.set({proc(7, "sleep"), proc(8, "sleep", 100, 'S', 0, 1000, 1000), proc(9, "ls")});
    ProgramRcp *programs[] = {define("sleep"), define("sleep", "user == 'alice'"), define("ls")};
    for (ProgramRcp *p : programs) ASSERT_NE(p, nullptr);
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        // Tables alternate: 8 and 9 come and go in turn, and odd rounds bring a pid not used
        // before, such as 11, 13 and 15. Each step of 10 seconds makes a scan due.
        for (int i = 0; i < 200 && !done; ++i) {
            if (i % 2 == 0)
                system.set({proc(7, "sleep"), proc(8, "sleep", 100, 'S', 0, 1000, 1000)});
            else
                system.set({proc(7, "sleep"), proc(9, "ls"), proc(10 + i, "sleep")});
            advance(10 * kSecond);
        }
    });
    // Odd rounds also stop the following program, so starts meet programs that are already
    // monitored: round 3 starts the first one again, which nothing has stopped since round 0.
    for (int i = 0; i < 100; ++i) {
        ProgramRcp *p = programs[i % 3];
        startProcesses(p);
        if (i % 2 == 1) stopProcesses(programs[(i + 1) % 3]);
    }
    // The ticker must be joined before the final stops, or a scan could still run while the end
    // state is checked.
    done = true;
    ticker.join();
    // Stops all three, including the second, which round 99 has already stopped.
    for (ProgramRcp *p : programs) stopProcesses(p);
    EXPECT_EQ(rccp->getNumProgs(), 0);
    EXPECT_EQ(LDOV_slotPid(0), 0) << "nothing watched once nothing is monitored";
}

// Neither half calls stopProcesses: taking the program away must itself end the monitoring and
// drop the process records and watch entries that scans and death checks use.
TEST_F(ProgramClass, UndefineAndMatchSetStopWhileMonitoredLeaveNothingForTheScans) {
    system.set({proc(7, "sleep"), proc(8, "sleep")});
    ProgramRcp *p = define("sleep");
    startProcesses(p);
    // Copied out first, so the handle does not depend on the object that the call takes away.
    pv_resource_handle_t h = *p->getResourceHandle();
    UndefineRec u;
    rccp->undefineResources(&u, nullptr, &h, 1);
    EXPECT_EQ(u.log, (Log{"ok", "complete"}));
    EXPECT_EQ(rccp->getNumProgs(), 0);
    EXPECT_EQ(rccp->findProcData(7), nullptr);
    EXPECT_EQ(LDOV_slotPid(0), 0) << "no watch entry stays";
    system.set({proc(7, "sleep"), proc(9, "sleep")});
    // Pid 9 is new in the table but counts for nothing, because no program is monitored any more.
    EXPECT_EQ(scan(), 0);
    rccp->detectDeadProcs();

    // The same through the last match set of an implicit program.
    rccp->connectionChanged(RM_HUB_RECOVERY_COMPLETE);
    HandlesRec e;
    rccp->startMonitoringMatchSet(&e, "ProgramName == 'sleep'", 77, 0);
    ASSERT_EQ(e.handles.size(), 1u);
    ProgramRcp *imp = dynamic_cast<ProgramRcp *>(rccp->findRcpByHandle(&e.handles[0]));
    ASSERT_NE(imp, nullptr);
    startProcesses(imp);
    SimpleRec s;
    // 77 is the id given at the start. This was the only match set, so the program goes together
    // with its monitoring.
    rccp->stopMonitoringMatchSet(&s, 77);
    EXPECT_EQ(s.log, (Log{"ok"}));
    EXPECT_EQ(rccp->getNumProgs(), 0);
    EXPECT_EQ(scan(), 0);
    rccp->detectDeadProcs();
}

// Each refused definition must give its own error and leave the table empty; an accepted one then
// shows the values the class fills in.
TEST_F(ProgramClass, DefineChecksTheValuesInOrder) {
    pv_uint32_t node = static_cast<pv_uint32_t>(rmcp->getNodeNumber());
    pv_array_t *other = RMMakeArrayImmV1(PV_UINT32, 1, static_cast<int>(node + 1));
    // Names this node twice: even then a list of two is refused.
    pv_array_t *two =
        RMMakeArrayImmV1(PV_UINT32, 2, static_cast<int>(node), static_cast<int>(node));
    // Makes a NodeList value that points at the array without copying it, so the arrays are freed
    // only after the loop.
    auto nodes = [](pv_array_t *a) {
        rm_attribute_value v;
        std::memset(&v, 0, sizeof v);
        v.rm_attribute_id = 3;
        v.rm_data_type = PV_UINT32_ARRAY;
        v.rm_value.ptr_array = a;
        return v;
    };
    rm_attribute_value origin;
    std::memset(&origin, 0, sizeof origin);
    origin.rm_attribute_id = 6;
    origin.rm_data_type = PV_UINT32;
    struct Case {
        const char *what;
        std::vector<rm_attribute_value> values;
        const char *expect;
    };
    for (const Case &c : {
             Case{"no ProgramName", {text(0, "x")}, "2634-013 Attribute \"ProgramName\" must be"},
             Case{"Origin", {text(0, "x"), text(4, "x"), origin}, "2634-002 Attribute \"Origin\""},
             Case{"Name twice",
                  {text(0, "x"), text(0, "y"), text(4, "x")},
                  "2634-006 Attribute \"Name\""},
             Case{"id 9", {text(9, "x")}, "2634-000"},
             Case{"another node", {text(0, "x"), text(4, "x"), nodes(other)}, "2610-815"},
             Case{"two nodes", {text(0, "x"), text(4, "x"), nodes(two)}, "2610-815"},
             Case{"bad filter", {text(0, "x"), text(4, "x"), text(5, "pid == 3")}, "2641-"},
         }) {
        SCOPED_TRACE(c.what);
        DefineRec r;
        // A copy, because the case is const and defineResource takes a pointer to values it could
        // change.
        std::vector<rm_attribute_value> v = c.values;
        rccp->defineResource(&r, nullptr, v.data(), static_cast<pv_uint32_t>(v.size()));
        EXPECT_NE(r.text.find(c.expect), std::string::npos) << r.text;
    }
    std::free(other);
    std::free(two);
    RMTableMetadata *m = rccp->getTable()->getMetadata(0);
    EXPECT_EQ(m->number_of_rows, 0) << "nothing stored";
    // The table hands the metadata out, and it goes back through the same table.
    rccp->getTable()->freeMetadata(m);
    EXPECT_TRUE(notes.take().empty());

    ProgramRcp *p = define("sleep");
    ASSERT_NE(p, nullptr);
    pv_value_t variety{}, originValue{}, nodeList{};
    pv_value_t key{};
    key.ptr_rsrc_handle = p->getResourceHandle();
    rccp->getTable()->getFieldsByKeyV(key, PV_RSRC_HANDLE_PTR, 3, "Variety", &variety, "Origin",
                                      &originValue, "NodeList", &nodeList);
    // The definition named none of these three; the class set them itself. Origin 1 marks a
    // client's program, where implicit ones have 0.
    EXPECT_EQ(variety.val_uint32, 1u);
    EXPECT_EQ(originValue.val_uint32, 1u);
    ASSERT_NE(nodeList.ptr_array, nullptr);
    EXPECT_EQ(nodeList.ptr_array->element_count, 1u);
    EXPECT_EQ(nodeList.ptr_array->elements[0].val_uint32, node);
    // The array read from the table belongs to the caller.
    std::free(nodeList.ptr_array);
    // The low 13 bits of the header hold the class id.
    EXPECT_EQ(p->getResourceHandle()->header & 0x1fffu, kProgramId);
    EXPECT_NE(p->getResourceHandle()->header & 0x4000u, 0u) << "the handle carries the node";
}

TEST_F(ProgramClass, UndefineAnswersEachHandleAndReportsOnce) {
    rccp->connectionChanged(RM_HUB_RECOVERY_COMPLETE);
    {
        // Class attributes 0 and 1 are monitored so that the undefine leaves a note. The notes of
        // the two definitions are thrown away below, before it runs.
        rm_monitoring_data d[] = {{0, 0}, {1, 0}};
        ValueRec r;
        rccp->startMonitoringClassAttrs(&r, d, 2);
    }
    ProgramRcp *p = define("sleep");
    HandlesRec e;
    rccp->startMonitoringMatchSet(&e, "ProgramName == \"ls\"", 5, 0);
    ASSERT_EQ(e.handles.size(), 1u);
    notes.take();
    pv_resource_handle_t handles[3] = {e.handles[0], *p->getResourceHandle(), e.handles[0]};
    handles[2].id.id1 ^= 0x5a5a;  // a handle no resource has
    // After the swap the order is the implicit program, the unknown handle and the client's
    // program, so the one that succeeds comes after two that fail.
    std::swap(handles[1], handles[2]);
    UndefineRec u;
    rccp->undefineResources(&u, nullptr, handles, 3);
    // Three answers, one per handle, and "complete". The two failures do not keep the last program
    // from being undefined.
    ASSERT_EQ(u.log.size(), 4u);
    EXPECT_NE(u.log[0].find("2610-813"), std::string::npos) << u.log[0];
    EXPECT_NE(u.log[1].find("2634-003"), std::string::npos) << u.log[1];
    EXPECT_EQ(u.log[2], "ok");
    EXPECT_EQ(notes.take(), (Log{"class 1"}));
}

TEST_F(ProgramClass, MatchSetsNamingOneProgramAreServedByAnImplicitProgram) {
    rccp->connectionChanged(RM_HUB_RECOVERY_COMPLETE);
    // Reads the names back from the resource table, sorted so that row order does not matter. Each
    // string is allocated for the caller and freed once copied.
    auto names = [&] {
        Log out;
        RMTableMetadata *m = rccp->getTable()->getMetadata(0);
        for (pv_int32_t i = 0; i < m->number_of_rows; ++i) {
            pv_value_t v{};
            rccp->getTable()->getFieldByIndex(i, "Name", &v);
            out.push_back(v.ptr_char);
            std::free(v.ptr_char);
        }
        rccp->getTable()->freeMetadata(m);
        std::sort(out.begin(), out.end());
        return out;
    };
    HandlesRec a, b, c, d;
    rccp->startMonitoringMatchSet(&a, "ProgramName == 'x'", 1, 3);
    rccp->startMonitoringMatchSet(&b, "ProgramName=='x'", 2, 3);
    // The condition on Variety does not become part of the program: its name below holds just the
    // ProgramName and Filter parts.
    rccp->startMonitoringMatchSet(
        &c, "(Variety |< {1}) && (ProgramName == 'y' && Filter == 'user == \"bob\"')", 3, 3);
    ASSERT_EQ(a.handles.size(), 1u);
    ASSERT_EQ(b.handles.size(), 1u);
    ASSERT_EQ(c.handles.size(), 1u);
    EXPECT_EQ(std::memcmp(&a.handles[0], &b.handles[0], sizeof a.handles[0]), 0)
        << "the second match set adds a reference";
    // The name is built from the parsed selection and not from its text, so the two spellings for
    // x give one program with two references.
    EXPECT_EQ(names(),
              (Log{"ProgramName == 'x'", "ProgramName == 'y' && Filter == 'user == \"bob\"'"}));
    ProgramRcp *x = dynamic_cast<ProgramRcp *>(rccp->findRcpByHandle(&a.handles[0]));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->getRefCnt(), 2);
    EXPECT_EQ(x->getOrigin(), 0u);
    EXPECT_STREQ(x->getFilterStringUtf8(), "");

    // Not one program: the framework's own match-set monitoring; also a
    // selection of the right shape for another node.
    std::string otherNode =
        "(NodeList |< {" + std::to_string(rmcp->getNodeNumber() + 1) + "}) && (ProgramName == 'q')";
    for (const char *sel :
         {"ProgramName == 'x' || ProgramName == 'z'", "ProgramName != 'x'",
          "ProgramName == 'x' && ProgramName == 'x'", "Name == 'x'", otherNode.c_str()}) {
        SCOPED_TRACE(sel);
        HandlesRec r;
        rccp->startMonitoringMatchSet(&r, sel, 9, 3);
        EXPECT_EQ(names().size(), 2u) << "nothing defined";
        // Stopping each set frees id 9 for the next selection.
        SimpleRec s;
        rccp->stopMonitoringMatchSet(&s, 9);
    }

    // Setting an implicit program's attributes is refused.
    IdRec set;
    rm_attribute_value v = text(4, "z");
    x->setAttributeValues(&set, &v, 1);
    EXPECT_NE(set.log[0].find("2634-005"), std::string::npos) << set.log[0];

    SimpleRec s1, s2;
    rccp->stopMonitoringMatchSet(&s1, 1);
    EXPECT_EQ(s1.log, (Log{"ok"}));
    EXPECT_EQ(names().size(), 2u) << "one of two stopped: it stays";
    // Puts the class back to the time before recovery, when other match sets may still be
    // announced, so reaching no references does not undefine the program yet.
    rccp->connectionChanged(RM_HUB_CONNECTED);
    rccp->stopMonitoringMatchSet(&s2, 2);
    EXPECT_EQ(s2.log, (Log{"ok"}));
    EXPECT_EQ(names().size(), 2u) << "before recovery it stays without references";
    // Completing recovery removes the implicit programs without references: x goes, while y still
    // has match set 3.
    rccp->connectionChanged(RM_HUB_RECOVERY_COMPLETE);
    EXPECT_EQ(names(), (Log{"ProgramName == 'y' && Filter == 'user == \"bob\"'"}));
    notes.take();
    {
        ValueRec r;
        // Monitored only now, after the notes were emptied, so the one line expected at the end
        // comes from undefining y.
        rm_monitoring_data md{1, 0};
        rccp->startMonitoringClassAttrs(&r, &md, 1);
    }
    SimpleRec s3;
    rccp->stopMonitoringMatchSet(&s3, 3);
    EXPECT_EQ(s3.log, (Log{"ok"}));
    EXPECT_TRUE(names().empty());
    EXPECT_EQ(notes.take(), (Log{"class 1"}));
}

}  // namespace
