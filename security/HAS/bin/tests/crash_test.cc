// SIGKILL at random points of pvskeygen -n -f: every pair of key files left
// behind is one the daemon's start-up accepts or repairs.
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <thread>

#include <pv/testing/crash.h>

#include "has_fixture.h"

namespace {

using KeygenCrash = HostFiles;

// Runs key generation over and over in a process that is killed at varying moments, and inspects
// the files left after each kill. The worker publishes the pid of its current command through
// progress, so the check can wait for that command to end before it looks. The files carry over
// from round to round, so a kill may hit a first creation or a replacement.
bool exists(const std::string &p) { return access(p.c_str(), F_OK) == 0; }

// Waits (bounded) until the killed command is gone or a zombie.
void await_gone(pid_t pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // A stat file that cannot be read means the process is gone. A zombie has stopped running
        // and can change no more files, so it counts as gone too.
        std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
        std::string pidf, comm, state;
        if (!(st >> pidf >> comm >> state) || state == "Z") return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "pvskeygen " << pid << " still runs 10 s after its parent was killed";
}

TEST_F(KeygenCrash, EveryStateIsRepairable) {
    const std::vector<std::string> args = {PVSKEYGEN, "-n", "-f", "-m", "rsa512",
                                           "-p",      pub,  "-q", priv};
    pv::testing::KillLoopOptions opts;
    opts.kills = 25;
    opts.maxDelayUs = 60000;
    int kills = pv::testing::RunKillLoop(
        opts,
        [&](volatile uint64_t *progress) {
            for (uint64_t i = 1;; i++) {
                pid_t p = fork();
                if (p == 0) {
                    prctl(PR_SET_PDEATHSIG, SIGKILL);  // dies with its parent, mid-way
                    std::vector<char *> argv;
                    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
                    argv.push_back(nullptr);
                    execv(argv[0], argv.data());
                    _exit(127);
                }
                *progress = (i << 32) | uint32_t(p);
                int st = 0;
                waitpid(p, &st, 0);
                // A failed exec arrives here as 127 and ends the worker like any other failed run.
                if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) _exit(1);
            }
        },
        [&](int, uint64_t progress) {
            // Zero means the kill came before any pid was stored.
            if (uint32_t(progress) != 0) await_gone(pid_t(uint32_t(progress)));
            bool q = exists(priv), p = exists(pub), ptmp = exists(pub + ".tmp");
            if (!q && !p) return;  // new keys
            ASSERT_TRUE(q) << "a public key file without its private one";
            // A private key alone is accepted only while the public key's temporary file is still
            // there. Removing both lets the next round start without keys.
            if (!p) {
                EXPECT_TRUE(ptmp) << "cut off without the trace the daemon repairs";
                unlink(priv.c_str());  // what the daemon's start-up does
                unlink((pub + ".tmp").c_str());
                return;
            }
            EXPECT_EQ(mode(priv), 0400u);
            EXPECT_EQ(mode(pub), 0444u);
            sec_buffer_t qt = nullptr, pt = nullptr;
            ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PRIVATE_KEY, &qt), 0);
            ASSERT_EQ(sec_get_localhost_token(SEC_HAS_PUBLIC_KEY, &pt), 0);
            ASSERT_EQ(pt->length, 8 + 69);
            ASSERT_EQ(qt->length, 8 + 131);
            // Both files belong to one pair.
            unsigned char msg[64] = {0, 9, 8, 7}, orig[64];
            memcpy(orig, msg, 64);
            Quib_rsa(static_cast<unsigned char *>(pt->value) + 8, msg);
            Quib_rsa(static_cast<unsigned char *>(qt->value) + 8, msg);
            EXPECT_EQ(memcmp(msg, orig, 64), 0);
            sec_release_host_token(&qt);
            sec_release_host_token(&pt);
        });
    EXPECT_EQ(kills, opts.kills);
}

}  // namespace
