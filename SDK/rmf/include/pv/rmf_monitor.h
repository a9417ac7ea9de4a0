// The attribute monitor: polls dynamic attributes for managers whose values
// cannot announce themselves. A manager registers (object, attribute id,
// interval) triples; every interval the monitor thread calls the object's
// reportDynAttributeValues with the ids registered for that object and
// interval, and no response, so the values go out as monitored values.
//
// Entries: one per (object, object type, interval), newest first, its ids
// in order of adding (an id added twice is reported twice). An entry is
// due when its due time is at most 200 microseconds ahead; after a report
// (or a skipped one) it is next due one interval after the clock read that
// follows the report. Times are on the clock's monotonic scale, so a step
// of the wall clock neither stalls nor hurries reports.
//
// Asynchronous entries report on an update thread of their own (one at a
// time: a report that is due while the previous one still runs is
// skipped). An update thread reports from a copy of the object and ids
// made under the lock, so that an entry may grow or go while it reports.
// A resource entry holds a reservation on its resource control point, so
// a resource deleted while registered is never freed under the monitor;
// a deleted resource is not reported.
//
// Locks: itsMutex guards the list and every entry. Synchronous reports run
// on the monitor thread with it held, so a report must not add or remove
// attributes of the same monitor, and a report on an update thread must not
// remove the last id of its own entry (removal waits for that thread). The
// monitor's mutex comes before the control points' mutexes; reservations
// are taken and dropped outside it. Only update threads that have returned
// from their report are joined with it held.
//
// Stopping: the destructor sets a stop flag, wakes the monitor thread and
// joins it, then waits for each update thread; no thread is cancelled
// (cancelling could leave a manager's mutexes held). Removing an entry's
// last id waits for its update thread the same way before it frees the
// entry.
#ifndef PV_RMF_MONITOR_H
#define PV_RMF_MONITOR_H

#include <pthread.h>
#include <pv/dev.h>
#include <pv/rmf_schedule.h>

#include <cstdint>

class RMRcpV1;
class RMRccpV1;
struct RMMonitorEntry;
struct RMMonitorReport;

// Makes one report of an asynchronous entry on a thread of its own.
class PV_EXPORT RMUpdThread : public CRunnableV1 {
  public:
    RMUpdThread();
    ~RMUpdThread() override;

    // Starts the thread on a report copy, which the thread object then owns.
    void startReport(RMMonitorReport *report);
    // Waits for a started thread to end; nothing when none was started.
    void finish();

  protected:
    // The argument is the report copy.
    void *run(void *report) override;

  private:
    RMMonitorReport *pItsReport;  // the copy of the latest start
};

class PV_EXPORT RMMonitorV1 : public CRunnableV1 {
  public:
    enum : std::uint32_t { kRcp = 0, kRccp = 1 };

    // Starts the monitor thread on the system clocks.
    RMMonitorV1();
    // The same on the given clock, which outlives the monitor.
    explicit RMMonitorV1(RMScheduleClockV1 *clock);
    ~RMMonitorV1() override;

    // interval in seconds; asyncExecution non-zero reports on an update
    // thread. All four raise only RMOperErrorV1.
    virtual void addRcpAttribute(RMRcpV1 *object, int interval, int id,
                                 std::uint32_t asyncExecution);
    virtual void addRccpAttribute(RMRccpV1 *object, int interval, int id,
                                  std::uint32_t asyncExecution);
    // Removes the first registration of the id for the object (front of the
    // list first, any interval); an id not registered changes nothing.
    virtual void removeRcpAttribute(RMRcpV1 *object, int id);
    virtual void removeRccpAttribute(RMRccpV1 *object, int id);

  protected:
    void *run(void *argument) override;

  private:
    void addAttribute(void *object, std::uint32_t objectType, int interval, int id,
                      std::uint32_t asyncExecution);
    void removeAttribute(void *object, int id);
    void mutexLock();
    void mutexUnlock();
    void pass();
    // Frees an entry that is out of the list: waits for its update thread,
    // drops its reservation. Without the lock.
    static void releaseEntry(RMMonitorEntry *entry);

    RMMonitorEntry *pItsAttrList;  // newest first
    pthread_cond_t itsCond;        // signalled on every addition and on stop
    pthread_mutex_t itsMutex;
    [[maybe_unused]] std::uint32_t itsPredicate;  // 0, unused
    pthread_t itsThread;                          // 0 until the thread was started
    RMScheduleClockV1 *itsClock;
    bool itsStop;  // set by the destructor
};

#endif
