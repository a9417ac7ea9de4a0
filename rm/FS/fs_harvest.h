// The harvest of the file system manager: the devices the probes find now,
// compared with the rows of the resource table by device path, become new
// resources, deleted resources and rewritten persistent attributes.
//
// Harvests are serialised (itsHarvestMutex): a refreshConfig harvest and
// the scheduled one would otherwise both see a new device as new and add
// it twice. The scheduled harvest reschedules itself 600 s ahead also when
// it ends in an exception, so one registry failure does not end the
// harvests for good. The harvester owns its scheduler and deletes it first
// on destruction, which waits for a running harvest to return: nothing
// scheduled runs on a freed harvester.
//
// Lock order: itsHarvestMutex, then whatever the store takes.
#ifndef PV_FS_HARVEST_H
#define PV_FS_HARVEST_H

#include <pv/rmf.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs_probe.h"

constexpr unsigned kHarvestPeriod = 600;  // seconds
constexpr int FS_NO_MEMORY = 292;

// One stored persistent value, by attribute id.
struct FSStoredValueV1 {
    bool present = false;
    std::uint32_t number = 0;
    std::string text;
};

// What the harvest reads and changes: the resource table and the
// resources. FileSystemRccp is the store on the registry.
class FSHarvestStoreV1 {
  public:
    struct Row {
        pv_resource_handle_t handle;
        std::string name, device;
    };
    virtual ~FSHarvestStoreV1();
    // ResourceHandle, Name and Dev of every row.
    virtual std::vector<Row> lastList() = 0;
    // The 31 values, by id, of the first row whose Dev is device; false
    // when there is none.
    virtual bool rowValues(const std::string &device, pv_resource_handle_t *handle,
                           std::vector<FSStoredValueV1> *values) = 0;
    // A new resource with the harvested values (NodeList still to add).
    virtual void addResource(const std::vector<rm_attribute_value> &values) = 0;
    virtual void deleteResources(const std::vector<pv_resource_handle_t> &handles) = 0;
    virtual void setPraValues(const pv_resource_handle_t &handle,
                              const std::vector<rm_attribute_value> &changes) = 0;
    // Each resource reports its monitored states (ConfigChanged, OpState).
    virtual void reportStates() = 0;
};

// The devices of fresh not in last (to add), the handles of last whose
// device is not in fresh (to delete), and the devices in both.
void FSCompareListsV1(const std::vector<std::string> &fresh,
                      const std::vector<FSHarvestStoreV1::Row> &last, std::vector<std::string> *add,
                      std::vector<pv_resource_handle_t> *remove, std::vector<std::string> *kept);

// The fresh values that differ from the stored row; ResourceHandle and
// NodeList are never compared.
std::vector<rm_attribute_value> FSUpdatePraV1(const std::vector<FSStoredValueV1> &row,
                                              const std::vector<rm_attribute_value> &fresh);

class FSHarvesterV1 {
  public:
    // The clock (null: the system's) drives the scheduler and the due
    // times; probes, store, clock and trace outlive the harvester.
    FSHarvesterV1(FileSystemProbes &probes, FSHarvestStoreV1 &store, RMScheduleClockV1 *clock,
                  CTraceComponentV1 *trace);
    ~FSHarvesterV1();
    FSHarvesterV1(const FSHarvesterV1 &) = delete;
    FSHarvesterV1 &operator=(const FSHarvesterV1 &) = delete;

    // One harvest: FS_OK or FS_CANNOT_OPEN (no partition list). With
    // reschedule, the next one is scheduled kHarvestPeriod seconds ahead,
    // whatever the outcome, exceptions included (which pass on).
    int harvest(bool reschedule);
    // The scheduled form: harvest(true), exceptions traced.
    static void stubHarvest(void *token);
    // Ends the schedule: waits for a scheduled harvest that runs, and no
    // harvest schedules another afterwards. Idempotent; the manager calls
    // it before its resources go.
    void stop();

  private:
    int harvestOnce();
    void scheduleNext();

    FileSystemProbes &itsProbes;
    FSHarvestStoreV1 &itsStore;
    RMScheduleClockV1 *pItsClock;  // null: the system's
    CTraceComponentV1 *pItsTrace;
    std::mutex itsHarvestMutex;
    bool itsFirstHarvest = true;  // under itsHarvestMutex
    RMScheduleV1 *pItsScheduler;  // owned, deleted first; null once stopped (under the mutex)
};

#endif
