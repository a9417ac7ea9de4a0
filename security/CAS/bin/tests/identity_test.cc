// Host identity start-up: key files and trusted host list on the node's
// paths, the classification of what a start finds, and starts killed at
// random points.
#include <gtest/gtest.h>
#include <pv/has.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cas_int.h"
#include "identity.h"
#include "pv/testing/crash.h"
#include "pv/testing/cu_error.h"
#include "pvcasd_unit.h"

namespace fs = std::filesystem;

namespace {

// Ids of the log entries written since the last clear, in order. The tests compare the whole
// vector, so a missing, extra or reordered entry fails them.
std::vector<pv_uint32_t> entries;

// Stands in for the logger behind feb_log and keeps nothing but the id. The parameter list,
// variadic tail included, has to match the type of that pointer.
int recorder(fc_eid_t *, const char *, const char *, const char *, const char *, const char *, int,
             void *, int, pv_uint32_t id, const void *, size_t, const char *, const char *, ...) {
    entries.push_back(id);
    return 0;
}

// Ids expected in entries: the first when the key files found do not fit together, the second for
// a refused key generation method, the third when the directory of the private key file does not
// exist.
constexpr pv_uint32_t kKeyfCfg = 0x579093ba, kArgInt = 0x9989b3c6, kQdir = 0x90c248ec;

// A file that cannot be opened reads as an empty string, just like an empty file, so tests that
// care about the difference also ask fs::exists.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// lstat does not follow a symbolic link, so a link in place of the file would show its own mode.
// The mask drops the file type: a regular file with st_mode 0100400 gives 0400. If lstat fails, st
// stays zeroed and 0 is returned.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Gives each test an empty /var/pv/cfg, where the default paths of cas_config point. The paths are
// fixed, so two of these tests must not run at once on the same file system.
class Identity : public ::testing::Test {
  protected:
    void SetUp() override {
        feb_log = recorder;
        entries.clear();
        // The whole directory goes, not just the three final files, because a leftover temporary
        // file also decides what a start does.
        fs::remove_all("/var/pv/cfg");
        fs::create_directories("/var/pv/cfg");
        cfg_.keygen_method = 0x2001;  // short keys: the tests make many
    }
    void TearDown() override {
        feb_log = fc_log_error_1;
        // The token and list calls in these tests take no path, so the file names they use live
        // outside the fixture and have to be dealt with before the next test.
        sec_set_host_file_names(nullptr, nullptr, nullptr);
    }
    // The names are copied into the set before the list is released. A list that cannot be read
    // gives an empty set, so the caller's expectation fails instead of following a null pointer.
    static std::set<std::string> trusted() {
        std::set<std::string> names;
        sec_thlist_t list = nullptr;
        if (sec_get_thl_list(&list) != 0) return names;
        for (sec_thlist_t e = list; e; e = e->stl_next) names.insert(e->stl_hostname);
        sec_release_thl_list(list);
        return names;
    }
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next call looks at it. The fixed text makes any later rewrite visible.
    static void plant(const std::string &path) { std::ofstream(path) << "planted"; }
    cas_config cfg_;
};

TEST_F(Identity, AFreshNodeGetsKeysAndAListTrustingItself) {
    ASSERT_EQ(cas__setup_has(cfg_), 0);
    EXPECT_EQ(mode_of(cfg_.private_key_file), 0400u);
    EXPECT_EQ(mode_of(cfg_.public_key_file), 0444u);
    EXPECT_EQ(mode_of(cfg_.thl_file), 0444u);
    for (const char *tmp :
         {"/var/pv/cfg/pv_has.qkf.tmp", "/var/pv/cfg/pv_has.pkf.tmp", "/var/pv/cfg/pv_has.thl.tmp"})
        EXPECT_FALSE(fs::exists(tmp)) << tmp;
    EXPECT_TRUE(trusted().count("localhost")) << "the loopback address resolves to localhost";
    // The listed key is the host's public key.
    sec_buffer_t pub = nullptr, listed = nullptr;
    // These are ASSERTs because the comparison below dereferences both buffers.
    ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pub), 0);
    ASSERT_EQ(sec_get_host_token("localhost", &listed), 0);
    // Compared by length, since key bytes may include zeros.
    EXPECT_EQ(std::string(static_cast<char *>(pub->value), pub->length),
              std::string(static_cast<char *>(listed->value), listed->length));
    sec_release_host_token(&pub);
    sec_release_host_token(&listed);
    // A second start changes nothing.
    std::string q = slurp(cfg_.private_key_file), t = slurp(cfg_.thl_file);
    // Newly made keys would differ from the saved bytes, so equality shows that the existing pair
    // was kept, not made again.
    ASSERT_EQ(cas__setup_has(cfg_), 0);
    EXPECT_EQ(slurp(cfg_.private_key_file), q);
    EXPECT_EQ(slurp(cfg_.thl_file), t);
}

