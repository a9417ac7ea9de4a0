// The processing routines: what the library answers itself before a method
// runs, what the method is given, and the match-set table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "live_library.h"
#include "process.h"
#include "responses.h"
#include "rm_fixture.h"
#include "session.h"

namespace {

using hubwire::Buffer;
using hubwire::command;
using hubwire::group;
using hubwire::message;
using hubwire::notify_word;
using rmtest::LiveLibrary;
using rmtest::u16;
using rmtest::u32;

// Where the packet starts in a message with one entry: 12 bytes of header and 8 for the entry. The
// tests add packet offsets to it, and error offsets count from the same point.
constexpr size_t kPkt = 20;

// Lays 32-bit words one after the other, as the body of a command.
Buffer words(std::initializer_list<uint32_t> w) {
    Buffer b;
    for (uint32_t v : w) hubwire::append(b, v);
    return b;
}

// words followed by a NUL-terminated text, padded to 4 bytes.
Buffer cat_text(Buffer b, const char *text) {
    // The terminating NUL is copied too, so "x" takes 2 bytes and is padded to 4.
    b.insert(b.end(), text, text + std::strlen(text) + 1);
    while (b.size() % 4) b.push_back(0);
    return b;
}

// What the methods were given, from the dispatch threads.
struct Seen {
    // Guards args, which the dispatch threads extend while the test thread reads.
    std::mutex mu;
    std::vector<std::vector<uint32_t>> args;
    void add(std::vector<uint32_t> a) {
        std::lock_guard<std::mutex> l(mu);
        args.push_back(std::move(a));
    }
    // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
    std::vector<std::vector<uint32_t>> get() {
        std::lock_guard<std::mutex> l(mu);
        return args;
    }
};
Seen seen;

// Answers each class it is given, naming it by the token passed in, and then completes the
// response.
extern "C" void bind_rccp(rm_object_handle_t, rm_bind_RCCP_response *r, rm_bind_RCCP_data *d,
                          pv_uint32_t n) {
    std::vector<uint32_t> ids;
    for (pv_uint32_t i = 0; i < n; ++i) {
        ids.push_back(d[i].rm_class_id);
        (void)r->BindRCCPResponse(r, d[i].rm_lib_token, nullptr, nullptr, nullptr);
    }
    // Recorded before ResponseComplete, so a test that has read the final response also finds the
    // call here. The other methods keep the same order.
    seen.add(ids);
    (void)r->ResponseComplete(r);
}

extern "C" void start_class_attrs(rm_object_handle_t, rm_attribute_value_response *r,
                                  rm_monitoring_data *d, pv_uint32_t n) {
    std::vector<uint32_t> ids;
    for (pv_uint32_t i = 0; i < n; ++i) {
        // Records id and interval as a pair, so one attribute with id 0 and interval 30 appears as
        // {0, 30}.
        ids.push_back(d[i].rm_attribute_id);
        ids.push_back(static_cast<uint32_t>(d[i].rm_reporting_interval));
        rm_attribute_value v{d[i].rm_attribute_id, PV_INT32, {}};
        (void)r->AttributeValueResponse(r, &v);
    }
    seen.add(ids);
    (void)r->ResponseComplete(r);
}

extern "C" void enable_class_attrs(rm_object_handle_t, rm_attribute_value_response *r,
                                   pv_uint32_t *ids, pv_uint32_t n) {
    std::vector<uint32_t> got(ids, ids + n);
    for (pv_uint32_t i = 0; i < n; ++i) {
        rm_attribute_value v{ids[i], PV_INT32, {}};
        (void)r->AttributeValueResponse(r, &v);
    }
    seen.add(got);
    (void)r->ResponseComplete(r);
}

// Match sets: the index the manager is given; the one of id 0x99 stays
// starting (never answered).
std::vector<rm_enum_resources_response *> held;
extern "C" void start_match_set(rm_object_handle_t, rm_enum_resources_response *r,
                                const char *selection, pv_uint64_t index, pv_uint32_t options) {
    seen.add({static_cast<uint32_t>(index), options, selection && selection[0] == 'x' ? 1u : 0u});
    if (options == 9) {
        held.push_back(r);
        return;
    }
    (void)r->ResponseComplete(r);
}
extern "C" void stop_match_set(rm_object_handle_t, rm_simple_response *r, pv_uint64_t index) {
    // Adding 1000 keeps stops apart from starts in the shared record: stopping index 3 shows up as
    // 1003.
    seen.add({1000 + static_cast<uint32_t>(index)});
    (void)r->SimpleResponse(r, nullptr);
}

// A definition's structured-data array value: the first element's number.
extern "C" void define_rsrc(rm_object_handle_t, rm_define_resource_response *r,
                            pv_structured_data_t *, rm_attribute_value *v, pv_uint32_t n) {
    // Stays 0 unless the value arrived as an array of exactly one element. The checks run from
    // left to right, so the array pointer is tested before it is followed.
    uint32_t got = 0;
    if (n == 1 && v[0].rm_data_type == PV_SD_PTR_ARRAY && v[0].rm_value.ptr_array != nullptr &&
        v[0].rm_value.ptr_array->element_count == 1)
        got = v[0].rm_value.ptr_array->elements[0].ptr_sd->elements[0].value.val_uint32;
    seen.add({got});
    (void)r->DefineResourceResponse(r, nullptr, nullptr);
}

// Runs the library with these methods installed and talks to it as its peer would, by messages. A
// test sends a command group and compares the response with what the methods recorded.
class Process : public ::testing::Test {
  protected:
    void SetUp() override {
        {
            // The record is shared by all tests of the program, so entries of an earlier test have
            // to go first.
            std::lock_guard<std::mutex> l(seen.mu);
            seen.args.clear();
        }
        held.clear();
        // The methods are put in place before the dispatchers start, since a dispatch thread may
        // call them from then on.
        lib.rmcp()->methods.BindRCCP = bind_rccp;
        rm_RCCP_methods &m = lib.cls(2)->methods;
        m.StartMonitoringClassAttrs = start_class_attrs;
        m.EnablePersClassAttrsNotification = enable_class_attrs;
        m.StartMonitoringMatchSet = start_match_set;
        m.StopMonitoringMatchSet = stop_match_set;
        m.DefineResource = define_rsrc;
        lib.start_dispatchers(2);
        // The answer to this notification is read here; otherwise the first ask would take it for
        // its own response.
        lib.send(message({notify_word(RMI_NOTIFY_CLIENT_ID, 1)}));
        Buffer b;
        ASSERT_TRUE(lib.read_message(&b)) << "awaited the 0x2002 answer";
    }
    // The response to a one-command group.
    Buffer ask(rmi_target_t t, const Buffer &cmd) {
        // Sends one group and reads one message, so it suits commands that are answered by a
        // single message. EXPECT is used because ASSERT cannot return from a function with a
        // result.
        lib.send(message({group({t}, {cmd})}));
        Buffer b;
        EXPECT_TRUE(lib.read_message(&b)) << "awaited the response";
        return b;
    }
    LiveLibrary lib;
};

TEST_F(Process, APacketOffAnEightByteBoundaryIsResolvedAsWell) {
    // A define whose value is an array of structured data, in a command
    // group that lies 4 bytes past an 8-byte boundary of its message (hubd
    // does not pad the packets of one message): its pointers must still
    // be resolved, not the library's session ended.
    Buffer sd = words({1, 0, PV_UINT32, 0, 7, 0});
    // The array's own four words take 16 bytes, so the offset 16 places the structured data right
    // behind them. With its 24 bytes the array is 40 bytes long.
    Buffer array = words({1, 0, 16, static_cast<uint32_t>(sd.size())});
    array.insert(array.end(), sd.begin(), sd.end());
    Buffer body = words({56, static_cast<uint32_t>(array.size()), PV_SD_PTR, 0, RMI_NO_OFFSET, 0, 1,
                         0, PV_SD_PTR_ARRAY, 0, static_cast<uint32_t>(array.size()), 0});
    body.insert(body.end(), array.begin(), array.end());
    Buffer cmd = hubwire::command(RMI_CMD_DEFINE_RSRC, body);
    Buffer aligned = message({group({hubwire::rccp(2)}, {cmd})});
    // Splits the message behind its header and puts 4 zero bytes in between, which moves the whole
    // group off its boundary without changing its content.
    Buffer m(aligned.begin(), aligned.begin() + RMI_MSG_HUB_HDR_SIZE(1));
    m.insert(m.end(), 4, 0);
    m.insert(m.end(), aligned.begin() + RMI_MSG_HUB_HDR_SIZE(1), aligned.end());
    // Both the total length at 0 and the group's offset at 12 have to follow the shift, or the
    // message would no longer describe itself.
    hubwire::put32(m.data(), static_cast<uint32_t>(m.size()));
    hubwire::put32(m.data() + 12, RMI_MSG_HUB_HDR_SIZE(1) + 4);
    // Guards the test's premise: if the header size changed, the group could be aligned again and
    // the test would show nothing.
    ASSERT_EQ((RMI_MSG_HUB_HDR_SIZE(1) + 4) % 8, 4u);
    lib.send(m);
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b)) << "awaited the define's response";
    // The 7 lies two pointers deep, so it arrives only if the array and its element were both
    // resolved.
    EXPECT_EQ(seen.get(), (std::vector<std::vector<uint32_t>>{{7}}));
}

