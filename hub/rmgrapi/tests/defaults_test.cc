// The default method tables and answers, and the notifications a manager
// sends of its own accord, seen from hubd's end of the socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "live_library.h"
#include "monitor.h"
#include "notify.h"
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

// Bytes of message header in front of the first packet, so b.data() + kPkt + n reads offset n of
// that packet. The announcement test further down spells out the same 20 in its header check.
constexpr size_t kPkt = 20;

// The library answers this message, which makes it both the opening of a session and a probe:
// whatever was queued before the answer is read first.
Buffer hello() { return message({notify_word(RMI_NOTIFY_CLIENT_ID, 1)}); }

TEST(DefaultMethods, TablesAreHandedOutWithTheServices) {
    rmi_run_once();
    EXPECT_EQ(rm_get_default_RMCP_methods(nullptr), RM_EINVALID_PARAM);
    EXPECT_EQ(rm_get_default_RCCP_methods(RM_OBJECT_BASIC, nullptr), RM_EINVALID_PARAM);
    EXPECT_EQ(rm_get_default_RCP_methods(RM_OBJECT_BASIC, nullptr), RM_EINVALID_PARAM);
    rm_RMCP_methods m;
    // The 0xAB fill makes the flag checks below meaningful, since a getter that left a flag
    // unwritten would show 0xAB bytes instead of zero.
    std::memset(&m, 0xAB, sizeof m);
    ASSERT_EQ(rm_get_default_RMCP_methods(&m), 0);
    EXPECT_EQ(m.DispatchRequests, rmi_DispatchRequests);
    // The OR is zero exactly when all three flag words are zero.
    EXPECT_EQ(m.BindRCCPFlags | m.UnbindRCCPFlags | m.AsyncErrorFlags, 0u);
    EXPECT_NE(m.BindRCCP, nullptr);
    rm_RCCP_methods c;
    ASSERT_EQ(rm_get_default_RCCP_methods(RM_OBJECT_BASIC, &c), 0);
    EXPECT_NE(c.NotifyResourcesUndefined, nullptr);
    EXPECT_EQ(c.NotifyNewCoordinator(nullptr, nullptr), 0) << "sends nothing";
    rm_RCP_methods r;
    ASSERT_EQ(rm_get_default_RCP_methods(RM_OBJECT_BASIC, &r), 0);
    EXPECT_NE(r.GetAttributeValues, nullptr);
    EXPECT_EQ(r.OnlineFlags, 0u);
}

// Runs a default method on a dispatcher thread as a real command would. A test installs a handler
// for a work type with lib.on, the handler calls the default method on the work item's response
// record, and answer() sends the command and returns the raw response for the offset checks.
class DefaultAnswer : public ::testing::Test {
  protected:
    void SetUp() override {
        token = lib.add_resource(2);
        lib.start_dispatchers(1);
    }
    // The client id and the command group travel in one message, but two messages come back: first
    // the answer to the client id, which is overwritten, then the response to the group. Reading
    // just once would hand the wrong message to the caller.
    Buffer answer(const Buffer &cmd) {
        lib.send(message(
            {notify_word(RMI_NOTIFY_CLIENT_ID, 1), group({hubwire::rcp(2, token)}, {cmd})}));
        Buffer b;
        EXPECT_TRUE(lib.read_message(&b));
        EXPECT_TRUE(lib.read_message(&b)) << "awaited the response";
        return b;
    }
    LiveLibrary lib;
    uint32_t token = 0;
};

