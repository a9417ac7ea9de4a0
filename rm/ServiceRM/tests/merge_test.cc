// Merging reports and changes into a stored event, the change counters
// after each, undefine and the prune of old events.
#include <ctime>

#include "se_support.h"

namespace setest {
namespace {

// Drives a stored service event through repeated reports, attribute changes, peer changes,
// undefine and pruning, and checks what each leaves behind. Tests store an event with make(),
// which goes through define(), then report again with define() or change attributes with set(),
// and read the result back with field(). The change counter is the main witness: a change that
// takes effect raises it, and one that is ignored must leave it alone. Most checks therefore
// depend on order, since each compares with a counter read just before the step.
class MergeTest : public SeTest {
  protected:
    // Defines n and returns the stored resource's handle.
    pv_resource_handle_t make(const NodeSpec &n, const char *status = nullptr) {
        Input in = event(n, status);
        Err e;
        pv_resource_handle_t h = define(in, &e);
        EXPECT_EQ(e.id, 0);
        return h;
    }
    // Sets the attributes on the resource; the per-attribute answers.
    std::vector<std::pair<int, Err>> set(const pv_resource_handle_t &h, Input &in) {
        IdResp r;
        se->findSeRcp(h)->setAttributeValues(&r, in.data(), in.size());
        EXPECT_EQ(r.completed, 1);
        return r.answers;
    }
    pv_uint32_t counter(const pv_resource_handle_t &h) { return field(h, SE_ChangeCounter).u32(); }
};

TEST_F(MergeTest, ReportsOfTheSameNode) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    pv_uint32_t c0 = counter(h);

    // The same report again: same OrigTimestamp, DuplicateCount 0.
    Input same = event(n);
    // The returned handle isn't needed: the last check of this test shows that all five reports
    // ended in a single resource.
    define(same);
    SValue nodes = field(h, SE_Nodes);
    ASSERT_EQ(nodes.items.size(), 1u);
    EXPECT_EQ(nodes.items[0].items[N_DuplicateCount].u32(), 0u);
    EXPECT_EQ(counter(h), c0);

    // A new occurrence without LastTimestamp raises DuplicateCount by one.
    NodeSpec again = n;
    again.orig = "01/03/2020 11:00:00";
    Input next = event(again);
    define(next);
    nodes = field(h, SE_Nodes);
    EXPECT_EQ(nodes.items[0].items[N_DuplicateCount].u32(), 1u);
    // The new report's OrigTimestamp became the stored node's LastTimestamp.
    EXPECT_EQ(nodes.items[0].items[N_LastTimestamp].str, "01/03/2020 11:00:00");
    pv_uint32_t c1 = counter(h);
    EXPECT_GT(c1, c0);

    // A count given by the reporter is taken with its LastTimestamp.
    NodeSpec counted = n;
    // The reporter's count replaces the stored one: after 1 the result is 5, not 6.
    counted.dup = 5;
    counted.last = "01/04/2020 12:00:00";
    Input third = event(counted);
    define(third);
    nodes = field(h, SE_Nodes);
    EXPECT_EQ(nodes.items[0].items[N_DuplicateCount].u32(), 5u);
    EXPECT_EQ(nodes.items[0].items[N_LastTimestamp].str, "01/04/2020 12:00:00");
    EXPECT_GT(counter(h), c1);
    // And the same count again changes nothing.
    pv_uint32_t c2 = counter(h);
    Input fourth = event(counted);
    define(fourth);
    EXPECT_EQ(counter(h), c2);
    EXPECT_EQ(handles().size(), 1u);
}

TEST_F(MergeTest, NodesOfOtherReporters) {
    NodeSpec n;
    // The partition tells nodes apart here only with this class and operating system; the AIX part
    // below shows the contrast.
    n.errorClass = "OS";
    n.osType = "ULO";
    pv_resource_handle_t h = make(n);
    // The same event from another ULO partition is a node of its own.
    NodeSpec other = n;
    other.partitionId = "2";
    other.partitionName = "lpar2";
    Input second = event(other);
    pv_resource_handle_t h2 = define(second);
    // Both reports must return the same handle, compared byte by byte: the second partition adds a
    // node to the event, not a new event.
    EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);
    SValue nodes = field(h, SE_Nodes);
    ASSERT_EQ(nodes.items.size(), 2u);
    EXPECT_EQ(nodes.items[1].items[N_PartitionId].str, "2");
    // The node table has a source element per OS partition.
    size_t sources = 0;
    // The first field of a row is compared with "OS". The count is taken before the AIX events are
    // defined, so just the two ULO partitions are in it.
    for (const SValue &e : nodeTable())
        if (e.items[0].str == "OS") ++sources;
    EXPECT_EQ(sources, 2u);

