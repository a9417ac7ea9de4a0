// The command natives and callbacks against the scripted fake daemon: each
// case scripts what the daemon answers and runs the Java main that drives
// the natives (CommandsTest <case>) in the daemons' sandbox. The script
// gives exact answers and faults on cue (error numbers in every response
// kind, a session that breaks, 100,000 events); the same natives against
// hubd and the node's test manager are session_node_test.cc's.
#include <gtest/gtest.h>
#include <pv/cu.h>
#include <pv/testing/fakehub_client.h>

#include <cstring>
#include <string>
#include <vector>

#include "pv/testing/run.h"

namespace {

using fakehub::Answer;
using fakehub::Bytes;
using fakehub::Event;
using fakehub::FakeHub;
using fakehub::Step;

constexpr uint32_t kCode = 0x00010001;  // the test mechanism

void put(Bytes &b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4, 0);
    memcpy(&b[at], &v, 4);
}

// A 20-byte handle: header n, last id word 0xA0 | n in its top byte.
Bytes handle_bytes(uint8_t n) {
    Bytes h(20, 0);
    h[0] = n;
    h[19] = 0xA0 | n;
    return h;
}

// A response body (bytes from 56 on) with its fixed part zeroed; words are
// set at response offsets and strings appended, giving their offsets.
struct Body {
    Bytes b;
    explicit Body(size_t fixed_end) : b(fixed_end - 56, 0) {}
    Body &w(uint32_t at, uint32_t v) {
        put(b, at - 56, v);
        return *this;
    }
    Body &handle(uint32_t at, uint8_t n) {
        Bytes h = handle_bytes(n);
        if (b.size() < at - 56 + 20) b.resize(at - 56 + 20, 0);
        memcpy(&b[at - 56], h.data(), 20);
        return *this;
    }
    uint32_t str(const std::string &s) {
        uint32_t at = 56 + (uint32_t)b.size();
        b.insert(b.end(), s.begin(), s.end());
        b.push_back(0);
        return at;
    }
    Answer answer(uint32_t errnum = 0, uint32_t flags = HUBCP_RSP_FLAG_LAST) const {
        Answer a;
        a.errnum = errnum;
        a.flags = flags;
        a.body = b;
        return a;
    }
};

// A query response: handle n and one PV_INT32 attribute "a" (id 3) = value.
Body query_body(uint8_t n, int32_t value, const char *class_name = nullptr) {
    Body q(88 + 24);
    q.handle(56, n).w(84, 1);
    uint32_t name = q.str("a");
    if (class_name)
        q.w(76, q.str(class_name));
    else
        q.w(76, HUBCP_NO_OFFSET);
    q.w(88, name).w(92, 3).w(96, PV_INT32).w(104, (uint32_t)value);
    return q;
}

// One command answered by one zeroed response of at least that length whose
// error part carries errnum: the shape and class of the Java result is what
// the case checks. Its string offsets of 0 name the response's first bytes,
// its length: the length is kept below 0x80 in its low byte, so that those
// strings are short ASCII texts.
Step plain(uint32_t word, size_t fixed_end, uint32_t errnum) {
    size_t len = fixed_end;
    if ((len & 0xFF) >= 0x80) len += 0x100 - (len & 0xFF) + 8;
    return Step{{word}, {Body(len).answer(errnum)}};
}

class JavaCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        fakehub::write_cluster_files("cid1");
        fakehub::write_test_mechanism(PVSEC_TEST_MPM, kCode);
    }

    // Runs CommandsTest <name> against a fake that plays the handshake and
    // then steps; the Java main's own checks and the fake's must all pass.
    pv::testing::RunResult run_case(const std::string &name, std::vector<Step> steps) {
        std::vector<Step> script = fakehub::handshake(kCode);
        script.insert(script.end(), steps.begin(), steps.end());
        FakeHub hub(script);
        hub.listen_local();
        hub.start();
        std::map<std::string, std::string> env;
        if (*PV_JAVA_PRELOAD) {
            env["LD_PRELOAD"] = PV_JAVA_PRELOAD;
            env["ASAN_OPTIONS"] = "handle_segv=0:allow_user_segv_handler=1:detect_leaks=0";
        }
        // Bounded: a hang ends as a failure after 300 s.
        auto r = pv::testing::run({"/usr/bin/timeout", "-s", "KILL", "300", PV_JAVA, "-Xcheck:jni",
                                   "-Djava.library.path=" PV_JAVA_LIBPATH, "-cp", PV_JAVA_CLASSPATH,
                                   "CommandsTest", name},
                                  env);
        std::string all = r.out + r.err;
        EXPECT_EQ(r.status, 0) << all;
        EXPECT_EQ(all.find("WARNING in native method"), std::string::npos) << all;
        EXPECT_EQ(all.find("WARNING: JNI local refs"), std::string::npos) << all;
        EXPECT_TRUE(hub.finish()) << "the fake daemon did not end";
        for (const std::string &p : hub.problems()) ADD_FAILURE() << p;
        return r;
    }
};

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST_F(JavaCommands, EveryBlockingNativeGivesItsShape) {
    Answer reg = Body(56).answer();
    Answer unreg = Body(56).answer();
    Answer enumerate;
    enumerate.body =
        fakehub::enumerate_body(handle_bytes(9), "PV.Fixture", {handle_bytes(1), handle_bytes(2)});
    const uint32_t more = 0;  // not the last response of its command
    std::vector<Step> steps = {
        Step{{HUBCP_CMD_REG_EVENT_SELECT}, {reg}},
        Step{{HUBCP_CMD_REG_EVENT_HANDLE}, {reg}},
        Step{{HUBCP_CMD_REG_CLASS_EVENT}, {reg}},
        Step{{HUBCP_CMD_UNREG_EVENT}, {unreg}},
        Step{{HUBCP_CMD_ENUMERATE_RESOURCES}, {enumerate}},
        Step{{HUBCP_CMD_QUERY_P_SELECT},
             {query_body(1, 10).answer(0, more), query_body(2, 20).answer(0, more),
              query_body(3, 30).answer()}},
        Step{{HUBCP_CMD_QUERY_D_SELECT}, {query_body(4, 40).answer()}},
        Step{{HUBCP_CMD_QUERY_P_HANDLE}, {query_body(5, 50).answer()}},
        Step{{HUBCP_CMD_QUERY_D_HANDLE}, {query_body(6, 60).answer()}},
        Step{{HUBCP_CMD_CLASS_QUERY_P}, {query_body(0, 70, "PV.Fixture").answer()}},
        Step{{HUBCP_CMD_CLASS_QUERY_D}, {query_body(0, 80, "PV.Fixture").answer()}},
        plain(HUBCP_CMD_QDEF_RESOURCE_CLASS, 116, 112),
        plain(HUBCP_CMD_QDEF_P_ATTRIBUTE, 104, 113),
        plain(HUBCP_CMD_QDEF_D_ATTRIBUTE, 152, 114),
        plain(HUBCP_CMD_QDEF_SD, 76, 115),
        plain(HUBCP_CMD_QDEF_VALID_VALUES, 80, 116),
        plain(HUBCP_CMD_QDEF_ACTIONS, 64, 117),
        Step{{HUBCP_CMD_VALIDATE_RSRC_HNDL},
             {Body(80).handle(56, 1).answer(0, more), Body(80).handle(56, 2).answer(118)}},
        plain(HUBCP_CMD_DEFINE_RESOURCE, 104, 119),
        plain(HUBCP_CMD_UNDEFINE_RESOURCE, 104, 120),
        plain(HUBCP_CMD_REFRESH_CONFIG, 80, 121),
        plain(HUBCP_CMD_SET_SELECT, 88, 122),
        plain(HUBCP_CMD_SET_HANDLE, 88, 123),
        plain(HUBCP_CMD_CLASS_SET, 88, 124),
        plain(HUBCP_CMD_INVOKE_ACTION, 96, 125),
        plain(HUBCP_CMD_INVOKE_CLASS_ACTION, 96, 126),
        plain(HUBCP_CMD_ONLINE, 80, 127),
        plain(HUBCP_CMD_OFFLINE, 80, 128),
    };
    run_case("blocking", steps);
}

TEST_F(JavaCommands, CallbacksCarryTokensEventsAndCompletions) {
    const uint32_t more = 0;
    Answer reg = Body(56).answer();
    // The resource event names the select registration (command 1 of this
    // step's group); the class event the class registration (command 2).
    Event ev;
    ev.cmd_index = 1;
    ev.body = fakehub::event_body(0, handle_bytes(7), "", 100, 5);
    Event cev;
    cev.cmd_index = 2;
    cev.word = HUBCP_CMD_CLASS_EVENT;
    cev.body = fakehub::event_body(0, Bytes(20, 0), "PV.Fixture", 101, 6);
    Answer q1 = query_body(1, 10).answer(0, more), q2 = query_body(2, 20).answer(0, more),
           q3 = query_body(3, 30).answer();
    Answer r1 = reg, r2 = reg;
    r1.cmd_index = 1;
    r2.cmd_index = 2;
    std::vector<Step> steps = {
        // A group sent with wait: its callbacks run on a thread that does
        // not dispatch.
        Step{{HUBCP_CMD_QUERY_P_SELECT}, {query_body(4, 40).answer()}},
        // One group: a query of three resources, a resource and a class
        // registration; then the events.
        Step{{HUBCP_CMD_QUERY_P_SELECT, HUBCP_CMD_REG_EVENT_SELECT, HUBCP_CMD_REG_CLASS_EVENT},
             {q1, q2, q3, r1, r2},
             fakehub::Fault::none,
             {ev, cev}},
        // A group whose session breaks: its completion carries the failure.
        Step{{HUBCP_CMD_QUERY_P_SELECT}, {}, fakehub::Fault::close_on_receipt},
    };
    auto r = run_case("async", steps);
    EXPECT_EQ(count(r.out, "Cannot find the java environment variable"), 1u) << r.out;
    // The exception the first query callback threw was reported, not kept.
    EXPECT_NE(r.err.find("thrown by the first query callback"), std::string::npos) << r.err;
}

TEST_F(JavaCommands, HundredThousandEventsInOneDispatch) {
    constexpr int kEvents = 100000;
    Event ev;
    ev.body = fakehub::event_body(0, handle_bytes(7), "", 1, 2);
    std::vector<Event> events(kEvents, ev);
    std::vector<Step> steps = {
        Step{{HUBCP_CMD_REG_EVENT_SELECT}, {Body(56).answer()}, fakehub::Fault::none, events}};
    auto r = run_case("events", steps);
    std::cout << r.out;  // the resident sizes it measured, for the record
}

}  // namespace
