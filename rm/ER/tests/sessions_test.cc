// The condition class's slot tables: growth keeping indexes, reuse of the
// lowest free slot, the states of a session entry over a scripted client
// library, tokens and the dropped-event pairs, managed node names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CondSessions.h"

namespace {

// The client library's session calls, scripted.
struct Script {
    // A start is recorded before it can be refused, so failed attempts count here too.
    std::vector<std::string> starts;  // "local" or the contact's host and port
    std::vector<mc_sess_hndl_t> ends;
    // How many of the coming starts to refuse. A refused start uses one up: with 1, the next call
    // fails and the one after it succeeds.
    int failStarts = 0;
    // Handles count up from 0x100 and a refused start takes none, so a handle's value tells which
    // successful start gave it.
    mc_sess_hndl_t next = 0x100;
};
// The call table holds plain functions without a context argument, so start() and end() reach the
// running test's script through this global.
Script *script = nullptr;

int start(pv_contact_t *contacts, pv_uint32_t count, mc_session_opts_t options,
          mc_sess_hndl_t *session) {
    EXPECT_EQ(options, MC_SESSION_OPTS_LOCAL_SCOPE);
    if (count == 0) {
        EXPECT_EQ(contacts, nullptr);
        script->starts.push_back("local");
    } else {
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(contacts[0].type, PV_CONTACT_IP);
        script->starts.push_back(std::string(contacts[0].point.IP_point.name) + ":" +
                                 std::to_string(contacts[0].point.IP_point.port));
    }
    if (script->failStarts > 0) {
        --script->failStarts;
        // The id 0x40001 set here is the one that rebuildSession is expected to hand back.
        return cu_set_error_1(0x40001, nullptr, "pv_mc.cat", 1, 2, "2610-602 no contact");
    }
    *session = script->next++;
    return 0;
}

int end(mc_sess_hndl_t session) {
    script->ends.push_back(session);
    return 0;
}

// Just start and end are filled in. A test that led the table into any other client call would go
// through a null pointer.
const ERClientCalls kCalls = {start,   end,     nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr};

class Sessions : public ::testing::Test {
  protected:
    void SetUp() override { script = &s; }
    // Tables are locals of the test bodies, so their destructors have called end() through this
    // pointer before it is cleared.
    void TearDown() override { script = nullptr; }
    Script s;
};

TEST_F(Sessions, LocalStartsAtOnceRemoteWaitsForItsRebuild) {
    CondSessions table(&kCalls);
    mc_sess_hndl_t *handle = nullptr;
    int local = table.establishSession("localnode", handle);
    // The entry "local" means that start() got a count of zero and no contacts.
    EXPECT_EQ(s.starts, (std::vector<std::string>{"local"}));
    EXPECT_EQ(handle, table.getSession(local));
    EXPECT_EQ(*handle, 0x100u);
    EXPECT_EQ(table.isSessValid(local), 1u);
    EXPECT_EQ(table.hasFirstStart(local), 1u);
    EXPECT_EQ(table.getRefCnt(local), 0);

    int remote = table.establishSession("nodeB", handle);
    EXPECT_EQ(s.starts.size(), 1u) << "nothing opened for another node";
    EXPECT_EQ(*handle, 0u);
    EXPECT_EQ(table.isSessValid(remote), 0u);
    EXPECT_EQ(table.hasFirstStart(remote), 0u);

    EXPECT_EQ(table.rebuildSession("nodeC", handle), -2) << "unknown";
    EXPECT_EQ(s.starts.size(), 1u);
    // Both calls return -2, so the number of starts tells them apart: an unknown name opens
    // nothing, while a known entry with no references is started although the result is not 0.
    EXPECT_EQ(table.rebuildSession("nodeB", handle), -2) << "no registration uses it";
    EXPECT_EQ(s.starts.back(), "nodeB:0") << "an IP contact, port left to the service";
    EXPECT_EQ(table.isSessValid(remote), 1u) << "restarted all the same";
    EXPECT_EQ(table.hasFirstStart(remote), 1u);
    EXPECT_EQ(*table.getSession(remote), 0x101u);

    // With a reference held, the result reports the start itself: the error id while failStarts is
    // 1, then 0 once that failure is used up.
    table.incRefCnt(remote);
    s.failStarts = 1;
    int rc = table.rebuildSession("nodeB", handle);
    EXPECT_EQ(rc, 0x40001) << "the library's error id";
    EXPECT_EQ(*table.getSession(remote), 0u);
    EXPECT_EQ(table.isSessValid(remote), 0u);
    EXPECT_EQ(table.rebuildSession("nodeB", handle), 0);

    // A failed local start leaves the entry without a session.
    CondSessions other(&kCalls);
    s.failStarts = 1;
    int failed = other.establishSession("localnode", handle);
    EXPECT_EQ(*handle, 0u);
    EXPECT_EQ(other.isSessValid(failed), 0u);
    // The flag tells that a start was tried, not that it succeeded; isSessValid answers the second
    // question.
    EXPECT_EQ(other.hasFirstStart(failed), 1u);
}

TEST_F(Sessions, ReferencesEndTheSessionButKeepTheEntryAndItsHandle) {
    std::vector<mc_sess_hndl_t> ended;
    {
        CondSessions table(&kCalls);
        mc_sess_hndl_t *handle = nullptr;
        int local = table.establishSession("localnode", handle);
        int remote = table.establishSession("nodeB", handle);
        table.incRefCnt(local);
        table.incRefCnt(remote);
        EXPECT_EQ(table.decRefCnt(remote), 0);
        EXPECT_TRUE(s.ends.empty()) << "an entry without a session ends nothing";
        EXPECT_EQ(table.decRefCnt(local), 0);
        EXPECT_EQ(s.ends, (std::vector<mc_sess_hndl_t>{0x100}));
        EXPECT_EQ(table.findIdByName("localnode"), local) << "the entry stays";
        // The ended session's value still finds the entry, so a hit by handle does not prove a
        // live session. Callers need isSessValid for that.
        EXPECT_EQ(table.findIdBySess(0x100), local) << "and its handle value";
        EXPECT_EQ(table.isSessValid(local), 0u);
        // Neither call may touch a session: 999 lies beyond the slots, and 5 lies within them but
        // holds no entry.
        EXPECT_EQ(table.decRefCnt(999), 0) << "outside the table";
        EXPECT_EQ(table.decRefCnt(5), 0) << "a free slot";
        EXPECT_EQ(table.getSession(5), nullptr);
        EXPECT_EQ(table.getNodeName(40), nullptr);

        // Both entries have no references left, yet they get valid sessions again. Clearing the
        // list drops the earlier end of 0x100, so what is counted below comes from the destructor
        // alone.
        table.rebuildSession("localnode", handle);
        table.rebuildSession("nodeB", handle);
        s.ends.clear();
    }
    EXPECT_EQ(s.ends.size(), 2u) << "the destructor ends every valid session";
}

TEST_F(Sessions, GrowthKeepsIndexesAndTheLowestFreeSlotIsReused) {
    CondSessions table(&kCalls);
    mc_sess_hndl_t *handle = nullptr;
    // Entries 0 to 19 fill the first 20 slots exactly. The next one takes index 20 and forces the
    // growth to 40.
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(table.establishSession(("n" + std::to_string(i)).c_str(), handle), i);
    EXPECT_EQ(table.numSlots(), 20);
    EXPECT_EQ(table.establishSession("n20", handle), 20);
    EXPECT_EQ(table.numSlots(), 40);
    // The index serves as the entry's id in later calls, so growth must not renumber entries.
    for (int i = 0; i <= 20; ++i)
        EXPECT_EQ(table.findIdByName(("n" + std::to_string(i)).c_str()), i);
    table.cleanSession(3);
    table.cleanSession(7);
    EXPECT_EQ(table.getNodeName(3), nullptr);
    // 21 entries less the two cleaned ones leave 19, while the slots stay at 40. New entries then
    // fill 3 and 7, and the next goes to 21 because 0 to 20 are taken again.
    EXPECT_EQ(table.getNumSess(), 19);
    EXPECT_EQ(table.establishSession("again", handle), 3);
    EXPECT_EQ(table.establishSession("later", handle), 7);
    EXPECT_EQ(table.establishSession("end", handle), 21);

    RegList tokens;
    std::vector<EventToken *> made;
    // The 41st token no longer fits in 40 slots. Ending at 80 fits doubling; growth by 20 slots
    // would have stopped at 60.
    for (int i = 0; i < 41; ++i) made.push_back(tokens.createToken(i));
    EXPECT_EQ(tokens.numSlots(), 80);
    // The pointers are compared, not the contents: growth may move the slots but not the tokens,
    // because callers hold on to them.
    for (int i = 0; i < 41; ++i) EXPECT_EQ(tokens.getTokenByIndex(i), made[i]);

    ManagedNodeList nodes;
    for (int i = 0; i < 21; ++i) nodes.addNodeName(("m" + std::to_string(i)).c_str());
    EXPECT_EQ(nodes.numSlots(), 40);
    EXPECT_STREQ(nodes.getNodeName(20), "m20");
    EXPECT_STREQ(nodes.getNodeName(0), "m0");
}

TEST(EventTokens, NewTokensRegListLookupsAndDroppedPairs) {
    EventToken fresh;
    // No node is -1 and not 0, since 0 is a valid node index.
    EXPECT_EQ(fresh.nodeId, -1);
    EXPECT_EQ(fresh.regId, 0u);
    EXPECT_EQ(fresh.pRcp, nullptr);
    EXPECT_EQ(fresh.isRegistered, 0u);

    RegList list;
    EventToken *a = list.createToken(4);
    EventToken *b = list.createToken(9);
    EXPECT_EQ(a->nodeId, 4);
    EXPECT_EQ(a->regId, 0u);
    EXPECT_NE(a->serial, b->serial);
    EXPECT_NE(a->serial, 0u);
    EXPECT_EQ(list.getTokenByNodeId(9), b);
    // Copied here because b may not be read once the token at index 1 has been deleted below.
    std::uint64_t old = b->serial;
    EXPECT_EQ(list.getTokenByNodeId(5), nullptr);
    EXPECT_EQ(list.deleteTokenByNodeId(5), -1);
    EXPECT_EQ(list.deleteTokenByNodeId(4), 0);
    EXPECT_EQ(list.getTokenByIndex(0), nullptr);
    EXPECT_EQ(list.deleteTokenByIndex(0), -1) << "a free slot";
    EXPECT_EQ(list.deleteTokenByIndex(1), 0);
    EXPECT_EQ(list.getTokenByNodeId(9), nullptr);
    // A token made where an old one was is another token.
    EventToken *c = list.createToken(9);
    // The new token has the same node id and may even get the same address, so the serial is what
    // tells it from the deleted one.
    EXPECT_NE(c->serial, old);

    SessEventTokens pairs;
    const mc_sess_hndl_t S = 0x1201, other = 0x1301;
    pairs.createToken(S, 11);
    pairs.createToken(other, 12);
    EXPECT_EQ(pairs.isTokenExisted(S, 11), 1);
    EXPECT_EQ(pairs.isTokenExisted(S, 12), 0) << "the session with another token";
    EXPECT_EQ(pairs.isTokenExisted(other, 11), 0) << "the token with another session";
    pairs.createToken(S, 11);
    pairs.createToken(S, 13);
    pairs.deleteTokenByToken(S, 11);
    // The pair was stored twice and one deletion removes one copy; a second event dropped with the
    // same pair would otherwise be forgotten.
    EXPECT_EQ(pairs.isTokenExisted(S, 11), 1) << "only the first of two equal pairs goes";
    pairs.deleteTokensBySess(S);
    EXPECT_EQ(pairs.isTokenExisted(S, 11), 0);
    EXPECT_EQ(pairs.isTokenExisted(S, 13), 0);
    EXPECT_EQ(pairs.isTokenExisted(other, 12), 1) << "other sessions keep theirs";
    // One pair of the other session is still stored, so these 25 make 26, which passes 20 slots
    // and gives 40. The last of them, 124, lies behind the growth.
    for (int i = 0; i < 25; ++i) pairs.createToken(S, 100 + i);
    EXPECT_EQ(pairs.numSlots(), 40);
    EXPECT_EQ(pairs.isTokenExisted(S, 124), 1);
}

TEST(ManagedNodes, NullNamesDuplicatesAndRemoval) {
    ManagedNodeList nodes;
    // The result is a status and not a slot index: a null name, a first name and a duplicate all
    // give 0.
    EXPECT_EQ(nodes.addNodeName(nullptr), 0);
    EXPECT_EQ(nodes.getNodeName(0), nullptr) << "a null name adds nothing";
    EXPECT_EQ(nodes.addNodeName("n1"), 0);
    EXPECT_EQ(nodes.addNodeName("n1"), 0);
    EXPECT_STREQ(nodes.getNodeName(1), "n1") << "stored twice";
    EXPECT_EQ(nodes.removeNodeName("n1"), 0);
    EXPECT_EQ(nodes.getNodeName(0), nullptr) << "the first goes";
    EXPECT_EQ(nodes.isNodeNameExisted("n1"), 1);
    EXPECT_EQ(nodes.removeNodeName("n1"), 0);
    EXPECT_EQ(nodes.isNodeNameExisted("n1"), 0);
    EXPECT_EQ(nodes.removeNodeName("n1"), -1);
    EXPECT_EQ(nodes.addNodeName("n2"), 0);
    EXPECT_STREQ(nodes.getNodeName(0), "n2") << "the lowest free slot";
}

}  // namespace