    // From another operating system the partition does not count.
    NodeSpec aix = n;
    aix.osType = "AIX";
    // Another error code gives the AIX report an event of its own, apart from the one that already
    // has two nodes.
    aix.errorCode = "AIX1";
    pv_resource_handle_t a = make(aix);
    NodeSpec aix2 = aix;
    aix2.partitionId = "3";
    Input fromOther = event(aix2);
    define(fromOther);
    // Partition 3 was merged into the node of the first AIX report, so no second node appears.
    EXPECT_EQ(field(a, SE_Nodes).items.size(), 1u);
}

TEST_F(MergeTest, StatusRules) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    pv_uint32_t c0 = counter(h);
    Input open;
    open.add(SE_Status, SValue::text("OPEN"));  // the same in other case
    set(h, open);
    // Status is compared without regard to case, and the stored spelling stays "Open" instead of
    // becoming "OPEN".
    EXPECT_EQ(field(h, SE_Status).str, "Open");
    EXPECT_EQ(counter(h), c0);
    Input closed;
    closed.add(SE_Status, SValue::text("Closed"));
    set(h, closed);
    EXPECT_EQ(field(h, SE_Status).str, "Closed");
    pv_uint32_t c1 = counter(h);
    EXPECT_GT(c1, c0);
    // Closing is final: a later "Open" is dropped, and the counter shows that nothing was changed.
    Input reopen;
    reopen.add(SE_Status, SValue::text("Open"));
    set(h, reopen);
    EXPECT_EQ(field(h, SE_Status).str, "Closed");
    EXPECT_EQ(counter(h), c1);
    // ErrLogLabel is accepted and not applied.
    Input label;
    label.add(SE_ErrLogLabel, SValue::text("X"));
    auto answers = set(h, label);
    EXPECT_TRUE(answers.empty());
    // Passes when the attribute is absent as well as when it holds another value; just a stored
    // "X" fails.
    EXPECT_FALSE(field(h, SE_ErrLogLabel).present && field(h, SE_ErrLogLabel).str == "X");
}

TEST_F(MergeTest, SetChecksEachAttribute) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    Input in;
    // Six attributes go in and five answers come back, in input order. The first CalledHome is
    // accepted and gets no answer, so the answer at index 3 belongs to its repetition.
    in.add(SE_Variety, SValue::uint32(2))
        .add(SE_Status, SValue::uint32(3))
        .add(40, SValue::uint32(1))
        .add(SE_CalledHome, SValue::uint32(1))
        .add(SE_CalledHome, SValue::uint32(0))
        .add(SE_FRUListNew, SValue::sd({SValue::text("short")}));
    auto answers = set(h, in);
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_EQ(answers[0].second.id, SE_ERR_READ_ONLY);
    EXPECT_EQ(answers[1].second.id, SE_ERR_TYPE);
    EXPECT_EQ(answers[2].second.id, SE_ERR_INVALID_ATTR);
    EXPECT_EQ(answers[3].second.id, SE_ERR_DUPLICATE);
    EXPECT_EQ(answers[3].second.msg, 2);
    EXPECT_EQ(answers[4].second.id, SE_ERR_TYPE);
    // The first value, 1, was applied although the same request was refused other attributes; the
    // repeated one with 0 did not overwrite it.
    EXPECT_EQ(field(h, SE_CalledHome).u32(), 1u);
}

