/*
 * Keeps four small tables, searched by linear scan, whose entries are allocated here and freed by
 * the table that holds them. A session entry is made once per node: the local one starts its
 * session straight away, another node's entry waits without one until rebuildSession starts it in
 * the same entry. Ending a session only marks the entry, so index, name and handle can still be
 * looked up until cleanSession or the destructor frees it. Event tokens take their serial from one
 * process-wide counter, and deleting a token also withdraws what was published under that serial.
 */
#include "CondSessions.h"

#include <atomic>
#include <new>

#include "erd_trace.h"

namespace {

constexpr const char kLocalNode[] = "localnode";

// A null name counts as the local node here, whereas findIdByName answers -1 for null.
bool isLocal(const char *name) { return name == nullptr || std::strcmp(name, kLocalNode) == 0; }

// Starts at 1, so that 0 is never handed out as a serial.
std::atomic<std::uint64_t> nextSerial{1};

}  // namespace

CondSessions::CondSessions(const ERClientCalls *calls) : pItsCalls(calls) {}

CondSessions::~CondSessions() {
    // Must come before the loop, since ending a session needs the handle stored in its entry.
    endAllSessions();
    for (int i = 0; i < itsTable.numSlots; ++i) {
        CondSessInfo *s = itsTable.at(i);
        if (s == nullptr) continue;
        std::free(s->nodeName);
        delete s;
        itsTable.set(i, nullptr);
    }
}

int CondSessions::establishSession(const char *nodeName, mc_sess_hndl_t *&sessHndl) {
    // The slot is secured before anything is allocated, so a failure to grow the table leaks
    // nothing. With all 20 slots taken this returns 20 and the table then has 40.
    int index = itsTable.freeSlot();
    auto *entry = new (std::nothrow) CondSessInfo{nullptr, 0, 0, 0, 0};
    if (entry == nullptr) throw CNoMemoryV1();
    const char *name = nodeName ? nodeName : kLocalNode;
    entry->nodeName = strdup(name);
    if (entry->nodeName == nullptr) {
        delete entry;
        throw CNoMemoryV1();
    }
    itsTable.set(index, entry);
    // Stays 1 for any node but the local one, so such an entry is stored with handle 0, isValid 0
    // and firstStart 0.
    int rc = 1;
    if (std::strcmp(name, kLocalNode) == 0) {
        rc = startHUBsession(name, &entry->sessHndl);
        entry->firstStart = 1;
    }
    if (rc == 0) {
        entry->isValid = 1;
    } else {
        entry->sessHndl = 0;
        entry->isValid = 0;
    }
    // Points into the entry, not into the slot array, so it survives growth of the table and sees
    // the handle that a rebuild writes. It dangles once cleanSession frees the entry.
    sessHndl = &entry->sessHndl;
    return index;
}

int CondSessions::startHUBsession(const char *nodeName, mc_sess_hndl_t *sessHndl) {
    if (pTrace) pTrace->recordId(kErdInfo, 1, kErdTraceSessStartEnter);
    int rc;
    if (isLocal(nodeName)) {
        rc = pItsCalls->startSession(nullptr, 0, MC_SESSION_OPTS_LOCAL_SCOPE, sessHndl);
    } else {
        pv_contact_t contact;
        std::memset(&contact, 0, sizeof contact);
        contact.type = PV_CONTACT_IP;
        contact.point.IP_point.name = const_cast<char *>(nodeName);
        contact.point.IP_point.port = 0;
        rc = pItsCalls->startSession(&contact, 1, MC_SESSION_OPTS_LOCAL_SCOPE, sessHndl);
    }
    if (pTrace) {
        if (rc == 0)
            pTrace->recordUint32(kErdInfo, 1, kErdTraceSessStarted, *sessHndl);
        else
            pTrace->recordError(kErdErrors, 1, kErdTraceSessError, "mc_start_session", __LINE__,
                                __FILE__);
        pTrace->recordInt32(kErdInfo, 1, kErdTraceSessStartExit, rc);
    }
    return rc;
}

int CondSessions::endAllSessions() {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        CondSessInfo *s = itsTable.at(i);
        // Entries already marked by invalidateAll are skipped, so a session whose handle was given
        // to the caller is not ended a second time here.
        if (s != nullptr && s->isValid == 1) endSession(i);
    }
    return 0;
}