TEST_F(DefaultAnswer, GetAttributeValuesAnswersEveryIdWithAnError) {
    lib.on(
        25,
        [](rmi_work_item_t *w) {
            // The ids are copied from byte 12 of the command because the body starts at byte 8 and
            // its first word is the count. memcpy avoids relying on the alignment of the command
            // buffer.
            pv_uint32_t ids[3];
            std::memcpy(ids, w->cmd + 12, sizeof ids);
            rmi_default_RCP_methods.GetAttributeValues(
                nullptr, reinterpret_cast<rm_attribute_value_response *>(w->rsp_record), ids, 3);
        },
        true);
    // Four bytes of count and three ids of four bytes make 16. The ids are 10, 11 and 12, so an
    // answer that repeats or reorders entries is noticed.
    Buffer body(16, 0);
    hubwire::put32(body.data(), 3);
    for (uint32_t i = 0; i < 3; ++i) hubwire::put32(body.data() + 4 + 4 * i, 10 + i);
    Buffer b = answer(command(RMI_CMD_GET_ATTR_VALUES, body));
    EXPECT_EQ(u16(b.data() + kPkt + 6), RMI_RSP_FINAL);
    // The count is at packet offset 44 and the entries follow at 48, 24 bytes apart, so the second
    // entry starts at 72. An ASSERT stops the test here because the loop below trusts the count
    // for its reads.
    ASSERT_EQ(u32(b.data() + kPkt + 44), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint8_t *e = b.data() + kPkt + 48 + 24 * i;
        EXPECT_EQ(u32(e), 10 + i) << "attribute id";
        // The entry holds no error itself but an offset, counted from the start of the packet and
        // not of the entry. It is checked against the packet's length, b.size() - kPkt, before
        // four bytes are read through it.
        uint32_t off = u32(e + 16);
        ASSERT_LT(off + 4, b.size() - kPkt);
        EXPECT_EQ(u32(b.data() + kPkt + off), uint32_t(RM_COMMON_ERROR(6)));
    }
}

TEST_F(DefaultAnswer, InvokeActionAnswersOneError) {
    // The handler passes the literal 9 and does not parse the command, so the 9 found in the
    // response comes from this call and not from the body.
    lib.on(
        23,
        [](rmi_work_item_t *w) {
            rmi_default_RCP_methods.InvokeAction(
                nullptr, reinterpret_cast<rm_action_response *>(w->rsp_record), 9, nullptr);
        },
        true);
    // The two RMI_NO_OFFSET words mark parts that the command leaves out. A zero there would read
    // as a real offset, to the start of what it counts from.
    Buffer body(28, 0);
    hubwire::put32(body.data(), RMI_NO_OFFSET);
    hubwire::put32(body.data() + 8, 9);
    hubwire::put32(body.data() + 12, PV_SD_PTR);
    hubwire::put32(body.data() + 20, RMI_NO_OFFSET);
    Buffer b = answer(command(RMI_CMD_INVOKE_ACTION, body));
    ASSERT_EQ(u32(b.data() + kPkt + 44), 1u);
    EXPECT_EQ(u32(b.data() + kPkt + 48), 9u);
    // The action record starts at 48 as an attribute entry does, but its error offset is at 20
    // within the record, not 16, so it is read from packet offset 68.
    uint32_t off = u32(b.data() + kPkt + 48 + 20);
    EXPECT_EQ(u32(b.data() + kPkt + off), uint32_t(RM_COMMON_ERROR(0xE)));
}

// Notifications: the class is bound in the session with the caller's handle.
class Notify : public ::testing::Test {
  protected:
    // The fixture's own address serves as the caller's handle, which is why the tests pass this to
    // the notify calls. The answer to the hello is consumed here, so the next message a test reads
    // is one it caused itself.
    void SetUp() override {
        c = &lib.cls(2)->head;
        c->caller_token = this;
        c->bound_session = &rmi_session;
        lib.send(hello());
        Buffer b;
        ASSERT_TRUE(lib.read_message(&b));
    }
    // True when the next message on the stream is the answer to a 0x1001
    // sent now: nothing was sent before it.
    bool nothing_sent() {
        // The stream keeps its order, so a notification sent earlier would be read in place of the
        // answer and its type at packet offset 4 would differ. When the result is true the answer
        // has been consumed and the stream is back in step.
        lib.send(hello());
        Buffer b;
        return lib.read_message(&b) && u16(b.data() + kPkt + 4) == RMI_NOTIFY_SHMSEG_ID_ANSWER;
    }
    rm_attribute_value int32(uint32_t id, int32_t v) {
        rm_attribute_value a{};
        a.rm_attribute_id = id;
        a.rm_data_type = PV_INT32;
        a.rm_value.val_int32 = v;
        return a;
    }
    LiveLibrary lib;
    rmi_object_t *c = nullptr;
    rmi_error_ctx_t ctx = rmtest::caller();
};