TEST_F(MergeTest, CommentsAndFRULists) {
    NodeSpec n;
    // This one part is the event's original list; the changes below are matched against it by
    // location.
    SValue frus = fruList({fru("P1-C1", "PN1", "ref1")});
    Input first = event(n, nullptr, &frus);
    pv_resource_handle_t h = define(first);
    auto comment = [](const char *text) {
        return SValue::sd({SValue::text("ce"), SValue::text(text), SValue::text("t")});
    };
    Input c1;
    c1.add(SE_CECommentsNew, comment("one"));
    set(h, c1);
    pv_uint32_t after1 = counter(h);
    set(h, c1);  // the same as the last one: nothing
    // A comment equal to the last stored one is not appended, so the counter stands still.
    EXPECT_EQ(counter(h), after1);
    Input c2;
    c2.add(SE_CECommentsNew, comment("two"));
    set(h, c2);
    EXPECT_EQ(field(h, SE_CEComments).items.size(), 2u);

    auto fruNew = [](const char *loc, const char *part, const char *time, const char *orig) {
        return SValue::sd(
            {SValue::text(loc), SValue::text(part), SValue::text(time), SValue::text(orig)});
    };
    // Replacing a part of the original list.
    Input replaced;
    // The lower-case location finds "P1-C1", and "Yes" directs the change at the original list.
    // The entry keeps its part PN1 and reference ref1, and gains the replaced mark and the new
    // part PN9.
    replaced.add(SE_FRUListNew, fruNew("p1-c1", "PN9", "now", "Yes"));
    set(h, replaced);
    SValue list = field(h, SE_FRUList);
    ASSERT_EQ(list.items.size(), 1u);
    EXPECT_EQ(list.items[0].items[1].str, "PN1");
    EXPECT_EQ(list.items[0].items[2].str, "Yes");
    EXPECT_EQ(list.items[0].items[3].str, "PN9");
    EXPECT_EQ(list.items[0].items[5].str, "ref1");
    // Nothing is added to the original list.
    pv_uint32_t before = counter(h);
    Input added;
    // No stored part is at P2-C2. With "yes" the change may only replace a part of the original
    // list, so it has no effect.
    added.add(SE_FRUListNew, fruNew("P2-C2", "PN3", "now", "yes"));
    set(h, added);
    EXPECT_EQ(field(h, SE_FRUList).items.size(), 1u);
    EXPECT_EQ(counter(h), before);
    // The additional list takes a part once.
    Input extra;
    // "No" sends the part to the additional list. It is set twice below, and the second time finds
    // it already there.
    extra.add(SE_FRUListNew, fruNew("P3", "PN4", "t1", "No"));
    set(h, extra);
    set(h, extra);
    SValue additional = field(h, SE_FRUListAdditional);
    ASSERT_EQ(additional.items.size(), 1u);
    EXPECT_EQ(additional.items[0].items[1].str, "PN4");
}

TEST_F(MergeTest, TwoNodeReportNeverMatchesAStoredNode) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    NodeSpec second = n;
    second.partitionId = "9";
    Input in;
    // The first element equals the stored node, and yet the event ends up with two nodes, not one.
    // It isn't three either, so the second element is not added.
    in.add(SE_CallHomeCandidate, SValue::text("Yes")).add(SE_Nodes, nodesOf({n, second}));
    pv_resource_handle_t h2 = define(in);
    EXPECT_EQ(std::memcmp(&h, &h2, sizeof h), 0);
    // Its first element was added as a node of its own.
    EXPECT_EQ(field(h, SE_Nodes).items.size(), 2u);
}

TEST_F(MergeTest, UndefineAnswersEachHandle) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    // The second handle is zeroed and names no resource, so it must get an error of its own
    // without stopping the first from being removed.
    pv_resource_handle_t list[2] = {h, pv_resource_handle_t{}};
    se->setLibraryToken(rmftest::fakeLibToken());
    // Drops the calls recorded so far, so that the count below covers the undefine alone.
    fake->clear();
    UndefineResp r;
    se->undefineResources(&r, nullptr, list, 2);
    se->setLibraryToken(nullptr);
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[0].id, 0);
    EXPECT_EQ(r.answers[1].id, SE_ERR_HANDLE);
    // The response is completed once for the whole list, not once for each handle.
    EXPECT_EQ(r.completed, 1);
    EXPECT_TRUE(handles().empty());
    EXPECT_EQ(se->findSeRcp(h), nullptr);
    int notified = 0;
    // The comparison yields 0 or 1, so the sum counts the matching calls.
    for (const auto &c : fake->calls()) notified += c.entry == "NotifyResourcesUndefined";
    EXPECT_EQ(notified, 1);
}