TEST_F(Identity, WhatAStartFindsDecidesIt) {
    // The closest pair of cases is q alone and q with p.tmp. The first is refused, as the private
    // key may be someone's only copy; the second is recognised as a start that stopped after
    // renaming the first file, and new keys are made.
    struct Case {
        const char *name;
        std::vector<const char *> present;  // of q, p, q.tmp, p.tmp, thl
        int rc;
        // Counted on from message 2651-101: CAS_M_2651_101 + 21 is 2651-122 and + 20 is 2651-121.
        int msg;        // 0: no error expected
        bool new_keys;  // the private key file was made anew
    } cases[] = {
        {"nothing", {}, 0, 0, true},
        {"only the temporary files", {"q.tmp", "p.tmp"}, 0, 0, true},
        {"a public key without a private one", {"p"}, CAS_E_CONFIG, CAS_M_2651_101 + 21, false},
        {"a private key without a public one", {"q"}, CAS_E_CONFIG, CAS_M_2651_101 + 20, false},
        {"cut off between the renames", {"q", "p.tmp"}, 0, 0, true},
        {"both keys and an empty list", {"q", "p", "thl"}, 0, 0, false},
    };
    // Must agree with the default paths in cas_config, because cas__setup_has gets cfg_ unchanged.
    // A misspelt short name in the table makes at() throw.
    const std::map<std::string, std::string> file = {{"q", "/var/pv/cfg/pv_has.qkf"},
                                                     {"p", "/var/pv/cfg/pv_has.pkf"},
                                                     {"q.tmp", "/var/pv/cfg/pv_has.qkf.tmp"},
                                                     {"p.tmp", "/var/pv/cfg/pv_has.pkf.tmp"},
                                                     {"thl", "/var/pv/cfg/pv_has.thl"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp runs once for the whole test, so each case has to clear the directory and the
        // entries itself.
        fs::remove_all("/var/pv/cfg");
        fs::create_directories("/var/pv/cfg");
        entries.clear();
        for (const char *f : c.present) plant(file.at(f));
        int rc = cas__setup_has(cfg_);
        EXPECT_EQ(rc, c.rc);
        if (c.msg) {
            auto e = pv::testing::current_error();
            EXPECT_EQ(e.msg, c.msg);
            EXPECT_EQ(e.args, std::vector<std::string>{"/var/pv/cfg"});
            EXPECT_EQ(entries, std::vector<pv_uint32_t>{kKeyfCfg});
            // What was there stays.
            for (const char *f : c.present) EXPECT_EQ(slurp(file.at(f)), "planted") << f;
            continue;
        }
        // Both sides are bools: with both keys planted the file still reads "planted", so false
        // meets false; with nothing planted a generated key gives true on both sides.
        EXPECT_EQ(slurp(file.at("q")) != "planted", c.new_keys);
        EXPECT_FALSE(fs::exists(file.at("q.tmp")));
        EXPECT_FALSE(fs::exists(file.at("p.tmp")));
        EXPECT_TRUE(fs::exists(file.at("thl")));
    }
    // An empty list found at start is kept as it is.
    EXPECT_EQ(slurp("/var/pv/cfg/pv_has.thl"), "planted");
}

// With using_ssh_keys set, presence is enough: the planted text is no key, yet the start succeeds
// once both files exist. The private file from the first half is still there for the second.
TEST_F(Identity, ProvidedKeysAreOnlyChecked) {
    cfg_.using_ssh_keys = true;
    plant(cfg_.private_key_file);
    EXPECT_EQ(cas__setup_has(cfg_), CAS_E_CONFIG);
    auto e = pv::testing::current_error();
    EXPECT_EQ(e.msg, CAS_M_2651_101 + 9);  // 2651-110
    EXPECT_EQ(e.args, std::vector<std::string>{"/var/pv/cfg"});
    EXPECT_FALSE(fs::exists(cfg_.thl_file)) << "the list is not looked at";
    plant(cfg_.public_key_file);
    EXPECT_EQ(cas__setup_has(cfg_), 0);
    EXPECT_FALSE(fs::exists(cfg_.thl_file));
}

TEST_F(Identity, FailuresOfMakingTheKeys) {
    cfg_.keygen_method = 0x1234;
    EXPECT_EQ(cas__setup_has(cfg_), CAS_E_INTERNAL);
    auto e = pv::testing::current_error();
    EXPECT_EQ(e.msg, CAS_M_2651_101 + 19);  // 2651-120
    // The argument is the method in decimal, here "4660".
    EXPECT_EQ(e.args, std::vector<std::string>{std::to_string(0x1234)});
    EXPECT_EQ(entries, std::vector<pv_uint32_t>{kArgInt});
    EXPECT_FALSE(fs::exists(cfg_.private_key_file));

    cfg_.keygen_method = 0x2001;
    // Only the private key path moves; the public one stays in a directory that exists. A public
    // file could therefore be written, which is what the last two checks rule out.
    cfg_.private_key_file = "/var/pv/nodir/pv_has.qkf";
    entries.clear();
    EXPECT_EQ(cas__setup_has(cfg_), CAS_E_CONFIG);
    e = pv::testing::current_error();
    EXPECT_EQ(e.msg, CAS_M_2651_101 + 15);  // 2651-116
    EXPECT_EQ(e.args, std::vector<std::string>{"/var/pv/nodir"});
    EXPECT_EQ(entries, std::vector<pv_uint32_t>{kQdir});
    EXPECT_FALSE(fs::exists(cfg_.public_key_file)) << "no half pair under the final names";
    EXPECT_FALSE(fs::exists(cfg_.public_key_file + ".tmp"));
}

// What every later start must find: both keys readable and a list that
// trusts the local host with the public key.
void expect_consistent() {
    // Null at first, so that a failed fetch can be told from a good one below. The checks are
    // EXPECTs so that the function always reaches the release loop.
    sec_buffer_t q = nullptr, p = nullptr, listed = nullptr;
    EXPECT_EQ(sec_get_localhost_token(SEC_HAS_PRIVATE_KEY, &q), 0);
    EXPECT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &p), 0);
    EXPECT_EQ(sec_get_host_token("localhost", &listed), 0) << "the list trusts the local host";
    if (p && listed) {
        EXPECT_EQ(std::string(static_cast<char *>(p->value), p->length),
                  std::string(static_cast<char *>(listed->value), listed->length));
    }
    for (sec_buffer_t *t : {&q, &p, &listed})
        if (*t) sec_release_host_token(t);
}

