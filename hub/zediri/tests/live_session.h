// Sessions with the scripted fake daemon: the node's security files, a fake
// that plays the handshake and then the test's steps, and helpers on the
// calling thread's error record.
#ifndef PV_MC_LIVE_SESSION_H
#define PV_MC_LIVE_SESSION_H

#include <gtest/gtest.h>
#include <pv/mc.h>
#include <pv/testing/fakehub_client.h>

#include <memory>
#include <string>
#include <vector>

namespace mctest {

constexpr uint32_t kCode = 0x00010001;  // the test mechanism
constexpr uint16_t kHubPort = 12347;    // the sandbox's "hub" service

struct Err {
    int id = 0;
    std::string text;
};
// The calling thread's error: number and rendered text.
Err thread_error();
// A 20-byte resource handle whose first and last bytes name n.
fakehub::Bytes handle_bytes(uint8_t n);
pv_resource_handle_t handle_of(uint8_t n);

// Waits (bounded, 10 s) until the session's receive queue holds n entries.
bool wait_queued(mc_sess_hndl_t session, uint32_t n);

class LiveSession : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // A fake daemon whose script is the handshake, then steps.
    std::unique_ptr<fakehub::FakeHub> hub(std::vector<fakehub::Step> steps, bool tcp = false);
    mc_sess_hndl_t start_local();
    void finish(fakehub::FakeHub &h);
};

}  // namespace mctest

#endif
