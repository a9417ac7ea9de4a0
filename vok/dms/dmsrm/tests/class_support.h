// The management-server manager in this process over the real resource
// manager library, served by the scripted fake hub, with the outside
// commands' stand-ins and a scheduler clock that the test moves.
#ifndef DMSRM_TESTS_CLASS_SUPPORT_H
#define DMSRM_TESTS_CLASS_SUPPORT_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <pv/testing/fakehub_rm.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dmsrm.h"
#include "managed_node.h"
#include "node_authenticate.h"
#include "poller_support.h"
#include "recording.h"
#include "rm_fixture.h"
#include "standin.h"

namespace dmstest {

constexpr uint16_t kManagedNode = 14;
constexpr uint16_t kNodeGroup = 15;
constexpr uint16_t kPreManagedNode = 17;
constexpr uint16_t kNodeAuthenticate = 18;

// Monotonic and wall time move only when the test says; a waiting
// scheduler looks again every few real milliseconds, so one clock serves
// any number of schedulers.
class StepClock : public RMScheduleClockV1 {
  public:
    timespec monotonicNow() override { return at(0); }
    timespec wallNow() override { return at(1000000000LL * 1700000000LL); }
    int waitUntil(pthread_cond_t *cond, pthread_mutex_t *mutex, const timespec &) override {
        timespec real;
        clock_gettime(CLOCK_MONOTONIC, &real);  // the schedulers' conditions use it
        real.tv_nsec += 5000000;
        if (real.tv_nsec >= 1000000000) {
            real.tv_nsec -= 1000000000;
            ++real.tv_sec;
        }
        return pthread_cond_timedwait(cond, mutex, &real);
    }
    void advanceMs(long long ms) { itsNs += ms * 1000000LL; }

  private:
    timespec at(long long base) {
        long long ns = base + itsNs.load() + 1000000000LL;
        return {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    }
    std::atomic<long long> itsNs{0};
};

inline rm_attribute_value str(pv_uint32_t id, const char *s) {
    rm_attribute_value v{id, PV_CHAR_PTR, {}};
    v.rm_value.ptr_char = const_cast<char *>(s);
    return v;
}
inline rm_attribute_value u32(pv_uint32_t id, pv_uint32_t x) {
    rm_attribute_value v{id, PV_UINT32, {}};
    v.rm_value.val_uint32 = x;
    return v;
}
inline rm_attribute_value u64(pv_uint32_t id, pv_uint64_t x) {
    rm_attribute_value v{id, PV_UINT64, {}};
    v.rm_value.val_uint64 = x;
    return v;
}

// One line of an access control stanza as the editor writes it.
inline std::string aclLine(const std::string &identity, const std::string &level) {
    std::string pad(identity.size() < 30 ? 30 - identity.size() : 0, ' ');
    return "\t" + pad + identity + "\t* " + level + "\n";
}

inline const char *const kStanzas[] = {"ZEL.PreManagedNode", "ZEL.ManagedNode", "ZEL.NodeGroup"};
inline const std::string kRootDefault =
    "\t                root@LOCALHOST\t* rw # root on this node always has access\n";
inline const std::string kLocalDefault =
    "\t                     LOCALHOST\t* r  # every one else on this node can read only\n";

// The access control file after the nodes were granted on the file
// "# hub access\n", in that order.
inline std::string aclWith(const std::vector<std::string> &hosts) {
    std::string s = "# hub access\n";
    for (const char *stanza : kStanzas) {
        if (hosts.empty()) break;
        s += std::string(stanza) + "\n";
        // The editor puts a new identity at the head of its stanza.
        for (auto h = hosts.rbegin(); h != hosts.rend(); ++h)
            s += aclLine("root@" + *h, "rw") + aclLine(*h, "r ");
        s += kRootDefault + kLocalDefault;
    }
    return s;
}

inline std::string cfdWith(const std::vector<std::string> &hosts) {
    std::string s = "# cfd\n";
    for (const std::string &h : hosts) s += "\t* root=" + h + "\n";
    return s;
}

// Waits (at most 10 s) until what holds.
template <class F>
bool eventually(F what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!what()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class ClassFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // The node's class database assembled by classdefasm from the class's
    // own fragment, as hubd and the library see it on a real node.
    void useClassDefinitions();
    // The manager and its session with the fake hub; then the class.
    void start();
    void makeClass();
    // Defines a node; its handle, or none with the answer in *log.
    bool define(std::vector<rm_attribute_value> values, pv_resource_handle_t *handle = nullptr,
                rec::Lines *log = nullptr, std::string *text = nullptr);
    ManagedNodeRcp *node(const pv_resource_handle_t &h) {
        return static_cast<ManagedNodeRcp *>(rccp->findRcpByHandle(&h));
    }
    int rows();
    // Binds the class, then the resource; the resource's token.
    void bindClass();
    uint32_t bindResource(const pv_resource_handle_t &h);
    // Starts or stops hubd's monitoring of one dynamic attribute of the
    // resource (token) or the class (kClassTarget) through the session, as
    // hubd does; the response packet.
    hubwire::Buffer monitor(uint32_t token, bool start, pv_uint32_t id);
    // The next 0x2005 value of the attribute for the resource's token (the
    // class's with kClassTarget); other packets on the way are dropped.
    static constexpr uint32_t kClassTarget = ~0u;
    bool nextDynValue(uint32_t token, pv_uint32_t id, pv_uint32_t *value, int ms = 5000);

    fakehub::FakeHubRM hub;
    DMSRMRmcp *rmcp = nullptr;
    ManagedNodeRccp *rccp = nullptr;
    StepClock clock;
    RunDir *run = nullptr;
    uint32_t group = 10;
};

}  // namespace dmstest

#endif
