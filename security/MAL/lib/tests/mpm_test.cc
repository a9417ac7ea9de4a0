// Mechanism modules: loading, the one call of mpm_init, looking routines up
// on every call, and what a module's statuses become.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "sec_test.h"

namespace sectest {
namespace {

class Mpm : public SecTest {
  protected:
    // The slot of code after a reading of the current file.
    sec_mpm_entry_s *slot(std::uint32_t code) {
        pv::sec::init();
        {
            pv::sec::MutexGuard g(&SEC_STATE.lock);
            EXPECT_EQ(sec__read_reserve_select(nullptr), 0);
        }
        return sec__get_mpm_entry(code);
    }
};

struct LoadCase {
    const char *name;
    std::string path;  // as the configuration names it
    std::function<void()> prepare;
    int msg;
    std::string errno_arg;  // empty: not checked
};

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
                sec_status_desc st{};
                mpm_token_t tok = nullptr;
                cu_set_no_error_1();
                EXPECT_EQ(sec__mpm_start(s, &st, 0, &tok), 22);
                Err e = current_error();
                EXPECT_EQ(e.id, 22);
                EXPECT_EQ(e.msg, c.msg);
                ASSERT_GE(e.args.size(), 2u);
                EXPECT_EQ(e.args[0], c.path);
                if (!c.errno_arg.empty()) {
                    EXPECT_EQ(e.args[1], c.errno_arg);
                }
                if (c.msg != 48) {
                    ASSERT_EQ(e.args.size(), 3u);
                    EXPECT_FALSE(e.args[2].empty());
                }
                EXPECT_EQ(st.maj_stat, 0u);  // no module status
                EXPECT_FALSE(s->state & kSlotLoaded);
                EXPECT_EQ(s->object, nullptr);
            }
        });
    }
}

TEST_F(Mpm, RootLoadsOnlyModulesOfRootsThatNobodyElseCanWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "the rule applies to root";
    struct Case {
        const char *name;
        mode_t mode;
        uid_t uid;
    } cases[] = {
        {"group writable", 0775, 0}, {"world writable", 0757, 0}, {"another owner", 0755, 1}};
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
    time_t before = time(nullptr);
    alpha().push("mpm_start", 13, 7);
    sec_status_desc st{};
    mpm_token_t tok = nullptr;
    EXPECT_EQ(sec__mpm_start(s, &st, 0x5, &tok), 3);
    EXPECT_EQ(st.maj_stat, 13u);
    EXPECT_EQ(st.min_stat, 7u);
    EXPECT_EQ(st.mech_code, kAlpha);
    EXPECT_STREQ(st.desc, "mpm_start");
    Err e = current_error();
    EXPECT_EQ(e.id, 13);
    EXPECT_EQ(e.cat, "tmpm.cat");
    EXPECT_GE(s->ltime, before);
    EXPECT_TRUE(s->state & kSlotLoaded);
    EXPECT_EQ(alpha().calls("mpm_start"), (std::vector<std::string>{"mpm_start flags=0x5"}));
}

TEST_F(Mpm, ContinueIsASuccessOfTheContextStepsOnly) {
    sec_mpm_entry_s *s = slot(kAlpha);
    sec_status_desc st{};
    mpm_token_t svc = nullptr, ctx = nullptr;
    alpha().push("mpm_start", 1);
    EXPECT_EQ(sec__mpm_start(s, &st, 0, &svc), 3);
    EXPECT_EQ(st.maj_stat, 1u);
    st = {};
    ASSERT_EQ(sec__mpm_start(s, &st, 0, &svc), 0);
    alpha().push_out("mpm_start_sec_context", 1, "x");
    sec_buffer_desc out{};
    EXPECT_EQ(sec__mpm_start_sec_context(s, &st, svc, const_cast<char *>("t"), 0, &ctx, &out), 0);
    EXPECT_EQ(st.maj_stat, 1u);
    EXPECT_EQ(st.mech_code, 0u);
    pv::sec::release_module_buffer(s, &out);
    EXPECT_EQ(sec__mpm_end_context(s, &st, ctx), 0);
    EXPECT_EQ(sec__mpm_end(s, &st, 0, svc), 0);
}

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
                ++ready;
                while (ready < kThreads) std::this_thread::yield();
                sec_status_desc st{};
                mpm_token_t tok = nullptr;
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
