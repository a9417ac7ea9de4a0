// The partition poller of a hardware console: the watched partitions, one
// run of "/opt/vok/bin/getcimstatus" per cycle, which leaves the console's
// machine, partition and active partition lists in /tmp, and the status of
// each partition (127 not yet known, 1 active, 0 not active, 2 the active
// list could not be read). Changes, vanished partitions and the machine
// list go to callbacks. Also the delivery of a machine key
// ("/opt/vok/bin/setkeyoncec") and the test whether this is a console.
//
// The list files are believed only when root wrote them (see
// dmsrm_consolefile.h).
//
// partitionListMutex guards every entry list of the process and the
// callback registrations; it is never held while a command or a callback
// runs.
#ifndef PV_DMSRM_PARTITION_H
#define PV_DMSRM_PARTITION_H

#include <pthread.h>
#include <pv/vok_strent.h>

struct PartitionEntry {
    char *hostName;  // own copy
    char *LPARInfo;  // partition id "*" machine model "*" serial; own copy
    int status;      // 127, 1, 0 or 2
    PartitionEntry *next;
};

// The status callback owns the list it gets; the machine list stays the
// poller's (freed when the callback returns).
using PartitionStatusChangeFn = void (*)(void *arg, strent *changed);
using PartitionDeleteFn = void (*)(void *arg, const char *hostName);
using CECListFn = void (*)(void *arg, strent *machines);

class PartitionStatus {
  public:
    PartitionStatus();
    ~PartitionStatus();
    PartitionStatus(const PartitionStatus &) = delete;
    PartitionStatus &operator=(const PartitionStatus &) = delete;

    void registerForPartitionStatus(PartitionStatusChangeFn cb, void *arg);
    void registerForPartitionDelete(PartitionDeleteFn cb, void *arg);
    // A callback registered after a poll read a machine list gets that list
    // at once, on the caller's thread.
    static void registerForCECList(CECListFn cb, void *arg);

    // The LD_LIBRARY_PATH that the console commands get in their
    // environment (null or empty: none).
    static void setCommandLibraryPath(const char *path);
    // 1 when "rpm -q ZELtyk.cimprovider" exits with 0, else 0.
    static int runningOnTYK();
    // Delivers a machine key; the result the command left in
    // /tmp/setkeyresult.txt (0 delivered), its exit status when the file is
    // empty, 1 when there is none.
    static int setKeyOnCEC(const char *cecName, const char *hexKey, int keyLength);

    void addInitialHosts(const PartitionEntry *list);
    void addHost(const char *hostName, const char *lparInfo);
    void changeHostname(const char *oldName, const char *newName);
    void removeHost(const char *hostName);
    int getHostStatus(const char *hostName);
    void updateStatus();

    static int getStatusFromList(const strent *list, const char *text);
    static int isInList(const strent *list, const char *text);
    static void freePartitionEnt(PartitionEntry *entry);
    void freePartitionEntLst();

  private:
    PartitionEntry *partitionList = nullptr;
    PartitionEntry *lastEntPartitionList = nullptr;
    PartitionStatusChangeFn partitionStatusCB = nullptr;
    void *cbArgStatus = nullptr;
    PartitionDeleteFn partitionDeleteCB = nullptr;
    void *cbArgDelete = nullptr;

    static CECListFn cecListCB;
    static void *cecListCBArg;
    static pthread_mutex_t partitionListMutex;

    void addPartitionEntry(const char *hostName, const char *lparInfo, int status);
    void updateStatuses();
    void reportDeletions();
    static void reportCECList();
};

#endif
