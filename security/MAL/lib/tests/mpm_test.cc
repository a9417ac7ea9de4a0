// Mechanism modules: loading, the one call of mpm_init, looking routines up
// on every call, and what a module's statuses become.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sec_test.h"

namespace sectest {
namespace {

// Builds on the fixture's standard configuration. A test that needs other modules must call
// write_config before slot, because slot makes the library read whatever file stands there at that
// moment.
class Mpm : public SecTest {
  protected:
    // The slot of code after a reading of the current file.
    sec_mpm_entry_s *slot(std::uint32_t code) {
        pv::sec::init();
        {
            // The reading runs with the state's lock held. The inner block ends the guard before
            // the lookup below, so the lookup starts without this lock.
            pv::sec::MutexGuard g(&SEC_STATE.lock);
            EXPECT_EQ(sec__read_reserve_select(nullptr), 0);
        }
        return sec__get_mpm_entry(code);
    }
};

struct LoadCase {
    const char *name;
    std::string path;  // as the configuration names it
    // Runs in the child, before the configuration is written, and puts the file in place. The
    // cases that need no file of their own pass an empty function.
    std::function<void()> prepare;
    int msg;
    std::string errno_arg;  // empty: not checked
};

// Each case names a module that cannot be loaded and expects return value 22 with a message that
// tells the reasons apart: 48 for a missing or empty file, 49 for junk or a relative path, 50 for
// a module without mpm_init. The errno argument is compared as text, so a missing file gives "2"
// (ENOENT) and a relative path "22" (EINVAL).
TEST_F(Mpm, LoadFailuresLeaveTheSlotUnloaded) {
    const std::string dir = kModDir;
    const LoadCase cases[] = {
        {"missing file", dir + "missing.mpm", [] {}, 48, "2"},
        {"empty file", dir + "empty.mpm", [&] { std::ofstream(dir + "empty.mpm"); }, 48, "0"},
        {"not a shared object", dir + "junk.mpm",
         [&] { std::ofstream(dir + "junk.mpm") << "this is no module\n"; }, 49, ""},
        {"relative path", "mods/alpha.mpm", [] {}, 49, "22"},
        {"no mpm_init", dir + "noinit.mpm", [] {}, 50, ""},
    };
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A child each: every case takes a slot of its own.
        IN_CHILD({
            c.prepare();
            write_config("1 m 0x77 " + c.path + " \n");
            sec_mpm_entry_s *s = slot(0x77);
            ASSERT_NE(s, nullptr);
            for (int round = 0; round < 2; ++round) {  // and again: no memory of it
                // Status block and token are new in each round, so the zero major status checked
                // below cannot be left over from elsewhere.
                sec_status_desc st{};
                mpm_token_t tok = nullptr;
                // Clears the thread's error first. Without this the second round could pass on the
                // error the first one left behind.
                cu_set_no_error_1();
                EXPECT_EQ(sec__mpm_start(s, &st, 0, &tok), 22);
                Err e = current_error();
                EXPECT_EQ(e.id, 22);
                EXPECT_EQ(e.msg, c.msg);
                // Guards the indexing below. A failed ASSERT leaves only the child's block, and
                // in_child then reports the failure through the exit status.
                ASSERT_GE(e.args.size(), 2u);
                EXPECT_EQ(e.args[0], c.path);
                if (!c.errno_arg.empty()) {
                    EXPECT_EQ(e.args[1], c.errno_arg);
                }
                // Messages 49 and 50 must carry exactly three arguments, the last one a text that
                // is not empty. For 48 only the path and the errno are checked.
                if (c.msg != 48) {
                    ASSERT_EQ(e.args.size(), 3u);
                    EXPECT_FALSE(e.args[2].empty());
                }
                // The module was never entered, so the failure shows up in the return value and
                // the thread's error, not in the status block. Compare the pushed failure further
                // down, which returns 3 and fills the block.
                EXPECT_EQ(st.maj_stat, 0u);  // no module status
                EXPECT_FALSE(s->state & kSlotLoaded);
                EXPECT_EQ(s->object, nullptr);
            }
        });
    }
}

TEST_F(Mpm, RootLoadsOnlyModulesOfRootsThatNobodyElseCanWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
    // Each case breaks one condition and keeps the others: 0775 adds the group's write bit, 0757
    // the write bit for others, and 0755 with uid 1 changes the owner alone.
    struct Case {
        const char *name;
        mode_t mode;
        uid_t uid;
    } cases[] = {
        {"group writable", 0775, 0}, {"world writable", 0757, 0}, {"another owner", 0755, 1}};
    // All cases use the same file name. copy_module puts a new file there each time, so mode and
    // owner of the case before do not carry over. Each child then repairs the file and loads it
    // through the same slot, which shows that a refusal is not final.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        IN_CHILD({
            std::string path = kModDir + "owned.mpm";
            copy_module(PVSEC_TEST_MPM, path);
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            ASSERT_EQ(chown(path.c_str(), c.uid, 0), 0);
            write_config("1 m 0x78 " + path + " \n");
            sec_mpm_entry_s *s = slot(0x78);
            sec_status_desc st{};
            mpm_token_t tok = nullptr;
            EXPECT_EQ(sec__mpm_start(s, &st, 0, &tok), 22);
            Err e = current_error();
            EXPECT_EQ(e.msg, 49);
            ASSERT_EQ(e.args.size(), 3u);
            EXPECT_EQ(e.args[1], "1");  // EPERM
            EXPECT_EQ(s->object, nullptr);
            // Put right, it loads.
            ASSERT_EQ(chmod(path.c_str(), 0755), 0);
            ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
            EXPECT_EQ(sec__mpm_start(s, &st, 0, &tok), 0);
            EXPECT_EQ(sec__mpm_end(s, &st, 0, tok), 0);
        });
    }
}

