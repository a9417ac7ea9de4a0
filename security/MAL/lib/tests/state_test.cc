// The per-thread saved error, the internal operations around the tables,
// and the host names of the interfaces.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <map>
#include <thread>

#include "sec_test.h"

namespace sectest {
namespace {

class SavedError : public SecTest {};

TEST_F(SavedError, KeepsTheFirstFailureOfAThread) {
    pv::sec::init();
    sec_status_desc first{13, 1, kAlpha, "mpm_start"}, second{14, 2, kBeta, "mpm_end"};
    // The capture takes the thread's current error together with the status and block it is given.
    // The second capture returns 0 as well, though it keeps nothing.
    cu_set_error_1(13, nullptr, "m.cat", 1, 1, "first");
    EXPECT_EQ(sec__error_capture(3, &first), 0);
    cu_set_error_1(14, nullptr, "m.cat", 1, 2, "second");
    EXPECT_EQ(sec__error_capture(3, &second), 0);  // not kept: one is
    // Wipes the current error, so that the id 13 found below can only come from the retrieve,
    // which puts the saved error back.
    cu_set_no_error_1();
    int rc = 0;
    sec_status_desc st{9, 9, 9, "x"};
    sec__error_retrieve(&rc, &st);
    EXPECT_EQ(rc, 3);
    EXPECT_EQ(st.maj_stat, 13u);
    EXPECT_EQ(st.mech_code, kAlpha);
    EXPECT_STREQ(st.desc, "mpm_start");
    EXPECT_EQ(current_error().id, 13);
    // Taken: nothing left.
    rc = 5;
    sec__error_retrieve(&rc, &st);
    EXPECT_EQ(rc, 5);
    EXPECT_EQ(st.maj_stat, 0u);
}

TEST_F(SavedError, ClearingDropsItAndTheStatusBlock) {
    pv::sec::init();
    sec_status_desc st{13, 1, kAlpha, "mpm_start"};
    sec__error_clear(&st);  // nothing saved: st stays
    EXPECT_EQ(st.maj_stat, 13u);
    EXPECT_EQ(sec__error_capture(3, &st), 0);
    sec__error_clear(&st);
    EXPECT_EQ(st.maj_stat, 0u);
    int rc = 7;
    sec__error_retrieve(&rc, &st);
    EXPECT_EQ(rc, 7);
}

TEST_F(SavedError, IsPerThreadAndGoesWithTheThread) {
    pv::sec::init();
    sec_status_desc mine{13, 0, kAlpha, "a"};
    EXPECT_EQ(sec__error_capture(3, &mine), 0);
    // The thread saves 4 and 14 while the main thread holds 3 and 13. After the join the main
    // thread still finds its 13, so the two records do not meet.
    std::thread([] {
        sec_status_desc theirs{14, 0, kBeta, "b"};
        int rc = 0;
        sec_status_desc st{};
        sec__error_retrieve(&rc, &st);
        EXPECT_EQ(rc, 0);  // not the main thread's
        EXPECT_EQ(sec__error_capture(4, &theirs), 0);
        // The thread ends with it saved: its key's destructor frees it.
    }).join();
    int rc = 0;
    sec_status_desc st{};
    sec__error_retrieve(&rc, &st);
    EXPECT_EQ(st.maj_stat, 13u);
}

TEST_F(SavedError, NoMemoryForTheRecord) {
    pv::sec::init();
    sec_status_desc st{};
    // The allocation for the record fails, and the capture answers 6 instead of keeping the 3.
    pv::sec::mem_fail_after(1);
    EXPECT_EQ(sec__error_capture(3, &st), 6);
    EXPECT_EQ(current_error().msg, 5);
}

TEST_F(SavedError, AMechanismRecordIsFoundOrMade) {
    sec_status_desc st{};
    sec_token_t t = nullptr;
    ASSERT_EQ(sec_start(&st, kStartNoFirstMech, &t), 0);
    auto *svc = static_cast<sec_svc_token_s *>(t);
    sec_mech_data_s *a = nullptr, *b = nullptr;
    // The first lookup makes the record with state 0 and the second gives back the same pointer. A
    // code that is not configured fails with 8.
    ASSERT_EQ(sec__check_mech_data2(svc, kAlpha, &a), 0);
    ASSERT_EQ(sec__check_mech_data2(svc, kAlpha, &b), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a->state, 0u);
    EXPECT_EQ(sec__check_mech_data2(svc, 0x999, &b), 8);
    EXPECT_EQ(current_error().msg, 7);
    EXPECT_EQ(sec_end(&st, 0, t), 0);
}

TEST_F(SavedError, NoMemoryWhileParsingALine) {
    std::string text = "1 alpha 16 /p ";
    sec_config_rec_s *rec = nullptr;
    // Fails the first, second and third allocation in turn. Each time rec must still be null, so a
    // half-built record does not reach the caller.
    for (int n = 1; n <= 3; ++n) {
        pv::sec::mem_fail_after(n);
        EXPECT_EQ(sec__parse_config_rec(text.data(), &rec), 6);
        EXPECT_EQ(rec, nullptr);
        EXPECT_EQ(current_error().msg, 5);
    }
    pv::sec::mem_fail_after(0);
}

// A hand-made interface list.
struct Iface {
    const char *name;
    unsigned flags;
    int family;
    const char *addr;
};

const std::map<std::string, std::string> kHosts = {
    {"10.0.0.1", "a.example"}, {"10.0.0.3", "a.example"}, {"10.0.0.5", "b.example"}};

// Reads the address as IPv4, so the collector has to sort out other families and null addresses
// before it calls this.
bool lookup(const sockaddr *sa, char *host, std::size_t size) {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
    auto it = kHosts.find(text);
    if (it == kHosts.end()) return false;
    std::snprintf(host, size, "%s", it->second.c_str());
    return true;
}

TEST(Netifs, UpInetInterfacesOtherThanTheLoopbackEachNameOnce) {
    // Here lo is a loopback, eth1 is down, eth2 is IPv6 and eth6 has no address; eth4 has no host
    // name and eth3 repeats the name of eth0. That leaves a.example from eth0 and b.example from
    // eth5.
    const Iface list[] = {
        {"lo", IFF_UP | IFF_LOOPBACK, AF_INET, "10.0.0.1"},
        {"eth0", IFF_UP, AF_INET, "10.0.0.1"},
        {"eth1", 0, AF_INET, "10.0.0.5"},
        {"eth2", IFF_UP, AF_INET6, nullptr},
        {"eth3", IFF_UP, AF_INET, "10.0.0.3"},
        {"eth4", IFF_UP, AF_INET, "10.0.0.4"},
        {"eth5", IFF_UP, AF_INET, "10.0.0.5"},
        {"eth6", IFF_UP, 0, nullptr},
    };
    constexpr int n = sizeof list / sizeof list[0];
    ifaddrs ifs[n] = {};
    sockaddr_storage addrs[n] = {};
    for (int i = 0; i < n; ++i) {
        ifs[i].ifa_next = i + 1 < n ? &ifs[i + 1] : nullptr;
        ifs[i].ifa_name = const_cast<char *>(list[i].name);
        ifs[i].ifa_flags = list[i].flags;
        // Leaves ifa_addr null, as a list from getifaddrs may have it for an interface without an
        // address.
        if (list[i].family == 0) continue;  // no address
        addrs[i].ss_family = static_cast<sa_family_t>(list[i].family);
        if (list[i].addr)
            inet_pton(AF_INET, list[i].addr, &reinterpret_cast<sockaddr_in *>(&addrs[i])->sin_addr);
        ifs[i].ifa_addr = reinterpret_cast<sockaddr *>(&addrs[i]);
    }
    char **names = nullptr;
    int count = 0;
    ASSERT_EQ(pv::sec::collect_netifs(ifs, lookup, &names, &count), 0);
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(names[0], "a.example");
    EXPECT_STREQ(names[1], "b.example");
    sec__free_netifs(count, names);

    ifs[1].ifa_next = nullptr;  // the loopback and eth0 alone, eth0 down
    ifs[1].ifa_flags = 0;
    // No interface left to name is an error, and names, which still held the freed list, must come
    // back null.
    EXPECT_EQ(pv::sec::collect_netifs(ifs, lookup, &names, &count), 16);
    EXPECT_EQ(current_error().msg, 15);
    EXPECT_EQ(names, nullptr);
}

}  // namespace
}  // namespace sectest