// Class ids are packed two to a word, so 2 | 9u << 16 is class 2 followed by class 9. The library
// answers those two itself, success for the bound one and an error for the unknown one, and passes
// on class 5 alone.
TEST_F(Process, BindAnswersUnknownAndBoundClassesItself) {
    lib.cls(5)->head.bound_mask = 0;  // not bound yet
    // Classes 2 (bound), 9 (unknown) and 5.
    Buffer b = ask(hubwire::rmcp(), command(RMI_CMD_BIND_RCCP, words({3, 2 | 9u << 16, 5})));
    EXPECT_EQ(seen.get(), (std::vector<std::vector<uint32_t>>{{5}})) << "BindRCCP got class 5 only";
    ASSERT_EQ(u32(b.data() + kPkt + 36), 3u);
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // class id, error id
    for (uint32_t i = 0; i < 3; ++i) {
        // Entries are 12 bytes from packet offset 40 on: the class id first, and at 4 the error
        // offset or the no-offset mark.
        const uint8_t *e = b.data() + kPkt + 40 + 12 * i;
        uint32_t off = u32(e + 4);
        entries.push_back({u16(e), off == RMI_NO_OFFSET ? 0 : u32(b.data() + kPkt + off)});
    }
    EXPECT_EQ(entries, (std::vector<std::pair<uint32_t, uint32_t>>{
                           {2, 0}, {9, uint32_t(RM_COMMON_ERROR(7))}, {5, 0}}));
    // The first bit of the mask was cleared above, so the bind has set it again.
    EXPECT_TRUE(lib.cls(5)->head.bound_mask & 1);
}