// Kills its own process at step number at, counted from 0. With at = 2 the first two calls return
// 0 and the third raises SIGKILL, before that step is carried out. The default of -1 never
// matches.
struct StepKiller {
    long at = -1, seen = 0;
    static int Hook(void *arg, int, const char *) {
        auto *k = static_cast<StepKiller *>(arg);
        if (k->seen++ == k->at) raise(SIGKILL);
        return 0;
    }
};

// A start that dies before any one of its steps, or has that step fail,
// leaves what the next start completes.
TEST_F(Identity, EveryStepKilledOrFailedIsCompletedByTheNextStart) {
    // A first run without faults, to learn how many steps a start on an empty directory has and
    // what each is called.
    pv::testing::FaultPlan count(~0u);
    cas__set_identity_io_hook(pv::testing::FaultPlan::Hook, &count);
    ASSERT_EQ(cas__setup_has(cfg_), 0);
    // Taken off at once, or later starts would add their own steps to count.
    cas__set_identity_io_hook(nullptr, nullptr);
    long steps = count.count();
    ASSERT_GE(steps, 10) << "open, write, sync and rename of three files and the syncs of a dir";
    // Each step is tried twice, first killed and then failed, each time from an emptied directory
    // so that step n is the same one as in the counting run.
    for (long n = 0; n < steps; ++n) {
        SCOPED_TRACE(count.steps()[static_cast<std::size_t>(n)]);
        fs::remove_all("/var/pv/cfg");
        fs::create_directories("/var/pv/cfg");
        // The kill has to hit a process of its own. The hook set in the child does not reach the
        // parent, whose next start runs without one.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            StepKiller k;
            k.at = n;
            cas__set_identity_io_hook(StepKiller::Hook, &k);
            // _exit keeps the child out of the test framework's own ending. Both codes are normal
            // exits, so WIFSIGNALED is false if the kill never came.
            _exit(cas__setup_has(cfg_) == 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status)) << "killed at its step";
        ASSERT_EQ(cas__setup_has(cfg_), 0) << pv::testing::current_error().text;
        expect_consistent();

        fs::remove_all("/var/pv/cfg");
        fs::create_directories("/var/pv/cfg");
        pv::testing::FaultPlan fail(~0u);
        fail.failAt(n, EIO);
        cas__set_identity_io_hook(pv::testing::FaultPlan::Hook, &fail);
        int rc = cas__setup_has(cfg_);
        // Removed before the recovery start, and before fail goes out of scope with its address
        // still in the hook.
        cas__set_identity_io_hook(nullptr, nullptr);
        // A failed step of the files' own data ends the start; the syncs of
        // a directory are not checked.
        if (rc == 0) {
            EXPECT_NE(count.steps()[static_cast<std::size_t>(n)].find("sync"), std::string::npos);
        }
        ASSERT_EQ(cas__setup_has(cfg_), 0) << pv::testing::current_error().text;
        expect_consistent();
    }
}

