// The file system harvest.
#include "fs_harvest.h"

#include <sys/time.h>

#include <cstring>
#include <exception>

namespace {

// Brings the stored file system rows into line with the devices the probes report. A pass lists
// the devices, splits them by device path against the stored rows, then adds, deletes and updates
// through the store, and at the end asks for the states to be reported. The pass, the
// first-harvest flag and the scheduler pointer share one mutex, so a stop waits for a pass in
// progress. The repetition is a chain: a harvest called with reschedule queues its successor,
// until stop has taken the scheduler away.
enum : unsigned int {
    kTraceRegistryCount = 120,
    kTraceNewCount = 121,
    kTraceDeletedCount = 122,
    kTraceChanges = 123,
    kTraceHarvestFailed = 124,
};

// Attributes compared as numbers; the others are strings.
bool numeric(int id) {
    // This list decides which member of the value FSUpdatePraV1 reads. A numeric id missing here
    // would have its number read as a string pointer.
    switch (id) {
        case 2:
        case 4:
        case 14:
        case 15:
        case 16:
        case 19:
        case 20:
        case 23:
        case 24:
        case 25:
        case 28:
        case 29:
        case 30:
            return true;
        default:
            return false;
    }
}

bool sameHandle(const pv_resource_handle_t &a, const pv_resource_handle_t &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

FSHarvestStoreV1::~FSHarvestStoreV1() = default;

void FSCompareListsV1(const std::vector<std::string> &fresh,
                      const std::vector<FSHarvestStoreV1::Row> &last, std::vector<std::string> *add,
                      std::vector<pv_resource_handle_t> *remove, std::vector<std::string> *kept) {
    add->clear();
    remove->clear();
    kept->clear();
    std::vector<bool> lastMarked(last.size(), false);
    for (const std::string &device : fresh) {
        bool found = false;
        // The scan goes on after a match so that every row with this device is marked; stopping at
        // the first would send a second row to remove. With fresh {a, b} and last {b:h1, c:h2,
        // b:h3}, add is {a}, kept is {b} and remove is {h2}.
        for (size_t i = 0; i < last.size(); ++i) {
            if (last[i].device != device) continue;
            lastMarked[i] = true;
            found = true;
        }
        (found ? kept : add)->push_back(device);
    }
    for (size_t i = 0; i < last.size(); ++i) {
        if (lastMarked[i]) continue;
        // Rows can share a handle, and each handle goes into remove once.
        bool listed = false;
        for (const pv_resource_handle_t &h : *remove)
            listed = listed || sameHandle(h, last[i].handle);
        if (!listed) remove->push_back(last[i].handle);
    }
}

std::vector<rm_attribute_value> FSUpdatePraV1(const std::vector<FSStoredValueV1> &row,
                                              const std::vector<rm_attribute_value> &fresh) {
    std::vector<rm_attribute_value> changes;
    for (const rm_attribute_value &v : fresh) {
        int id = static_cast<int>(v.rm_attribute_id);
        // The range test must come first, since id indexes the row below.
        if (id < 0 || id >= FS_PERS_ATTR_COUNT || id == FS_ATTR_RESOURCE_HANDLE ||
            id == FS_ATTR_NODE_LIST)
            continue;
        // A row too short for this id gives a default value with present false, so the fresh value
        // counts as changed.
        const FSStoredValueV1 &stored =
            row.size() > static_cast<size_t>(id) ? row[id] : FSStoredValueV1();
        bool differs;
        if (numeric(id)) {
            differs = !stored.present || stored.number != v.rm_value.val_uint32;
        } else {
            // A null string compares as empty: it equals a stored empty text, but still differs
            // from a value that is not present.
            const char *text = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
            differs = !stored.present || stored.text != text;
        }
        // The copy takes the string pointer, not the text, so the changes are usable only while
        // the strings behind fresh live.
        if (differs) changes.push_back(v);
    }
    return changes;
}

FSHarvesterV1::FSHarvesterV1(FileSystemProbes &probes, FSHarvestStoreV1 &store,
                             RMScheduleClockV1 *clock, CTraceComponentV1 *trace)
    : itsProbes(probes),
      itsStore(store),
      pItsClock(clock),
      pItsTrace(trace),
      pItsScheduler(clock != nullptr ? new RMScheduleV1(clock) : new RMScheduleV1()) {}

FSHarvesterV1::~FSHarvesterV1() { stop(); }

void FSHarvesterV1::stop() {
    RMScheduleV1 *scheduler;
    {
        std::lock_guard<std::mutex> lock(itsHarvestMutex);
        // Taking the pointer under the mutex makes a harvest still waiting for the lock find null
        // and queue nothing. A second stop deletes null, which does nothing.
        scheduler = pItsScheduler;
        pItsScheduler = nullptr;
    }
    // Joins the scheduler thread after a running harvest has returned; not
    // under the mutex, which that harvest takes.
    delete scheduler;
}

void FSHarvesterV1::scheduleNext() {
    // The caller holds itsHarvestMutex, which also guards this pointer; locking it again here
    // would deadlock.
    if (pItsScheduler == nullptr) return;  // stopped
    struct timespec now;
    if (pItsClock != nullptr) {
        now = pItsClock->wallNow();
    } else {
        struct timeval tv;
        ::gettimeofday(&tv, nullptr);
        now.tv_sec = tv.tv_sec;
        now.tv_nsec = tv.tv_usec * 1000;
    }
    // The period counts from the end of a harvest: one that runs 20 s puts 620 s between two
    // starts.
    now.tv_sec += kHarvestPeriod;
    pItsScheduler->addOperation("Harvest", stubHarvest, this, &now);
}

void FSHarvesterV1::stubHarvest(void *token) {
    FSHarvesterV1 *self = static_cast<FSHarvesterV1 *>(token);
    try {
        // By the time an exception arrives here, harvest has already queued the next run, so the
        // handlers only trace it.
        self->harvest(true);
    } catch (std::exception &e) {
        if (self->pItsTrace != nullptr)
            self->pItsTrace->recordString(0, 1, kTraceHarvestFailed, e.what());
    } catch (...) {
        if (self->pItsTrace != nullptr)
            self->pItsTrace->recordString(0, 1, kTraceHarvestFailed, "unknown exception");
    }
}

int FSHarvesterV1::harvest(bool reschedule) {
    std::lock_guard<std::mutex> lock(itsHarvestMutex);
    int rc;
    try {
        rc = harvestOnce();
    } catch (...) {
        if (reschedule) scheduleNext();
        throw;
    }
    if (reschedule) scheduleNext();
    return rc;
}

int FSHarvesterV1::harvestOnce() {
    std::vector<std::string> fresh;
    // Leaving here matters: comparing an empty list would put every stored row into remove.
    if (itsProbes.getNewList(&fresh) == FS_CANNOT_OPEN) return FS_CANNOT_OPEN;
    std::vector<FSHarvestStoreV1::Row> last = itsStore.lastList();
    if (pItsTrace != nullptr)
        pItsTrace->recordFmtString(1, 1, kTraceRegistryCount,
                                   "Number of file systems in registry table = %d",
                                   static_cast<int>(last.size()));
    std::vector<std::string> add, kept;
    std::vector<pv_resource_handle_t> remove;
    FSCompareListsV1(fresh, last, &add, &remove, &kept);
    if (pItsTrace != nullptr) {
        pItsTrace->recordFmtString(1, 1, kTraceNewCount, "harvest-> Num Of New Resources = %d",
                                   static_cast<int>(add.size()));
        pItsTrace->recordFmtString(1, 1, kTraceDeletedCount,
                                   "harvest-> Num Of Deleted Resources = %d",
                                   static_cast<int>(remove.size()));
    }

    // A device whose probe fails ends the step; the next harvest retries
    // it and those after it.
    Ext2AttrDataV1 record;
    std::vector<rm_attribute_value> values;
    for (const std::string &device : add) {
        int n = itsProbes.findExt2Attrs(itsFirstHarvest, true, &record, device, &values);
        if (n == FS_CANNOT_OPEN || n == FS_NOT_BLOCK || n == FS_NOT_EXT2) break;
        itsStore.addResource(values);
    }
    // Runs even when the loop above broke off, because remove was settled before any probe of a
    // single device.
    if (!remove.empty()) itsStore.deleteResources(remove);
    for (const std::string &device : kept) {
        int n = itsProbes.findExt2Attrs(itsFirstHarvest, false, &record, device, &values);
        if (n == FS_CANNOT_OPEN || n == FS_NOT_BLOCK || n == FS_NOT_EXT2) break;
        pv_resource_handle_t handle;
        std::vector<FSStoredValueV1> row;
        // A device without a row is skipped, and the remaining ones are still updated.
        if (!itsStore.rowValues(device, &handle, &row)) continue;
        std::vector<rm_attribute_value> changes = FSUpdatePraV1(row, values);
        if (changes.empty()) continue;
        if (pItsTrace != nullptr)
            pItsTrace->recordFmtString(
                1, 1, kTraceChanges,
                "harvest-> Resource \"%s\" had %d changes in pers attr\nRH: %08x %08x %08x %08x "
                "%08x",
                row.size() > FS_ATTR_NAME ? row[FS_ATTR_NAME].text.c_str() : "",
                static_cast<int>(changes.size()), handle.header, handle.id.id1, handle.id.id2,
                handle.id.id3, handle.id.id4);
        // Must come before the next probe refills values, from which changes was copied.
        itsStore.setPraValues(handle, changes);
    }
    itsStore.reportStates();
    // Reached also when a probe ended a loop early, but not after FS_CANNOT_OPEN or an exception;
    // the next harvest then still probes as the first.
    itsFirstHarvest = false;
    return FS_OK;
}