TEST_F(Notify, PersistentChangesNeedValidIdsAndEnabledNotification) {
    ASSERT_GE(c->pers_count, 1);
    ASSERT_EQ(c->pers[0].data_type, PV_INT32);
    // The unknown id 999 sits between two valid entries, so the test shows that the whole call
    // fails and that the valid first entry is not sent ahead of the error.
    rm_attribute_value v[3] = {int32(0, 1), int32(999, 2), int32(0, 3)};
    c->pers[0].notify = 1;
    EXPECT_EQ(rmi_NotifyPersistentAttrsModified(this, c, v, 3, &ctx), RM_COMMON_ERROR(6));
    EXPECT_TRUE(nothing_sent()) << "a failed notification sends nothing";
    // The class carries this as its token, so a null handle does not match, although class,
    // session and values are all good.
    EXPECT_EQ(rmi_NotifyPersistentAttrsModified(nullptr, c, v, 1, &ctx), RM_EHANDLE_MISMATCH);
    c->pers[0].notify = 0;
    EXPECT_EQ(rmi_NotifyPersistentAttrsModified(this, c, v, 1, &ctx), RM_LIB_ERROR(0x19));
    c->pers[0].notify = 1;
    EXPECT_EQ(rmi_NotifyPersistentAttrsModified(this, c, v, 1, &ctx), 0);
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));
    EXPECT_EQ(u16(b.data() + kPkt + 4), RMI_NOTIFY_PERS_ATTRS_MODIFIED);
    // The count is at packet offset 28 and the first attribute starts at 32.
    EXPECT_EQ(u32(b.data() + kPkt + 28), 1u);
    EXPECT_EQ(u32(b.data() + kPkt + 32), 0u) << "attribute id";
    // Unbound: nothing, and no error.
    c->bound_session = nullptr;
    EXPECT_EQ(rmi_NotifyPersistentAttrsModified(this, c, v, 1, &ctx), 0);
    EXPECT_TRUE(nothing_sent());
}

TEST_F(Notify, MonitoredCountersGoToTheirCellAndStatesToAPacket) {
    ASSERT_GE(c->dyn_count, 1);
    rmi_dyn_attr_t &a = c->dyn[0];
    // This local stands in for the shared memory cell. It is eight bytes wide and aligned so that
    // any of the attribute types checked below fits.
    alignas(8) uint64_t cell = 0;
    a.monitoring = 1;
    a.var_type = HUB_COUNTER;
    a.cell = &cell;
    rm_attribute_value v{};
    v.rm_attribute_id = 0;
    v.rm_data_type = static_cast<pv_data_type_t>(a.data_type);
    v.rm_value.val_uint64 = 0x1122334455667788ull;
    EXPECT_EQ(rmi_NotifyDynamicAttrsModified(this, c, &v, 1, &ctx), 0);
    // The expected value follows the width of the attribute. An eight-byte type stores all of
    // 0x1122334455667788, while a narrower one stores four bytes, which on a little-endian host
    // are the low half, 0x55667788, with the upper half of the cell still zero.
    uint64_t want = a.data_type == PV_INT64 || a.data_type == PV_UINT64 || a.data_type == PV_FLOAT64
                        ? 0x1122334455667788ull
                        : 0x55667788ull;
    EXPECT_EQ(cell, want);
    EXPECT_TRUE(nothing_sent()) << "a counter travels in its cell only";
    // Nothing but the variable type changes, so the packet that now arrives is due to HUB_STATE
    // alone.
    a.var_type = HUB_STATE;
    EXPECT_EQ(rmi_NotifyDynamicAttrsModified(this, c, &v, 1, &ctx), 0);
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));
    EXPECT_EQ(u16(b.data() + kPkt + 4), RMI_NOTIFY_DYN_ATTRS_MODIFIED);
    EXPECT_EQ(u32(b.data() + kPkt + 28), 1u);
    a.monitoring = 0;
    EXPECT_EQ(rmi_NotifyDynamicAttrsModified(this, c, &v, 1, &ctx), RM_LIB_ERROR(0x18));
    // The cell is on this function's stack while the attribute belongs to the fixture's library,
    // which outlives the test body, so the pointer must be dropped first.
    a.cell = nullptr;
}