// A start killed anywhere in making the keys and the list leaves what the
// next start completes into a consistent identity.
TEST_F(Identity, AStartKilledAtAnyPointIsCompletedByTheNext) {
    // One directory per number, so each start in the loop begins with nothing.
    auto config_for = [](std::uint64_t n) {
        cas_config c;
        c.keygen_method = 0x2001;
        std::string dir = "/var/pv/crash/" + std::to_string(n);
        c.private_key_file = dir + "/q";
        c.public_key_file = dir + "/p";
        c.thl_file = dir + "/t";
        return c;
    };
    pv::testing::KillLoopOptions options;
    options.kills = 20;
    options.maxDelayUs = 30000;
    int done = pv::testing::RunKillLoop(
        options,
        [&](volatile std::uint64_t *progress) {
            *progress = *progress + 1;
            // The step forward just above leaves the directory that the check completed after the
            // last kill. After that, progress moves on only when a start has succeeded, so at a
            // kill it names the directory being worked on.
            for (;;) {
                std::uint64_t n = *progress;
                cas_config c = config_for(n);
                fs::create_directories("/var/pv/crash/" + std::to_string(n));
                if (cas__setup_has(c) != 0) _exit(3);
                *progress = n + 1;
            }
        },
        [&](int, std::uint64_t progress) {
            cas_config c = config_for(progress);
            // The kill may land after progress moved on but before the child made the directory.
            fs::create_directories("/var/pv/crash/" + std::to_string(progress));
            ASSERT_EQ(cas__setup_has(c), 0) << pv::testing::current_error().text;
            expect_consistent();
        });
    EXPECT_EQ(done, options.kills);
}

}  // namespace
