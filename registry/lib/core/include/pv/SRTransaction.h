// A transaction collects changes to one tree and its tables and applies
// them together. The transactional entry points of trees and tables only
// queue a request; commit takes the locks, runs the requests in order and
// keeps every change or none.
//
// Lock order of a commit: the transaction's tree (write when a tree
// request is queued, else read), then every table the requests change or
// merge from, in ascending order of (tree name, table name), whatever the
// order of queueing, so crossing transactions of two processes cannot
// wait for each other; they are released tables first, then the tree.
//
// On disk a commit is all or nothing: the changed copies of every table
// (and of the tree's entries) of one persistent tree are made durable
// first, then a record naming their key files is written to
// D/Metadata/transaction, then the keys are switched and the record
// removed, all under an flock on D/Metadata/transaction.lock. A tree that
// finds the record when it is opened, or a commit that finds it, switches
// the keys it names: the crash came after every copy was durable.
#ifndef PV_SRTRANSACTION_H
#define PV_SRTRANSACTION_H

#include <cstdint>
#include <functional>

#include <pv/SRLock.h>
#include <pv/SRResource.h>
#include <pv/SRString.h>

class SRTree;
class SRTable;

class SR_API SRTransaction {
  public:
    class SR_API Request {
      public:
        Request(SRResource *resource, uint16_t code) : resource(resource), code(code) {}
        Request(const Request &) = delete;
        Request &operator=(const Request &) = delete;
        virtual ~Request() = default;
        // The operation; a request of no known kind has none.
        virtual int run() { return SR_INVALID_OP; }
        // The table a merge changes (it is locked for writing), else null.
        virtual SRTable *otherTable() const { return nullptr; }

        SRResource *resource;
        Request *next = nullptr;
        uint16_t code;
    };

    // A request that runs a bound call of the queuing table or tree.
    class SR_API Call : public Request {
      public:
        Call(SRResource *resource, uint16_t code, std::function<int()> operation,
             SRTable *other = nullptr)
            : Request(resource, code), itsOperation(std::move(operation)), itsOther(other) {}
        int run() override { return itsOperation(); }
        SRTable *otherTable() const override { return itsOther; }

      private:
        std::function<int()> itsOperation;
        SRTable *itsOther;
    };

    explicit SRTransaction(SRTree *tree);
    SRTransaction(const SRTransaction &) = delete;
    SRTransaction &operator=(const SRTransaction &) = delete;
    virtual ~SRTransaction();

    int lock() { return itsLock.lock(); }
    int unlock() { return itsLock.unlock(); }
    // Appends request (the transaction owns it); 0.
    int queueRequest(Request *request);
    // 0 when every request succeeded, else the first failure's code and
    // nothing changed; 28 for a request of unknown code.
    int commit();
    // Discards the queued requests; 0.
    int cancel();

    SRTree *tree() const { return itsTree; }
    // Switches the keys that an interrupted commit in directory had
    // recorded, each under its table's lock (the caller holds none of
    // them); 0 when there was none.
    static int RecoverDirectory(const SRString &directory);
    // Whether directory holds the record of an unfinished commit.
    static bool HasRecord(const SRString &directory);

  private:
    struct Held;
    int lockTree();
    void unlockTree();
    int lockTables(Held &held);
    void unlockTables(Held &held, bool keep);
    int commitHeld(Held &held);
    void discard();

    SRTree *itsTree;
    Request *itsFirst = nullptr;
    Request *itsLast = nullptr;
    uint8_t itsTreeWriteLocked = 0;
    SRLock itsLock;
};

#endif
