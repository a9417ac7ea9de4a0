// The small tables under the condition class's registrations: the client
// sessions with the monitoring daemons (CondSessions, one per node name),
// the event tokens of one condition (RegList of EventToken), the pairs of
// session and token whose events are to be dropped (SessEventTokens), and
// the names of the managed nodes (ManagedNodeList).
//
// Every table is a slot table: 20 null slots at first, the lowest free slot
// taken, the array doubled when full, slots never compacted, so an index
// stays valid for its entry's life (a session's index is its node id
// elsewhere). Nothing here locks: the condition class holds its class lock
// around CondSessions, RegList and ManagedNodeList, and condGblMutex around
// SessEventTokens.
//
// Event tokens carry a serial that no other token of the process ever has:
// the dropped-event pairs hold serials, never addresses, so that a new
// token at a reused address is not taken for an old one, and a token freed
// by an unregistration is never read by a late event.
#ifndef PV_ER_COND_SESSIONS_H
#define PV_ER_COND_SESSIONS_H

#include <pv/cu.h>
#include <pv/dev.h>
#include <pv/mc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ERClient.h"

// A slot table of pointers to T (not owning: each class frees its own).
template <typename T>
class ERSlotTable {
  public:
    static constexpr int kInitialSlots = 20;
    // CNoMemoryV1 when the array cannot be had.
    ERSlotTable() : numSlots(kInitialSlots) {
        pSlots = static_cast<T **>(std::calloc(kInitialSlots, sizeof(T *)));
        if (pSlots == nullptr) throw CNoMemoryV1();
    }
    ~ERSlotTable() { std::free(pSlots); }
    ERSlotTable(const ERSlotTable &) = delete;
    ERSlotTable &operator=(const ERSlotTable &) = delete;

    // The lowest free index, doubling the array when every slot is taken;
    // CNoMemoryV1 when it cannot grow (nothing changed then).
    int freeSlot() {
        for (int i = 0; i < numSlots; ++i)
            if (pSlots[i] == nullptr) return i;
        auto **grown =
            static_cast<T **>(std::calloc(static_cast<size_t>(numSlots) * 2, sizeof(T *)));
        if (grown == nullptr) throw CNoMemoryV1();
        std::memcpy(grown, pSlots, static_cast<size_t>(numSlots) * sizeof(T *));
        std::free(pSlots);
        pSlots = grown;
        int first = numSlots;
        numSlots *= 2;
        return first;
    }
    T *at(int i) const { return i >= 0 && i < numSlots ? pSlots[i] : nullptr; }
    void set(int i, T *value) { pSlots[i] = value; }

    int numSlots;

  private:
    T **pSlots;
};

struct CondSessInfo {
    char *nodeName;           // "localnode" for this node
    mc_sess_hndl_t sessHndl;  // 0 while there is no session
    pv_uint32_t isValid;      // 1 while the session is established
    pv_uint32_t firstStart;   // 1 once a first start was tried
    pv_int32_t refCnt;        // registrations that use the session
};

class CondSessions {
  public:
    explicit CondSessions(const ERClientCalls *calls = &ERLibraryCalls);
    // Ends every valid session, then frees the entries.
    ~CondSessions();
    CondSessions(const CondSessions &) = delete;
    CondSessions &operator=(const CondSessions &) = delete;