TEST_F(Notify, UndefinedResourcesAndMatchSets) {
    pv_resource_handle_t h[2]{};
    // With one handle marked and the other all zero, the byte comparison below also catches
    // handles sent in the wrong order.
    h[1].header = 0x77;
    EXPECT_EQ(rmi_NotifyResourcesUndefined(this, c, h, 2, &ctx), 0);
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));
    EXPECT_EQ(u16(b.data() + kPkt + 4), RMI_NOTIFY_RSRCS_UNDEFINED);
    EXPECT_EQ(u32(b.data() + kPkt + 20), 2u);
    EXPECT_EQ(std::memcmp(b.data() + kPkt + 24, h, sizeof h), 0);
    // A match set still starting is skipped; an active one is sent.
    rmi_rccp_t *cls = lib.cls(2);
    // The first field is the state: 1 is a set still starting and 3 an active one. The second id
    // has bits above 32 so that both words show in the packet: 0x100000000B splits into 0xB and
    // 0x10.
    rmi_match_set_t sets[2] = {{1, &rmi_session, 0xA}, {3, &rmi_session, 0x100000000Bull}};
    cls->match_sets = sets;
    cls->match_set_count = 2;
    // A change names its set by index. With a count of 1 just the starting set is named and no
    // packet results; with 2 the active set joins it, and the packet's count is 1, not 2.
    rm_match_set_change ch[2] = {{0, RM_MATCH_SET_ADD}, {1, RM_MATCH_SET_REMOVE}};
    EXPECT_EQ(rmi_NotifyMatchSetsChanged(this, c, &h[1], ch, 1, &ctx), 0);
    EXPECT_TRUE(nothing_sent());
    EXPECT_EQ(rmi_NotifyMatchSetsChanged(this, c, &h[1], ch, 2, &ctx), 0);
    ASSERT_TRUE(lib.read_message(&b));
    EXPECT_EQ(u16(b.data() + kPkt + 4), RMI_NOTIFY_MATCH_SETS_CHANGED);
    EXPECT_EQ(u32(b.data() + kPkt + 40), 1u);
    EXPECT_EQ(u32(b.data() + kPkt + 44), 0xBu);
    EXPECT_EQ(u32(b.data() + kPkt + 48), 0x10u) << "the high word";
    EXPECT_EQ(u32(b.data() + kPkt + 52), uint32_t{RM_MATCH_SET_REMOVE});
    // The sets are a local array, so the class must let go of them before the function returns.
    cls->match_sets = nullptr;
    cls->match_set_count = 0;
    EXPECT_EQ(rmi_NotifyResourcesUndefined(this, &lib.rmcp()->head, h, 1, &ctx), RM_EINVALID_TOKEN);
}

}  // namespace

namespace {

TEST(Announcement, IsOne48ByteMessageAndNobodyListeningIsNoError) {
    rmtest::LiveLibrary lib(false);
    char dir[] = "/tmp/rmannXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The cluster id fills the first %s of the path patterns used below, which moves the sockets
    // into the temporary directory. The second %s takes the manager's name, hence the listener at
    // dcm.ZEL.TestRM.
    std::snprintf(rmi_API.cluster.cu_cluster_ID, sizeof rmi_API.cluster.cu_cluster_ID, "%s", dir);
    rmi_API.lock.slot = 3;
    rmi_error_ctx_t ctx = rmtest::quiet();
    EXPECT_EQ(rmi_send_rmgr_id_notification("%s/rmsrv", &ctx), 0) << "nobody listens";
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/dcm.ZEL.TestRM", dir);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    // Once the socket listens, the kernel completes a connection without accept, so the same
    // thread can send first and accept afterwards without blocking.
    ASSERT_EQ(listen(l, 1), 0);
    EXPECT_EQ(rmi_send_rmgr_id_notification("%s/dcm.%s", &ctx), 0);
    int c = accept(l, nullptr, nullptr);
    ASSERT_GE(c, 0);
    uint8_t b[64];
    size_t got = 0;
    // A stream may deliver the message in pieces, so reads are added up until end of file. The
    // buffer is larger than the expected 48 bytes so that a longer message would be seen as such.
    for (ssize_t n; (n = read(c, b + got, sizeof b - got)) > 0;) got += static_cast<size_t>(n);
    ASSERT_EQ(got, 48u);
    EXPECT_EQ(u32(b), 48u);
    EXPECT_EQ(b[4], RMI_MSG_VERSION);
    EXPECT_EQ(b[6], RMI_MSG_PROTO_RM);
    EXPECT_EQ(u32(b + 8), 1u);
    // The header's 20 bytes and one packet of 28 make up the 48. The fields at 40, 42 and 44 are
    // therefore packet offsets 20, 22 and 24.
    EXPECT_EQ(u32(b + 12), 20u);
    EXPECT_EQ(u32(b + 20), RMI_PKT_WORD0(RMI_PKT_NOTIFICATION, 28));
    EXPECT_EQ(u16(b + 24), RMI_NOTIFY_RMGR_ID);
    EXPECT_EQ(u16(b + 40), 0) << "manager id";
    EXPECT_EQ(u16(b + 42), 3) << "lock slot";
    EXPECT_EQ(u16(b + 44), 1) << "version";
    close(c);
    close(l);
    unlink(a.sun_path);
    rmdir(dir);
    // rmi_API is global, so the temporary path must not stay behind for later tests.
    rmi_API.cluster = {};
}

}  // namespace