// A tree under kModDir for one case: directories with owner and mode,
// symlinks with owner, and copies of the module, made in order.
struct Node {
    enum Kind { kDir, kLink, kModule } kind;
    std::string path;  // under kModDir
    // Read by build for directories only; a symlink gets none and a module gets its mode from
    // copy_module.
    mode_t mode;       // directories
    uid_t uid;
    std::string target;  // symlinks
};

// The defaults give a directory of root's that nobody else can write, so a case spells out only
// what it wants to be wrong.
Node dir(const std::string &path, mode_t mode = 0755, uid_t uid = 0) {
    return {Node::kDir, path, mode, uid, ""};
}
// A relative target is resolved from the directory that holds the link: link("l", "t") leads to
// kModDir + "t", while a link inside "s" needs the full path to get there.
Node link(const std::string &path, const std::string &target, uid_t uid = 0) {
    return {Node::kLink, path, 0, uid, target};
}
Node module(const std::string &path) { return {Node::kModule, path, 0755, 0, ""}; }

// Creates the nodes in the order given. A parent has to come before its children, since mkdir
// makes one level only. A failed ASSERT returns from here but not from the caller, which goes on
// with a partial tree and still ends as failed.
void build(const std::vector<Node> &nodes) {
    for (const Node &n : nodes) {
        std::string p = kModDir + n.path;
        if (n.kind == Node::kDir) {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
            // The umask cuts down the mode passed to mkdir: with 022, a wanted 0777 would come out
            // as 0755 and the case would test nothing. chmod sets the exact bits, the sticky bit
            // of 01777 included.
            ASSERT_EQ(chmod(p.c_str(), n.mode), 0);
        } else if (n.kind == Node::kLink) {
            ASSERT_EQ(symlink(n.target.c_str(), p.c_str()), 0) << p;
        } else {
            copy_module(PVSEC_TEST_MPM, p);
        }
        // lchown changes a symlink itself. chown would follow it and give the target directory to
        // the other user, so the case would fail for a different reason.
        ASSERT_EQ(lchown(p.c_str(), n.uid, 0), 0) << p;
    }
}

// What matters is that it is not 0. chown takes a number, so no account with this uid has to
// exist.
constexpr uid_t kNobody = 65534;

