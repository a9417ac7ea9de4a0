// The shared fixture of the live-session tests.
#include "live_session.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commpath.h"
#include "handles.h"

namespace mctest {

using fakehub::Bytes;
using fakehub::FakeHub;
using fakehub::Step;

// Prepares the files and settings the client library needs, runs the scripted daemon, and gives
// tests small helpers for handles and errors. SetUp() writes the configuration, then a test calls
// hub() to start the daemon, start_local() to connect, and finish() to collect the daemon's
// complaints. The configured code and the handshake script both use kCode, so they agree.
// thread_error() copies the calling thread's error into a plain value and releases the record and
// text, or returns a default value when there is none.
Err thread_error() {
    cu_error_t *e = nullptr;
    cu_get_error_1(&e);
    Err r;
    if (e) {
        r.id = e->cu_error_id;
        pv_char_t *t = nullptr;
        cu_get_errmsg_1(e, &t);
        if (t) r.text = t;
        free(t);
        cu_rel_error_1(e);
    }
    return r;
}

Bytes handle_bytes(uint8_t n) {
    // The number marks both ends, so a shifted or shortened copy is noticed: for 5 the first byte
    // is 05 and the last A5.
    Bytes h(20, 0);
    h[0] = n;
    h[19] = 0xA0 | n;
    return h;
}

pv_resource_handle_t handle_of(uint8_t n) {
    pv_resource_handle_t h;
    Bytes b = handle_bytes(n);
    memcpy(&h, b.data(), sizeof h);
    return h;
}

bool wait_queued(mc_sess_hndl_t sh, uint32_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        imc_session *s = nullptr;
        // The session is looked up again on each pass and comes back locked. It is unlocked before
        // the sleep so that other threads can add to the queue. A failed lookup ends the wait with
        // false.
        if (imc_access_sess_by_hndl(sh, &s) != 0) return false;
        uint32_t have = s->ses_recv_queue_cnt;
        pthread_mutex_unlock(&s->ses_mutex);
        if (have >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void LiveSession::SetUp() {
    fakehub::write_cluster_files("cid1");
    std::filesystem::create_directories("/var/pv/mods");
    // Once: the library keeps the module mapped.
    if (!std::filesystem::exists("/var/pv/mods/alpha.mpm")) {
        // Copied under another name and then renamed, so the final name never shows a half-written
        // module.
        std::filesystem::copy_file(PVSEC_TEST_MPM, "/var/pv/mods/alpha.mpm.new");
        std::filesystem::rename("/var/pv/mods/alpha.mpm.new", "/var/pv/mods/alpha.mpm");
    }
    // The security library picks its file once per process: the node's
    // copy when it exists then, else the installed one. Both get it.
    std::filesystem::create_directories("/usr/sbin/pavo/cfg");
    for (const char *f : {"/var/pv/cfg/pvsec.cfg", "/usr/sbin/pavo/cfg/pvsec.cfg"}) {
        std::ofstream(f) << "10 alpha 0x" << std::hex << kCode << " /var/pv/mods/alpha.mpm \n";
        // Set explicitly, because the mode of a new file depends on the umask.
        chmod(f, 0644);
    }
    // It loads code only from what nobody but root can change.
    for (const char *p :
         {"/var/pv", "/var/pv/cfg", "/var/pv/mods", "/usr/sbin/pavo", "/usr/sbin/pavo/cfg"})
        chmod(p, 0755);
    chmod("/var/pv/mods/alpha.mpm", 0755);
    unsetenv("PV_CONTACT");
    // Puts the real connect back in the hook, so a replacement cannot carry over into the next
    // test.
    imc_sys_connect = ::connect;
}
void LiveSession::TearDown() {
    imc_sys_connect = ::connect;
    cu_set_no_error_1();  // the main thread's record is not freed at exit
}

std::unique_ptr<FakeHub> LiveSession::hub(std::vector<Step> steps, bool tcp) {
    // The handshake steps must come first, because opening the session uses them up before a
    // test's own commands arrive.
    std::vector<Step> script = fakehub::handshake(kCode);
    script.insert(script.end(), steps.begin(), steps.end());
    auto h = std::make_unique<FakeHub>(script);
    if (tcp)
        h->listen_tcp(kHubPort);
    else
        h->listen_local();
    // Listening is set up before the daemon starts and before this returns, so a test can connect
    // at once.
    h->start();
    return h;
}

mc_sess_hndl_t LiveSession::start_local() {
    mc_sess_hndl_t s = MC_NO_HANDLE;
    // EXPECT is used because ASSERT cannot return from a function that has a result.
    EXPECT_EQ(mc_start_session_1(nullptr, 0, 0, &s), 0) << thread_error().text;
    return s;
}

void LiveSession::finish(FakeHub &h) {
    EXPECT_TRUE(h.finish()) << "the fake daemon did not end";
    // The message is built only when the check fails, so front() is not called on an empty list.
    EXPECT_TRUE(h.problems().empty()) << h.problems().front();
}

}  // namespace mctest