namespace {

// The detach hook captures nothing, so its count lives outside the test, which zeroes it before
// use.
int detached = 0;

TEST(Announcement, AnOrphanedManagerDetachesItsSegmentAndAnnouncesItselfAgain) {
    char dir[] = "/tmp/rmorphXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The directories copy the tail of the path that the library builds. With a cluster id of
    // "../../tmp/rmorph...", /var/pv/../../tmp/rmorph.../soc/mc/rmsrv resolves to the socket
    // below.
    std::string socdir = std::string(dir) + "/soc";
    ASSERT_EQ(mkdir(socdir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((socdir + "/mc").c_str(), 0700), 0);
    std::string path = socdir + "/mc/rmsrv";
    int l = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(l, 2), 0);
    {
        rmtest::LiveLibrary lib;
        // "/var/pv/<id>/soc/mc/rmsrv" leads into the test's directory.
        std::snprintf(rmi_API.cluster.cu_cluster_ID, sizeof rmi_API.cluster.cu_cluster_ID,
                      "../..%s", dir);
        detached = 0;
        rmi_shmseg_hooks.detach = [] { ++detached; };
        // Class ZEL.A monitors its Load through a cell of hubd's segment,
        // and the library's default answers the stop at the session's end
        // with an error.
        rmi_rccp_t *cls = lib.cls(2);
        rmi_error_ctx_t ctx = rmtest::quiet();
        ASSERT_EQ(rmi_copy_methods_to_rccp(cls, nullptr, nullptr, &ctx), 0);
        cls->head.bound_session = &rmi_session;
        ASSERT_GE(cls->head.dyn_count, 1);
        uint32_t cell = 0;
        rmi_dyn_attr_t &load = cls->head.dyn[0];
        load.var_type = HUB_COUNTER;
        // The attribute is marked as monitored under the mask of the live session, so the
        // session's end has something to clear.
        load.monitoring = static_cast<uint8_t>(rmi_session.mask);
        load.cell = &cell;
        load.cell_index = 8;
        lib.start_dispatchers(1);  // the proxy work of the session's end runs
        // The invitation to "dcm.<name>" goes first, as at start: it waits
        // in its listener's queue when the one to rmsrv arrives.
        std::string dcm_path = socdir + "/mc/dcm." + rmi_API.image->rm_name;
        int dcm = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un d{};
        d.sun_family = AF_UNIX;
        std::snprintf(d.sun_path, sizeof d.sun_path, "%s", dcm_path.c_str());
        ASSERT_EQ(bind(dcm, reinterpret_cast<sockaddr *>(&d), sizeof d), 0);
        ASSERT_EQ(listen(dcm, 2), 0);
        lib.send(hello());
        Buffer b;
        ASSERT_TRUE(lib.read_message(&b));
        // Shutting down just the write side gives the library an end of file, while this end of
        // the socket can still receive.
        shutdown(lib.peer(), SHUT_WR);  // hubd goes away
        pollfd pf{l, POLLIN, 0};
        // The timeout of five seconds bounds the wait; going straight to accept would hang the
        // test if no announcement came.
        ASSERT_EQ(poll(&pf, 1, 5000), 1) << "awaited the announcement";
        pollfd pd{dcm, POLLIN, 0};
        // The zero timeout checks the order: the connection to dcm must already be queued at the
        // moment the one to rmsrv is seen. No accept is needed for that.
        EXPECT_EQ(poll(&pd, 1, 0), 1) << "the invitation to dcm came after the one to rmsrv";
        close(dcm);
        unlink(dcm_path.c_str());
        int c = accept(l, nullptr, nullptr);
        uint8_t m[64];
        size_t got = 0;
        for (ssize_t n; (n = read(c, m + got, sizeof m - got)) > 0;) got += static_cast<size_t>(n);
        close(c);
        EXPECT_EQ(got, 48u);
        EXPECT_EQ(u16(m + 24), RMI_NOTIFY_RMGR_ID);
        // The attribute forgot the old segment's cell and the ended
        // session, whatever the stop answered: a value of the manager goes
        // nowhere near the old address, and the next daemon may start again.
        EXPECT_EQ(load.cell, nullptr);
        EXPECT_EQ(load.cell_index, -1);
        EXPECT_EQ(load.monitoring, 0);
        cls->head.bound_session = &rmi_session;  // as a new daemon binds it
        rm_attribute_value v{0, PV_INT32, {}};
        v.rm_value.val_int32 = 77;
        rmi_error_ctx_t api{RMI_REPORT_NONE, 1, 0, nullptr};  // as the service's caller
        EXPECT_EQ(rmi_NotifyDynamicAttrsModified(cls->head.caller_token, &cls->head, &v, 1, &api),
                  RM_LIB_ERROR(0x18))
            << "an attribute nobody monitors";
        EXPECT_EQ(cell, 0u) << "nothing was stored through the old cell";
        // The count is read after the stop, so a second detach during shutdown would show as 2.
        lib.stop();
        EXPECT_EQ(detached, 1) << "the old segment is let go once, at the reset";
        rmi_shmseg_hooks.detach = nullptr;
        rmi_API.cluster = {};
    }
    close(l);
    unlink(path.c_str());
    rmdir((socdir + "/mc").c_str());
    rmdir(socdir.c_str());
    rmdir(dir);
}

}  // namespace