TEST_F(MergeTest, PruneRemovesOldEventsAtTheNextCreation) {
    const pv_int64_t now = 1700000000;
    // Static so that the lambda below can read it without a capture.
    static pv_int64_t clockNow;
    clockNow = now;
    seClock = [] { return clockNow; };
    auto stamp = [](pv_int64_t t) {
        time_t tt = static_cast<time_t>(t);
        struct tm tm;
        // The stamps are in local time, in the same month/day/year form as the other timestamps of
        // these tests.
        localtime_r(&tt, &tm);
        char buf[32];
        strftime(buf, sizeof buf, "%m/%d/%Y %H:%M:%S", &tm);
        return std::string(buf);
    };
    NodeSpec first;  // ChangeCounter 0: never pruned
    first.orig = stamp(now - 200 * 86400);
    first.errorCode = "zero";
    pv_resource_handle_t h0 = make(first);
    NodeSpec old = first;
    old.errorCode = "old";
    // The limit lies between this event's 91 days and the 89 days of the young one below.
    old.orig = stamp(now - 91 * 86400);
    pv_resource_handle_t hOld = make(old);
    NodeSpec young = first;
    young.errorCode = "young";
    young.orig = stamp(now - 89 * 86400);
    // This creation prunes the old event. The next one gives the prune a chance at the young event
    // too, which must survive it.
    pv_resource_handle_t hYoung = make(young);
    NodeSpec garbled = first;
    garbled.errorCode = "garbled";
    // A timestamp that can't be read does not keep the event from being defined: make() expects no
    // error.
    garbled.orig = "not a time";
    pv_resource_handle_t hGarbled = make(garbled);
    ASSERT_EQ(field(h0, SE_ChangeCounter).u32(), 0u);
    // The old one went when the next one was created.
    std::vector<pv_resource_handle_t> left = handles();
    auto has = [&](const pv_resource_handle_t &h) {
        for (const auto &x : left)
            if (std::memcmp(&x, &h, sizeof h) == 0) return true;
        return false;
    };
    EXPECT_TRUE(has(h0));
    EXPECT_FALSE(has(hOld));
    EXPECT_TRUE(has(hYoung));
    EXPECT_TRUE(has(hGarbled));
    // The handle must no longer lead to an object either, besides being gone from the list.
    EXPECT_EQ(se->findSeRcp(hOld), nullptr);
}

}  // namespace
}  // namespace setest

namespace setest {
namespace {

// mc_attribute_t records over an Input's values (names from the ids).
std::vector<mc_attribute_t> mcRecords(Input &in) {
    // The values are copied as they stand, so the strings and structures they point to still
    // belong to in, which must outlive the records.
    std::vector<mc_attribute_t> out;
    for (pv_uint32_t i = 0; i < in.size(); ++i) {
        rm_attribute_value &v = in.data()[i];
        out.push_back({const_cast<pv_char_t *>(serviceEventAttrName(v.rm_attribute_id)),
                       static_cast<pv_int32_t>(v.rm_attribute_id), v.rm_data_type, v.rm_value});
    }
    return out;
}

TEST_F(MergeTest, ChangesFromPeersFindTheirEventByOccurrence) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    // Another status of the same occurrence; only the named attribute
    // is looked at.
    NodeSpec same = n;
    same.errorCode = n.errorCode;
    Input change = event(same, "Closed");
    // Differs from the stored event too, but is left out of the names below, so it must not be
    // applied.
    change.add(SE_CalledHome, SValue::uint32(1));
    std::vector<mc_attribute_t> attrs = mcRecords(change);
    // The list of changed names is a count followed by an array of that many strings, here 1 and
    // "Status".
    SValue names =
        SValue::sd({SValue::int32(1), SValue::array(PV_CHAR_PTR_ARRAY, {SValue::text("Status")})});
    pv_value_t cell = toPv(names);
    mc_attribute_t changed{const_cast<pv_char_t *>("ConfigChangedName"), 4, PV_SD_PTR, cell};
    // False means success here; the malformed change at the end returns true.
    EXPECT_FALSE(
        se->intChangeResource(&changed, attrs.data(), static_cast<pv_uint32_t>(attrs.size())));
    // The record above only borrows this value, so it is freed after the call.
    freePv(PV_SD_PTR, &cell);
    EXPECT_EQ(field(h, SE_Status).str, "Closed");
    EXPECT_EQ(field(h, SE_CalledHome).u32(), 0u) << "not among the changed names";
    EXPECT_EQ(handles().size(), 1u);