    // A new entry for a name not yet in the table (the caller checked with
    // findIdByName); "localnode" starts its session at once. sessHndl is
    // set to the entry's handle. Returns the index; CNoMemoryV1 leaves
    // nothing inserted.
    int establishSession(const char *nodeName, mc_sess_hndl_t *&sessHndl);
    // 0 or the client library's error id; the handle is written on success.
    int startHUBsession(const char *nodeName, mc_sess_hndl_t *sessHndl);
    int endAllSessions();
    // Marks every established session ended and returns their handles, for
    // the caller to end once it has left the lock that guards the table.
    std::vector<mc_sess_hndl_t> invalidateAll();
    int endSession(int index);
    // Restarts a known node's session in place: -2 for an unknown name, or
    // when no registration uses the session (restarted all the same), else
    // the start's result.
    int rebuildSession(const char *nodeName, mc_sess_hndl_t *&sessHndl);
    int findIdByName(const char *nodeName) const;
    int findIdBySess(mc_sess_hndl_t sess) const;
    int getNumSess() const;
    mc_sess_hndl_t *getSession(int index) const;
    const char *getNodeName(int index) const;
    pv_uint32_t isSessValid(int index) const { return itsTable.at(index)->isValid; }
    pv_uint32_t hasFirstStart(int index) const { return itsTable.at(index)->firstStart; }
    pv_int32_t getRefCnt(int index) const { return itsTable.at(index)->refCnt; }
    pv_int32_t incRefCnt(int index) { return ++itsTable.at(index)->refCnt; }
    pv_int32_t decRefCnt(int index);
    int cleanSession(int index);

    int numSlots() const { return itsTable.numSlots; }

  private:
    const ERClientCalls *pItsCalls;
    ERSlotTable<CondSessInfo> itsTable;
};

// Withdraws a token's published registration (CondMonitor).
void ERTokenWithdraw(std::uint64_t serial);

struct EventToken {
    EventToken();
    ~EventToken() { ERTokenWithdraw(serial); }
    EventToken(const EventToken &) = delete;
    EventToken &operator=(const EventToken &) = delete;
    pv_int32_t nodeId = -1;        // the session's index in CondSessions
    pv_uint32_t regId = 0;         // hubd's registration id
    void *pRcp = nullptr;          // the condition resource that owns it
    pv_uint32_t isRegistered = 0;  // 1 once the registration succeeded
    std::uint64_t serial;          // unique in the process, never 0
};

// The tokens of one condition resource; owns them.
class RegList {
  public:
    RegList() = default;
    ~RegList();
    RegList(const RegList &) = delete;
    RegList &operator=(const RegList &) = delete;

    EventToken *createToken(pv_int32_t nodeId);
    int deleteTokenByNodeId(pv_int32_t nodeId);
    EventToken *getTokenByNodeId(pv_int32_t nodeId) const;
    int deleteTokenByIndex(int index);
    EventToken *getTokenByIndex(int index) const { return itsTable.at(index); }
    int numSlots() const { return itsTable.numSlots; }

  private:
    ERSlotTable<EventToken> itsTable;
};

struct SessToken {
    mc_sess_hndl_t sess;
    std::uint64_t token;  // an EventToken's serial
};

// Pairs of session and token serial whose events are dropped.
class SessEventTokens {
  public:
    SessEventTokens() = default;
    ~SessEventTokens();
    SessEventTokens(const SessEventTokens &) = delete;
    SessEventTokens &operator=(const SessEventTokens &) = delete;

    // Adds the pair even when it is there already.
    int createToken(mc_sess_hndl_t sess, std::uint64_t token);
    int deleteTokensBySess(mc_sess_hndl_t sess);
    int deleteTokenByToken(mc_sess_hndl_t sess, std::uint64_t token);
    int isTokenExisted(mc_sess_hndl_t sess, std::uint64_t token) const;
    int numSlots() const { return itsTable.numSlots; }

  private:
    ERSlotTable<SessToken> itsTable;
};

class ManagedNodeList {
  public:
    ManagedNodeList() = default;
    ~ManagedNodeList();
    ManagedNodeList(const ManagedNodeList &) = delete;
    ManagedNodeList &operator=(const ManagedNodeList &) = delete;

    // 0 (a null name adds nothing), -1 when no memory could be had.
    int addNodeName(const char *name);
    int removeNodeName(const char *name);
    const char *getNodeName(int index) const { return itsTable.at(index); }
    int isNodeNameExisted(const char *name) const;
    int numSlots() const { return itsTable.numSlots; }

  private:
    ERSlotTable<char> itsTable;
};

#endif