namespace {

// Stands for the segment: freed when it is detached.
std::atomic<uint32_t *> segment_block{nullptr};

// A heap block plays the segment and the hook frees it, so a store after the detach would hit
// freed memory, which a memory checker reports. The notifier thread keeps storing while the
// session ends, to make the two overlap.
TEST(Announcement, AManagerThreadStoringValuesWhileTheSegmentGoesNeverWritesIntoIt) {
    rmtest::LiveLibrary lib;
    segment_block = new uint32_t[4]();
    uint32_t *cell = segment_block.load() + 2;
    // The exchange hands the pointer to one caller. A repeated detach gets null, and deleting null
    // does nothing.
    rmi_shmseg_hooks.detach = [] { delete[] segment_block.exchange(nullptr); };
    rmi_rccp_t *cls = lib.cls(2);
    rmi_error_ctx_t ctx = rmtest::quiet();
    ASSERT_EQ(rmi_copy_methods_to_rccp(cls, nullptr, nullptr, &ctx), 0);
    cls->head.bound_session = &rmi_session;
    ASSERT_GE(cls->head.dyn_count, 1);
    rmi_dyn_attr_t &load = cls->head.dyn[0];
    load.var_type = HUB_COUNTER;
    load.monitoring = static_cast<uint8_t>(rmi_session.mask);
    load.cell = cell;
    load.cell_index = 8;
    rm_object_handle_t token = cls->head.caller_token;
    lib.start_dispatchers(1);
    lib.send(hello());
    Buffer b;
    ASSERT_TRUE(lib.read_message(&b));

    // A manager thread stores values all along, through the session's end.
    std::atomic<int> stored{0};
    std::atomic<bool> done{false};
    std::thread notifier([&] {
        rmi_error_ctx_t api{RMI_REPORT_NONE, 1, 0, nullptr};
        for (int32_t i = 1; !done; ++i) {
            rm_attribute_value v{0, PV_INT32, {}};
            v.rm_value.val_int32 = i;
            // Only calls that return 0 are counted, so refusals after the reset leave the count
            // alone.
            if (rmi_NotifyDynamicAttrsModified(token, &cls->head, &v, 1, &api) == 0) ++stored;
        }
    });
    // Polls once a millisecond for up to ten seconds. The condition is evaluated again at the end,
    // so one that comes true right at the deadline still counts.
    auto wait = [](const std::function<bool()> &until) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!until() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return until();
    };
    // Without a first successful store before the shutdown, the race might not be exercised at
    // all. This is an EXPECT because returning early would destroy a joinable std::thread, which
    // ends the process.
    EXPECT_TRUE(wait([&] { return stored > 0; })) << "awaited the first value stored";
    shutdown(lib.peer(), SHUT_WR);  // hubd goes away: the reset detaches the segment
    EXPECT_TRUE(wait([] { return segment_block == nullptr; })) << "awaited the detach";
    done = true;
    // The thread uses locals of this function by reference and reads the attribute, so it must be
    // joined before the checks below and before the function ends.
    notifier.join();
    EXPECT_EQ(load.cell, nullptr);
    EXPECT_EQ(load.monitoring, 0);
    lib.stop();
    rmi_shmseg_hooks.detach = nullptr;
    // Frees the block if the detach did not run; otherwise the pointer is already null.
    delete[] segment_block.exchange(nullptr);
}

}  // namespace