std::vector<mc_sess_hndl_t> CondSessions::invalidateAll() {
    std::vector<mc_sess_hndl_t> handles;
    for (int i = 0; i < itsTable.numSlots; ++i) {
        CondSessInfo *s = itsTable.at(i);
        if (s == nullptr || s->isValid != 1) continue;
        s->isValid = 0;
        handles.push_back(s->sessHndl);
    }
    return handles;
}

// Does not look at isValid itself; endAllSessions and decRefCnt check it before they call.
int CondSessions::endSession(int index) {
    mc_sess_hndl_t *handle = getSession(index);
    if (handle == nullptr) return 0;
    if (pTrace) pTrace->recordUint32(kErdInfo, 1, kErdTraceSessEndEnter, *handle);
    // Cleared before the call and whatever its result, so an end that fails is not tried again by
    // endAllSessions.
    itsTable.at(index)->isValid = 0;
    // The handle stays, so that findIdBySess still knows the entry.
    int rc = pItsCalls->endSession(*handle);
    if (pTrace) {
        if (rc == 0)
            pTrace->recordUint32(kErdInfo, 1, kErdTraceSessEnded, *handle);
        else
            pTrace->recordError(kErdErrors, 1, kErdTraceSessError, "mc_end_session", __LINE__,
                                __FILE__);
        pTrace->recordInt32(kErdInfo, 1, kErdTraceSessEndExit, rc);
    }
    return rc;
}

// The second argument is left untouched. The new handle goes into the existing entry, so the index
// and pointers from getSession stay good.
int CondSessions::rebuildSession(const char *nodeName, mc_sess_hndl_t *&) {
    int index = findIdByName(nodeName);
    if (index < 0) return -2;
    CondSessInfo *entry = itsTable.at(index);
    int rc = startHUBsession(entry->nodeName, &entry->sessHndl);
    if (rc == 0) {
        entry->isValid = 1;
    } else {
        entry->sessHndl = 0;
        entry->isValid = 0;
    }
    if (entry->firstStart == 0) entry->firstStart = 1;
    // Tested after the start, so -2 can come back with a session that is up: refCnt 0 and a start
    // result of 0 give isValid 1 and a return of -2.
    if (entry->refCnt == 0) return -2;
    return rc;
}

int CondSessions::findIdByName(const char *nodeName) const {
    if (nodeName == nullptr) return -1;
    for (int i = 0; i < itsTable.numSlots; ++i) {
        CondSessInfo *s = itsTable.at(i);
        if (s != nullptr && std::strcmp(s->nodeName, nodeName) == 0) return i;
    }
    return -1;
}

// Does not test isValid, so ended sessions match too. Entries without a session hold 0, so looking
// up 0 finds the first of those.
int CondSessions::findIdBySess(mc_sess_hndl_t sess) const {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        CondSessInfo *s = itsTable.at(i);
        if (s != nullptr && s->sessHndl == sess) return i;
    }
    return -1;
}

// Counts entries, ended ones included. It is no bound for indexes, as slots may have gaps; loop up
// to numSlots() instead.
int CondSessions::getNumSess() const {
    int n = 0;
    for (int i = 0; i < itsTable.numSlots; ++i)
        if (itsTable.at(i) != nullptr) ++n;
    return n;
}

mc_sess_hndl_t *CondSessions::getSession(int index) const {
    CondSessInfo *s = itsTable.at(index);
    return s ? &s->sessHndl : nullptr;
}

const char *CondSessions::getNodeName(int index) const {
    CondSessInfo *s = itsTable.at(index);
    return s ? s->nodeName : nullptr;
}

pv_int32_t CondSessions::decRefCnt(int index) {
    CondSessInfo *s = itsTable.at(index);
    if (s == nullptr) return 0;
    pv_int32_t n = --s->refCnt;
    // Only the step from 1 to 0 ends the session; the entry stays, ready for rebuildSession. A
    // further call would take the count to -1 and end nothing.
    if (n == 0 && s->isValid == 1) endSession(index);
    return n;
}

// Frees the entry without ending its session. The index becomes free for the next
// establishSession, so no token may still carry it as its nodeId.
int CondSessions::cleanSession(int index) {
    CondSessInfo *s = itsTable.at(index);
    if (s == nullptr) return 0;
    std::free(s->nodeName);
    delete s;
    itsTable.set(index, nullptr);
    return 0;
}