TEST_F(Process, AttributesOutOfRangeOrAlreadyActiveAreRefusedBeforeTheMethod) {
    // Class attribute 0 exists (one dynamic and one persistent), 7 does not.
    Buffer b = ask(hubwire::rccp(2), command(RMI_CMD_START_MONITOR, words({1, 2, 30, 0, 5, 7})));
    // Behind the count the command lists interval and id pairs, (30, 0) and (5, 7). The method
    // sees the first pair alone.
    EXPECT_EQ(seen.get(), (std::vector<std::vector<uint32_t>>{{0, 30}}));
    ASSERT_EQ(u32(b.data() + kPkt + 44), 2u);
    const uint8_t *refused = b.data() + kPkt + 48;  // answered first
    EXPECT_EQ(u32(refused + 4), 7u);
    EXPECT_EQ(u32(b.data() + kPkt + u32(refused + 20)), uint32_t(RM_COMMON_ERROR(6)));
    // Monitored already: answered without the method.
    b = ask(hubwire::rccp(2), command(RMI_CMD_START_MONITOR, words({1, 1, 30, 0})));
    // With its only attribute refused the method is not called at all, so the library has to
    // complete the response itself, which the final flag below confirms.
    EXPECT_EQ(seen.get().size(), 1u);
    ASSERT_EQ(u32(b.data() + kPkt + 44), 1u);
    EXPECT_EQ(u32(b.data() + kPkt + u32(b.data() + kPkt + 48 + 20)), uint32_t(RM_COMMON_ERROR(6)));
    EXPECT_TRUE(u16(b.data() + kPkt + 6) & RMI_RSP_FINAL);
    // The same for an enable: once taken, then refused.
    b = ask(hubwire::rccp(2), command(RMI_CMD_ENABLE_PERS_NOTIFY, words({1, 0})));
    ASSERT_EQ(seen.get().size(), 2u);
    b = ask(hubwire::rccp(2), command(RMI_CMD_ENABLE_PERS_NOTIFY, words({1, 0})));
    EXPECT_EQ(seen.get().size(), 2u) << "no second call";
    ASSERT_EQ(u32(b.data() + kPkt + 44), 1u);
    // The error offset is 16 bytes into this entry but 20 into a monitor entry, because the latter
    // begins with a cell.
    EXPECT_EQ(u32(b.data() + kPkt + u32(b.data() + kPkt + 48 + 16)), uint32_t(RM_COMMON_ERROR(6)));
}

