// The group manager: forwarding of notifications to providers, its lists,
// the provider's attributes, giving up, and a whole life against a scripted
// group services daemon (registration, join, notification, daemon death,
// registration again).
#include <gtest/gtest.h>
#include <pv/dev.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"

using namespace gstest;
using namespace std::chrono_literals;

namespace {

// Writes each notification it gets as one line of name, kind and number, so a test can check who
// was called, and in what order, by comparing one shared log. The log belongs to the test and has
// no lock: read it only while no manager thread can write to it.
struct Recorder : CGroupProviderV1 {
    explicit Recorder(std::vector<std::string> *log, std::string name)
        : log(log), name(std::move(name)) {}
    void setToken(zo_gs_token_t t) { itsToken = t; }
    void nPhaseCallback(const zo_gs_n_phase_notification_t *n) override {
        log->push_back(name + " nphase " + std::to_string(n->gs_provider_token));
    }
    void announcementCallback(const zo_gs_announcement_notification_t *n) override {
        log->push_back(name + " announce " + std::to_string(n->gs_summary_code));
    }
    void delayedErrorCallback(const zo_gs_delayed_error_notification_t *n) override {
        log->push_back(name + " delayed " + std::to_string(n->gs_protocol_type));
    }
    const char *localName() const { return itsLocalName; }
    std::vector<std::string> *log;
    std::string name;
};

// Exposes the retry sleeper.
struct Manager : CGroupManagerV1 {
    Manager(unsigned int giveUp) : CGroupManagerV1(giveUp, 1 << 20) {}
    // Runs before the base class is destroyed, also when an ASSERT leaves the test early. Some
    // tests never start the manager and one has already stopped it, so syncStop has to bear both.
    ~Manager() override { syncStop(); }
    // The sleeper is static and outlasts the manager, so each test that starts one sets its own
    // first. A plain function pointer takes only lambdas without captures.
    static void setSleeper(void (*s)(unsigned int)) { itsRetrySleeper = s; }
};

// Sets the fields the tests need and leaves the rest zero or null. Only the pointer to the name is
// stored, so the caller's string has to live until init has copied it.
zo_gs_group_attributes_t attrs(const char *name) {
    zo_gs_group_attributes_t a{};
    a.gs_version = 1;
    a.gs_client_version = 8;
    a.gs_num_phases = ZO_GS_N_PHASE;
    a.gs_group_default_vote = ZO_GS_VOTE_APPROVE;
    a.gs_time_limit = 10;
    a.gs_group_name = const_cast<char *>(name);
    return a;
}

TEST(GroupManager, NotificationsReachTheProviderOfTheirToken) {
    std::vector<std::string> log;
    Manager m(0);
    EXPECT_STREQ(getenv("PV_DOMAIN"), "1");
    auto *a = new Recorder(&log, "a");
    auto *b = new Recorder(&log, "b");
    a->setToken(0);
    b->setToken(1);
    ASSERT_TRUE(m.addGroupProvider(a));
    ASSERT_TRUE(m.addGroupProvider(b));
    zo_gs_n_phase_notification_t np{};
    np.gs_provider_token = 1;
    // The stubs are static and take no manager, so the provider is found through the class alone.
    // Token 1 leads to b, the second one added, and a logs nothing.
    CGroupManagerV1::stubNPhaseCallback(&np);
    EXPECT_EQ(log, std::vector<std::string>{"b nphase 1"});
    log.clear();
    m.setGMState(CGMInitialized);
    zo_gs_announcement_notification_t an{};
    an.gs_provider_token = 0;
    an.gs_summary_code = ZO_GS_GROUP_SERVICES_HAS_DIED_HORRIBLY;
    CGroupManagerV1::stubAnnouncementCallback(&an);
    EXPECT_EQ(m.getGMState(), CGMInitializing);
    an.gs_summary_code = ZO_GS_RESPONSIVENESS_NO_RESPONSE;
    CGroupManagerV1::stubAnnouncementCallback(&an);
    zo_gs_delayed_error_notification_t de{};
    de.gs_request_token = 1;
    de.gs_protocol_type = ZO_GS_SUBSCRIPTION;
    CGroupManagerV1::stubDelayedErrorCallback(&de);
    de.gs_protocol_type = ZO_GS_STATE_VALUE_CHANGE;
    CGroupManagerV1::stubDelayedErrorCallback(&de);
    np.gs_provider_token = 7;  // nobody's
    CGroupManagerV1::stubNPhaseCallback(&np);
    // Two announcements and two delayed errors went in, but only one line of each kind comes out:
    // the other is not passed on to the provider. The delayed error reaches b through
    // gs_request_token 1, and token 7 matches nobody and leaves no line.
    EXPECT_EQ(log, (std::vector<std::string>{"a announce 64", "b delayed 5"}));
    zo_gs_responsiveness_notification_t rn{};
    EXPECT_EQ(CGroupManagerV1::stubResponsivenessCallback(&rn), ZO_GS_CALLBACK_OK);
}

TEST(GroupManager, ListsKeepOrderAndRefuseOverflow) {
    Manager m(0);
    std::vector<std::string> log;
    Recorder *p[3];
    for (auto &r : p) {
        r = new Recorder(&log, "p");
        ASSERT_TRUE(m.addGroupProvider(r));
    }
    // Removal closes the gap and keeps the order: p0, p1, p2 becomes p1, p2 at indexes 0 and 1.
    // The manager does not free what it removes, so the test deletes it.
    EXPECT_TRUE(m.deleteGroupProvider(p[0]));
    ASSERT_EQ(CGroupManagerV1::getTotalProviders(), 2);
    EXPECT_EQ(CGroupManagerV1::getGroupProvider(0), p[1]);
    EXPECT_EQ(CGroupManagerV1::getGroupProvider(1), p[2]);
    delete p[0];
    Recorder stranger(&log, "s");
    EXPECT_FALSE(m.deleteGroupProvider(&stranger));
    EXPECT_EQ(CGroupManagerV1::getTotalProviders(), 2);
    // Two are left, so this adds kMaxProviders - 2 more. A refused provider stays with the caller,
    // who deletes it.
    while (CGroupManagerV1::getTotalProviders() < CGroupManagerV1::kMaxProviders)
        ASSERT_TRUE(m.addGroupProvider(new Recorder(&log, "f")));
    Recorder *extra = new Recorder(&log, "x");
    EXPECT_FALSE(m.addGroupProvider(extra)) << "an eleventh provider was taken";
    delete extra;
    CGroupSubscriberV1 s[CGroupManagerV1::kMaxSubscribers + 1];
    for (int i = 0; i < CGroupManagerV1::kMaxSubscribers; ++i)
        ASSERT_TRUE(m.addGroupSubscriber(&s[i]));
    EXPECT_FALSE(m.addGroupSubscriber(&s[CGroupManagerV1::kMaxSubscribers]));
    EXPECT_TRUE(m.deleteGroupSubscriber(&s[0]));
    EXPECT_EQ(CGroupManagerV1::getGroupSubscriber(0), &s[1]);
}

TEST(GroupProvider, InitCopiesTheAttributesAndRefusesLongNames) {
    std::vector<std::string> log;
    Recorder r(&log, "r");
    // 31 characters and the closing null fill 32 bytes, the longest name init accepts; 32
    // characters are refused below.
    std::string n31(31, 'n');
    zo_gs_group_attributes_t a = attrs(n31.c_str());
    a.gs_source_group_name = const_cast<char *>("src");
    r.init(3, &a);
    const zo_gs_group_attributes_t *g = r.getGroupAttributes();
    EXPECT_EQ(g->gs_sizeof_group_attributes, 40);
    EXPECT_EQ(g->gs_num_phases, ZO_GS_N_PHASE);
    EXPECT_EQ(g->gs_source_group_name, a.gs_source_group_name) << "the pointer, not a copy";
    EXPECT_NE(g->gs_group_name, a.gs_group_name);
    EXPECT_EQ(std::string(g->gs_group_name), n31);
    EXPECT_EQ(std::string(r.localName()), n31);
    std::string n32(32, 'n');
    zo_gs_group_attributes_t b = attrs(n32.c_str());
    try {
        r.init(3, &b);
        ADD_FAILURE() << "a 32-character group name was taken";
    } catch (const CExceptionV1 &e) {
        EXPECT_EQ(e.getErrorCode(), ZO_GS_NAME_TOO_LONG);
    }
    // The refused call left the name from the first init in place.
    EXPECT_EQ(std::string(r.getGroupAttributes()->gs_group_name), n31);
    // Joining before registration: the library's 3.
    try {
        r.joinGroup();
        ADD_FAILURE() << "joined without registration";
    } catch (const CExceptionV1 &e) {
        EXPECT_EQ(e.getErrorCode(), ZO_GS_NO_INIT);
    }
}

// At namespace scope because the sleeper cannot capture, and atomic because the manager's thread
// raises it. Nothing sets it back to zero.
std::atomic<int> g_sleeps{0};

TEST(GroupManager, GivesUpAfterTheGivenNumberOfFailedRegistrations) {
    write_cluster_files();  // but no daemon listens
    Manager::setSleeper([](unsigned int s) {
        EXPECT_EQ(s, 1u);
        ++g_sleeps;
    });
    // With a limit of 3 the manager sleeps three times, asking for 1 each time, and then its
    // thread ends by itself: join returns without a call to syncStop.
    Manager m(3);
    zo_gs_responsiveness_t r{};
    m.setResponsiveness(&r);
    m.setDeactivateScriptPath("/bin/true");
    m.start(nullptr);
    // Starts out non-null, so the null after join proves that join wrote the result.
    void *result = &r;
    m.join(&result);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(g_sleeps.load(), 3);
    EXPECT_EQ(m.getGMState(), CGMUninitialized);
    try {
        m.setResponsiveness(nullptr);
        ADD_FAILURE();
    } catch (const CExceptionV1 &e) {
        EXPECT_EQ(e.getErrorCode(), 1);
    }
}

// Polls on the calling thread every 10 ms, 1000 times at most, so it gives up after about 10
// seconds. It then returns false and leaves it to the caller to fail the test.
bool wait_for(const std::function<bool()> &done) {
    for (int i = 0; i < 1000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(GroupManager, RegistersDispatchesAndRegistersAgainWhenTheDaemonGoes) {
    FakeDaemon d;
    std::vector<std::string> log;  // written on the manager's thread only
    std::atomic<int> calls{0};
    // Recorder has written its line before the counter goes up, so a test thread that sees 1 knows
    // the entry is in the log. The counter is atomic because the manager's thread raises it while
    // the test's thread polls it.
    struct Counting : Recorder {
        Counting(std::vector<std::string> *l, std::atomic<int> *c) : Recorder(l, "p"), calls(c) {}
        void nPhaseCallback(const zo_gs_n_phase_notification_t *n) override {
            Recorder::nPhaseCallback(n);
            ++*calls;
        }
        std::atomic<int> *calls;
    };
    Manager::setSleeper([](unsigned int) {});
    Manager m(0);
    zo_gs_responsiveness_t r{};
    m.setResponsiveness(&r);
    m.setDeactivateScriptPath("/bin/true");
    auto *p = new Counting(&log, &calls);
    zo_gs_group_attributes_t a = attrs("grp");
    p->init(2, &a);
    ASSERT_TRUE(m.addGroupProvider(p));
    d.serve_registration();
    m.start(nullptr);
    ASSERT_TRUE(wait_for([&] { return m.getGMState() == CGMInitialized; }))
        << "the manager never registered";
    d.wait_registration();
    p->joinGroup();
    Frame f;
    ASSERT_TRUE(d.recv(&f));
    ASSERT_EQ(f.type, YGS_JOIN_MSG);
    auto j = *reinterpret_cast<const ygs_join_body *>(f.body.data());
    EXPECT_STREQ(j.gattr.group_name, "grp");
    EXPECT_EQ(j.provider_instance, 2);
    d.send(proposal(YGS_N_N_PHASE, p->getToken(), YGS_P_JOIN, 0,
                    field(YGS_PROPOSING_PROVIDER_FIELD, Body().u32(YGS_PROVIDER(2, 4)).b)));
    ASSERT_TRUE(wait_for([&] { return calls.load() == 1; })) << "no n-phase callback";
    // The daemon goes; the manager registers again.
    d.close_client();
    d.serve_registration();
    d.wait_registration();
    EXPECT_EQ(d.registrations(), 2) << "no second registration";
    ASSERT_TRUE(wait_for([&] { return m.getGMState() == CGMInitialized; }));
    // Stops the manager's thread before the log is read without a lock. Only the first entry is
    // checked, so whatever the loss of the daemon adds after it does not matter.
    m.syncStop();
    EXPECT_EQ(log.front(), "p nphase 0");
}

}  // namespace