// These three load in new processes: the eight slots of this one may all be
// taken by earlier tests.
TEST_F(Mpm, RootLoadsOnlyThroughDirectoriesThatOnlyRootCanChange) {
    // Besides the rule itself, build needs root to give nodes to another user.
    if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
    // The trees come in near pairs that differ in the deciding detail. Mode 0777 on "t" is refused
    // but 01777 loads, and the link "l" to "t" loads until "t" belongs to another user. In the
    // last case "s" and "t" would both pass, and only the owner of the link between them causes
    // the refusal.
    struct Case {
        const char *name;
        std::vector<Node> tree;
        std::string module;  // as the configuration names it, under kModDir
        int msg;             // 0: loads
        std::string errno_arg;
    } cases[] = {
        {"root's directories", {dir("t"), module("t/m.mpm")}, "t/m.mpm", 0, ""},
        {"a directory of another user",
         {dir("t", 0755, kNobody), module("t/m.mpm")},
         "t/m.mpm",
         49,
         "1"},
        {"a group-writable directory", {dir("t", 0775), module("t/m.mpm")}, "t/m.mpm", 49, "1"},
        {"a world-writable directory", {dir("t", 0777), module("t/m.mpm")}, "t/m.mpm", 49, "1"},
        {"a sticky world-writable directory",
         {dir("t", 01777), module("t/m.mpm")},
         "t/m.mpm",
         0,
         ""},
        {"a writable directory further up",
         {dir("t", 0777), dir("t/in"), module("t/in/m.mpm")},
         "t/in/m.mpm",
         49,
         "1"},
        {"the module is a symlink",
         {dir("t"), module("t/real.mpm"), link("t/m.mpm", "real.mpm")},
         "t/m.mpm",
         48,
         "40"},  // ELOOP
        {"a root's symlink to a root's directory",
         {dir("t"), module("t/m.mpm"), link("l", "t")},
         "l/m.mpm",
         0,
         ""},
        {"a symlink to a directory of another user",
         {dir("t", 0755, kNobody), module("t/m.mpm"), link("l", "t")},
         "l/m.mpm",
         49,
         "1"},
        {"another user's symlink in a sticky directory",
         {dir("s", 01777), dir("t"), module("t/m.mpm"), link("s/l", kModDir + "t", kNobody)},
         "s/l/m.mpm",
         49,
         "1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A threadsafe death test starts the program again and runs this test from its top up to
        // the case in question. The clean-up of the earlier cases therefore runs there once more,
        // before build has made anything.
        IN_FRESH_PROCESS({
            build(c.tree);
            std::string path = kModDir + c.module;
            write_config("1 m 0x7a " + path + " \n");
            sec_mpm_entry_s *s = slot(0x7a);
            ASSERT_NE(s, nullptr);
            sec_status_desc st{};
            mpm_token_t tok = nullptr;
            cu_set_no_error_1();
            int rc = sec__mpm_start(s, &st, 0, &tok);
            if (c.msg == 0) {
                // Loading is shown by a start that succeeds, and the token is given back at once.
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(sec__mpm_end(s, &st, 0, tok), 0);
            } else {
                EXPECT_EQ(rc, 22);
                Err e = current_error();
                EXPECT_EQ(e.msg, c.msg);
                ASSERT_GE(e.args.size(), 2u);
                EXPECT_EQ(e.args[0], path);
                // Tells a refusal by the rule, "1" (EPERM), from a module that is itself a
                // symlink, "40" (ELOOP), which already fails with message 48.
                EXPECT_EQ(e.args[1], c.errno_arg);
                EXPECT_EQ(s->object, nullptr);
            }
        });
        // The parent clears up once the child has ended, as mkdir in the next build would fail on
        // a directory that is still there. Cases without "s" or "l" are fine: removing a path that
        // does not exist is no error. Removing "l" takes the link and not its target.
        std::filesystem::remove_all(kModDir + "t");
        std::filesystem::remove_all(kModDir + "s");
        std::filesystem::remove(kModDir + "l");
    }
}

// Stands for whoever swaps the file under the name once the checks passed.
std::string swap_in;
// Has the form of the library's hook, which passes just the path, so the replacement file has to
// come from a global. copy_module renames a new file over the name; a descriptor opened earlier
// still refers to the old file.
void swap_module(const char *path) { copy_module(swap_in.c_str(), path); }

// The hook swaps the file between check and load. Finding mpm_init in the loaded object proves
// that the checked file was used, because the replacement lacks it. Hook and swap_in are set in
// the new process only and cannot affect other tests.
TEST_F(Mpm, TheFileLoadedIsTheFileChecked) {
    IN_FRESH_PROCESS({
        std::string path = kModDir + "swapped.mpm";
        copy_module(PVSEC_TEST_MPM, path);
        write_config("1 m 0x7b " + path + " \n");
        sec_mpm_entry_s *s = slot(0x7b);
        ASSERT_NE(s, nullptr);
        // The file put in its place has no mpm_init: loaded by name, it
        // would fail.
        swap_in = PVSEC_TEST_NOINIT_MPM;
        pv::sec::module_checked_hook = swap_module;
        sec_status_desc st{};
        mpm_token_t tok = nullptr;
        EXPECT_EQ(sec__mpm_start(s, &st, 0, &tok), 0);
        pv::sec::module_checked_hook = nullptr;
        ASSERT_NE(s->object, nullptr);
        EXPECT_NE(dlsym(s->object, "mpm_init"), nullptr);
        EXPECT_EQ(sec__mpm_end(s, &st, 0, tok), 0);
    });
}

// Both files have the same content but are separate files, so the loader must give two handles,
// each with its own statics. If the second load were taken for the first, the handles would be
// equal and the init counts would not be one for each module.
TEST_F(Mpm, EachModuleIsLoadedFromItsOwnFile) {
    IN_FRESH_PROCESS({
        copy_module(PVSEC_TEST_MPM, kModDir + "one.mpm");
        copy_module(PVSEC_TEST_MPM, kModDir + "two.mpm");
        write_config("1 one 0x7c " + kModDir + "one.mpm \n2 two 0x7d " + kModDir + "two.mpm \n");
        sec_mpm_entry_s *one = slot(0x7c);
        sec_mpm_entry_s *two = sec__get_mpm_entry(0x7d);
        ASSERT_NE(one, nullptr);
        ASSERT_NE(two, nullptr);
        // One after the other: the second may get the descriptor number the
        // first was loaded through.
        for (sec_mpm_entry_s *s : {one, two}) {
            sec_status_desc st{};
            mpm_token_t tok = nullptr;
            ASSERT_EQ(sec__mpm_start(s, &st, 0, &tok), 0);
            EXPECT_EQ(sec__mpm_end(s, &st, 0, tok), 0);
        }
        EXPECT_NE(one->object, two->object);
        EXPECT_EQ(Module("one.mpm").init_calls(), 1);
        EXPECT_EQ(Module("two.mpm").init_calls(), 1);
    });
}

// The gap is noticed when the routine is called, not when the module is loaded: start and context
// creation work, the lifetime call fails with message 24, and the two end calls after it still
// succeed.
TEST_F(Mpm, AMissingRoutineFailsOnlyItsOwnCalls) {
    write_config(standard_config() + line(30, "partial", kPartial, "partial.mpm"));
    sec_mpm_entry_s *s = slot(kPartial);
    ASSERT_NE(s, nullptr);
    sec_status_desc st{};
    mpm_token_t svc = nullptr, ctx = nullptr;
    ASSERT_EQ(sec__mpm_start(s, &st, 0, &svc), 0);
    sec_buffer_desc out{};
    EXPECT_EQ(sec__mpm_start_sec_context(s, &st, svc, const_cast<char *>("t"), 0, &ctx, &out), 0);
    pv::sec::release_module_buffer(s, &out);
    pv_int32_t life = 0;
    cu_set_no_error_1();
    EXPECT_EQ(sec__mpm_get_ctx_lifetime(s, &st, ctx, &life), 22);
    EXPECT_EQ(current_error().msg, 24);
    EXPECT_EQ(sec__mpm_end_context(s, &st, ctx), 0);
    EXPECT_EQ(sec__mpm_end(s, &st, 0, svc), 0);
}

TEST_F(Mpm, AnUnreservedSlotIsNotLoaded) {
    // A zeroed slot that did not come from the configuration, so its lock has to be set up and
    // destroyed by hand.
    sec_mpm_entry_s s{};
    sec__lock_init(&s.lock);
    sec_status_desc st{};
    mpm_token_t tok = nullptr;
    EXPECT_EQ(sec__mpm_start(&s, &st, 0, &tok), 22);
    EXPECT_EQ(current_error().msg, 24);
    sec__lock_destroy(&s.lock);
}

TEST_F(Mpm, AModuleFailureFillsTheStatusBlockAndKeepsTheModulesError) {
    sec_mpm_entry_s *s = slot(kAlpha);
    // Taken before the call, so a time stamped during it can be equal but not earlier; both count
    // whole seconds.
    time_t before = time(nullptr);
    // Queues one answer, major 13 and minor 7, for the next mpm_start. The library turns it into
    // return value 3 and keeps the module's own numbers in the status block.
    alpha().push("mpm_start", 13, 7);
    sec_status_desc st{};
    mpm_token_t tok = nullptr;
    EXPECT_EQ(sec__mpm_start(s, &st, 0x5, &tok), 3);
    EXPECT_EQ(st.maj_stat, 13u);
    EXPECT_EQ(st.min_stat, 7u);
    EXPECT_EQ(st.mech_code, kAlpha);
    EXPECT_STREQ(st.desc, "mpm_start");
    Err e = current_error();
    // The thread's error is the module's own, from its catalogue, and has not been replaced by one
    // of the library's.
    EXPECT_EQ(e.id, 13);
    EXPECT_EQ(e.cat, "tmpm.cat");
    EXPECT_GE(s->ltime, before);
    // A failing routine does not unload the module, unlike a failed load, which leaves the slot
    // without an object.
    EXPECT_TRUE(s->state & kSlotLoaded);
    EXPECT_EQ(alpha().calls("mpm_start"), (std::vector<std::string>{"mpm_start flags=0x5"}));
}

TEST_F(Mpm, ContinueIsASuccessOfTheContextStepsOnly) {
    sec_mpm_entry_s *s = slot(kAlpha);
    sec_status_desc st{};
    mpm_token_t svc = nullptr, ctx = nullptr;
    // Major 1 means continue. Here it comes from mpm_start, which has no next step, so it counts
    // as a failure and returns 3; the same value from mpm_start_sec_context below returns 0.
    alpha().push("mpm_start", 1);
    EXPECT_EQ(sec__mpm_start(s, &st, 0, &svc), 3);
    EXPECT_EQ(st.maj_stat, 1u);
    st = {};
    // The queued answer is used up, so this start succeeds and yields the service token that the
    // context needs.
    ASSERT_EQ(sec__mpm_start(s, &st, 0, &svc), 0);
    alpha().push_out("mpm_start_sec_context", 1, "x");
    sec_buffer_desc out{};
    EXPECT_EQ(sec__mpm_start_sec_context(s, &st, svc, const_cast<char *>("t"), 0, &ctx, &out), 0);
    EXPECT_EQ(st.maj_stat, 1u);
    // The major status is passed on for the caller to act on, but the mechanism code stays 0, as
    // it is filled in for failures.
    EXPECT_EQ(st.mech_code, 0u);
    pv::sec::release_module_buffer(s, &out);
    EXPECT_EQ(sec__mpm_end_context(s, &st, ctx), 0);
    EXPECT_EQ(sec__mpm_end(s, &st, 0, svc), 0);
}

// Runs in a child so that the slot's first load happens here. Opening gamma for its controls does
// not call mpm_init, so a count of exactly one comes from the library, however the eight threads
// interleave.
TEST_F(Mpm, InitRunsOnceWhenThreadsMakeTheFirstCallsTogether) {
    IN_CHILD({
        std::string path = kModDir + "gamma.mpm";
        copy_module(PVSEC_TEST_MPM, path);
        write_config("1 gamma 0x79 " + path + " \n");
        Module gamma("gamma.mpm");
        pv::sec::init();
        {
            pv::sec::MutexGuard g(&SEC_STATE.lock);
            ASSERT_EQ(sec__read_reserve_select(nullptr), 0);
        }
        sec_mpm_entry_s *s = sec__get_mpm_entry(0x79);
        constexpr int kThreads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> ok{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                // Holds each thread until all eight have arrived, so that their first calls fall
                // as close together as possible.
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                sec_status_desc st{};
                mpm_token_t tok = nullptr;
                // A thread counts only if both its start and its end succeed. Eight successes with
                // nothing live afterwards mean that no thread got a half-loaded module.
                if (sec__mpm_start(s, &st, 0, &tok) == 0 && sec__mpm_end(s, &st, 0, tok) == 0) ++ok;
            });
        for (auto &t : threads) t.join();
        EXPECT_EQ(ok, kThreads);
        EXPECT_EQ(gamma.init_calls(), 1);
        EXPECT_EQ(gamma.live(), 0);
    });
}

}  // namespace
}  // namespace sectest