// Relaxed order is enough: the serial only has to be unique, and no other data is ordered by it.
EventToken::EventToken() : serial(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

RegList::~RegList() {
    for (int i = 0; i < itsTable.numSlots; ++i) delete itsTable.at(i);
}

// Does not look for an existing token of the node. A second one would stay hidden behind the one
// in the lower slot, which getTokenByNodeId returns.
EventToken *RegList::createToken(pv_int32_t nodeId) {
    int index = itsTable.freeSlot();
    auto *token = new (std::nothrow) EventToken();
    if (token == nullptr) throw CNoMemoryV1();
    token->nodeId = nodeId;
    itsTable.set(index, token);
    return token;
}

int RegList::deleteTokenByNodeId(pv_int32_t nodeId) {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        EventToken *t = itsTable.at(i);
        if (t != nullptr && t->nodeId == nodeId) {
            delete t;
            itsTable.set(i, nullptr);
            return 0;
        }
    }
    return -1;
}

EventToken *RegList::getTokenByNodeId(pv_int32_t nodeId) const {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        EventToken *t = itsTable.at(i);
        if (t != nullptr && t->nodeId == nodeId) return t;
    }
    return nullptr;
}

int RegList::deleteTokenByIndex(int index) {
    EventToken *t = itsTable.at(index);
    if (t == nullptr) return -1;
    delete t;
    itsTable.set(index, nullptr);
    return 0;
}

SessEventTokens::~SessEventTokens() {
    for (int i = 0; i < itsTable.numSlots; ++i) delete itsTable.at(i);
}

int SessEventTokens::createToken(mc_sess_hndl_t sess, std::uint64_t token) {
    int index = itsTable.freeSlot();
    auto *pair = new (std::nothrow) SessToken{sess, token};
    if (pair == nullptr) throw CNoMemoryV1();
    itsTable.set(index, pair);
    return 0;
}

// Goes through the whole table, since one session can have many pairs.
int SessEventTokens::deleteTokensBySess(mc_sess_hndl_t sess) {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        SessToken *p = itsTable.at(i);
        if (p != nullptr && p->sess == sess) {
            delete p;
            itsTable.set(i, nullptr);
        }
    }
    return 0;
}

int SessEventTokens::deleteTokenByToken(mc_sess_hndl_t sess, std::uint64_t token) {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        SessToken *p = itsTable.at(i);
        if (p != nullptr && p->sess == sess && p->token == token) {
            delete p;
            itsTable.set(i, nullptr);
            // Removes one pair only. A pair added twice is still found by isTokenExisted after one
            // call, and its events go on being dropped until the second.
            break;
        }
    }
    return 0;
}

int SessEventTokens::isTokenExisted(mc_sess_hndl_t sess, std::uint64_t token) const {
    for (int i = 0; i < itsTable.numSlots; ++i) {
        SessToken *p = itsTable.at(i);
        if (p != nullptr && p->sess == sess && p->token == token) return 1;
    }
    return 0;
}

ManagedNodeList::~ManagedNodeList() {
    for (int i = 0; i < itsTable.numSlots; ++i) std::free(itsTable.at(i));
}

// Does not check for duplicates: a name added twice takes two slots, and isNodeNameExisted still
// finds it after one removeNodeName.
int ManagedNodeList::addNodeName(const char *name) {
    if (name == nullptr) return 0;
    try {
        int index = itsTable.freeSlot();
        char *copy = strdup(name);
        if (copy == nullptr) return -1;
        itsTable.set(index, copy);
    } catch (const CNoMemoryV1 &) {
        return -1;
    }
    return 0;
}

int ManagedNodeList::removeNodeName(const char *name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < itsTable.numSlots; ++i) {
        char *n = itsTable.at(i);
        if (n != nullptr && std::strcmp(n, name) == 0) {
            std::free(n);
            itsTable.set(i, nullptr);
            return 0;
        }
    }
    return -1;
}

int ManagedNodeList::isNodeNameExisted(const char *name) const {
    if (name == nullptr) return 0;
    for (int i = 0; i < itsTable.numSlots; ++i) {
        const char *n = itsTable.at(i);
        if (n != nullptr && std::strcmp(n, name) == 0) return 1;
    }
    return 0;
}