// The daemon names a match set by its own id, while the manager gets the index of the table slot.
// The eleventh start finds ten slots in use and enlarges the table to 20.
TEST_F(Process, MatchSetsAreNamedByTheirIndexAndTheTableGrowsByTen) {
    for (uint32_t i = 0; i < 11; ++i) {
        Buffer b = ask(hubwire::rccp(2),
                       command(RMI_CMD_START_MATCH_SET, cat_text(words({0x500 + i, 0, 2}), "x")));
        // Each start is answered before the next is sent, so the slots fill in order and index i
        // belongs to id 0x500 + i.
        EXPECT_TRUE(u16(b.data() + kPkt + 6) & RMI_RSP_FINAL);
    }
    std::vector<std::vector<uint32_t>> got = seen.get();
    ASSERT_EQ(got.size(), 11u);
    for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(got[i], (std::vector<uint32_t>{i, 2, 1}));
    rmi_rccp_t *c = lib.cls(2);
    // The dispatch threads also work on the class, so its table is read under the class's mutex.
    pthread_mutex_lock(&c->mutex);
    EXPECT_EQ(c->match_set_count, 20u);
    EXPECT_EQ(c->match_sets[10].state, 3u) << "active once answered";
    EXPECT_EQ(c->match_sets[10].id, 0x50Au) << "the daemon's id is kept";
    pthread_mutex_unlock(&c->mutex);
    // Stopped by the daemon's id; the manager sees the index.
    Buffer b = ask(hubwire::rccp(2), command(RMI_CMD_STOP_MATCH_SET, words({0x503, 0})));
    EXPECT_EQ(u32(b.data() + kPkt + 36), RMI_NO_OFFSET) << "success";
    // Id 0x503 was the fourth start and has slot 3, recorded as 1000 + 3.
    EXPECT_EQ(seen.get().back(), (std::vector<uint32_t>{1003}));
    pthread_mutex_lock(&c->mutex);
    EXPECT_EQ(c->match_sets[3].state, 0u) << "free again";
    pthread_mutex_unlock(&c->mutex);
}

TEST_F(Process, AMatchSetThatIsStillStartingCannotBeStopped) {
    // The scheduler never runs a stop beside its class's start, so the
    // routine is run on an item of its own.
    rmi_rccp_t *c = lib.cls(2);
    pthread_mutex_lock(&c->mutex);
    // Sets up by hand a table of ten slots. calloc leaves each in state 0, which is free, and the
    // first is then marked as starting with the id 0x99.
    c->match_sets = static_cast<rmi_match_set_t *>(std::calloc(10, sizeof(rmi_match_set_t)));
    c->match_set_count = 10;
    c->match_sets[0] = {1, &rmi_session, 0x99};
    c->match_set_active = 1;
    pthread_mutex_unlock(&c->mutex);
    rmi_error_ctx_t ctx = rmtest::quiet();
    rmi_work_item_t *w;
    ASSERT_EQ(rmi_alloc_work_item(&w, &ctx), 0);
    Buffer cmd = command(RMI_CMD_STOP_MATCH_SET, words({0x99, 0}));
    w->kind = RMI_WORK_CMDGRP;
    w->work_type = 42;
    w->session = &rmi_session;
    w->object = &c->head;
    // The item points into the local buffer, so cmd has to outlive the call of the routine.
    w->cmd = cmd.data();
    w->cmd_len = static_cast<uint32_t>(cmd.size());
    // The response is prepared here and flagged as such, since the item does not pass through the
    // dispatcher.
    ASSERT_EQ(rmi_init_simple_rsp(w, &ctx), 0);
    w->flags |= RMI_WF_RSP_PREPARED;
    // Runs on the test's own thread, so the flags can be checked as soon as it returns. The
    // class's mutex has been released before the call.
    rmi_proc_stop_monitor_match_set(w);
    EXPECT_TRUE(w->flags & RMI_WF_FAILED);
    EXPECT_TRUE(seen.get().empty()) << "StopMonitoringMatchSet is not called";
    pthread_mutex_lock(&c->mutex);
    EXPECT_EQ(c->match_sets[0].state, 1u) << "still starting";
    pthread_mutex_unlock(&c->mutex);
    // The failure is reported as an asynchronous error in addition to the item's failed flag, so
    // the test waits for it before reading the id.
    ASSERT_TRUE(lib.wait_async(1)) << "awaited the internal error";
    EXPECT_EQ(lib.async_ids()[0], RM_EINTERNAL);
    rmi_free_work_item(w);  // its method part never completed: the test owns it
}

}  // namespace