    // An occurrence nobody stored makes a new event.
    NodeSpec unknown = n;
    // Time, sequence number and error code all differ from the stored event. Without a list of
    // changed names, as in the call below, the whole event is taken.
    unknown.orig = "01/05/2020 09:00:00";
    unknown.seq = 99;
    unknown.errorCode = "NEW";
    Input fresh = event(unknown);
    std::vector<mc_attribute_t> freshAttrs = mcRecords(fresh);
    EXPECT_FALSE(se->intChangeResource(nullptr, freshAttrs.data(),
                                       static_cast<pv_uint32_t>(freshAttrs.size())));
    EXPECT_EQ(handles().size(), 2u);

    // A malformed change from a peer fails and changes nothing.
    Input bad;
    // A node of a single text field, far short of the 27 fields of a complete one.
    bad.add(SE_Nodes, SValue::array(PV_SD_PTR_ARRAY, {SValue::sd({SValue::text("x")})}));
    std::vector<mc_attribute_t> badAttrs = mcRecords(bad);
    EXPECT_TRUE(se->intChangeResource(nullptr, badAttrs.data(), 1));
    EXPECT_EQ(handles().size(), 2u);
}

TEST_F(MergeTest, MonitoredConfigChangedNameCarriesTheChangedNames) {
    NodeSpec n;
    pv_resource_handle_t h = make(n);
    ServiceEventRcp *rcp = se->findSeRcp(h);
    ASSERT_NE(rcp, nullptr);
    rcp->setLibraryToken(rmftest::fakeLibToken());
    ValueResp started;
    // Two attributes are asked for and each is answered separately: 4, the id ConfigChangedName
    // has above, gets a value, and 7 is refused as invalid.
    rm_monitoring_data watch[2] = {{4, 0}, {7, 0}};
    rcp->startMonitoringResourceAttrs(&started, watch, 2);
    ASSERT_EQ(started.errors.size(), 1u);
    EXPECT_EQ(started.errors[0].second.id, SE_ERR_INVALID_ATTR);
    ASSERT_EQ(started.values.size(), 1u);
    // The value's first field is the number of changed names.
    EXPECT_EQ(started.values[0].second.items[0].u32(), 0u);  // nothing changed yet

    // A repeated occurrence changes the node and its duplicate count: the
    // names go out and the list is emptied.
    fake->clear();
    NodeSpec again = n;
    again.orig = "01/03/2020 11:00:00";
    Input next = event(again);
    define(next);
    int dynamic = 0, persistent = 0;
    for (const auto &c : fake->calls()) {
        dynamic += c.entry == "NotifyDynamicResourceAttrsModified";
        persistent += c.entry == "NotifyPersistentResourceAttrsModified";
    }
    // Several attributes changed, but they go out together in one notification of each kind.
    EXPECT_EQ(dynamic, 1);
    EXPECT_EQ(persistent, 1);
    // Once the names were sent the count is back to 0, so the next notification doesn't repeat
    // them.
    EXPECT_EQ(rcp->configChangedName().items[0].u32(), 0u);
    rcp->setLibraryToken(nullptr);
}

}  // namespace
}  // namespace setest
