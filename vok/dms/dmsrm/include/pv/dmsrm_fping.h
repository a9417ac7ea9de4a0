// The reachability poller: the managed nodes' host names, one run of
// "/opt/vok/bin/fping" over all of them per cycle, and each host's status
// (1 answers, 0 does not, 127 not yet known).
//
// The command runs outside hostListMutex, so adding, removing and asking
// for hosts never waits for it: the cycle notes, under the lock, the
// newest entry that the list file already holds, and afterwards applies
// the output only to entries at least that old that still exist. Entries
// added during the run stay as they are until the next cycle.
//
// Lock order: itsRunMutex (one cycle at a time per poller), then
// hostListMutex (every list of the process and its file).
#ifndef PV_DMSRM_FPING_H
#define PV_DMSRM_FPING_H

#include <pthread.h>
#include <pv/dmsrm_cmdexec.h>
#include <pv/dmsrm_hostlist.h>
#include <pv/vok_strent.h>

#include <mutex>

class FpingClass {
  public:
    // The list file goes into dir (null: the current directory, which is
    // the daemon's run directory). Throws CExceptionV1 when it cannot be
    // made.
    explicit FpingClass(const char *dir = nullptr);
    ~FpingClass();
    FpingClass(const FpingClass &) = delete;
    FpingClass &operator=(const FpingClass &) = delete;

    void addHosts(const strent *list);
    void addHost(const char *name);
    void removeHost(const char *name);
    pv_uint32_t getHostStatus(const char *name);
    void setPingTimeOut(int milliseconds);

    // One cycle: the names whose status changed, in list order, or null;
    // the caller frees the list. Exceptions of the command runner pass on,
    // the statuses unchanged.
    strent *updateStatusAndRetChanges();

    // Cuts every line that holds "address not found" to the text before
    // its first blank: the name of a host that cannot be resolved.
    static void checkAndUpdateAddrErr(strent *lines);

    const char *listFileName() const { return tmpFile.name(); }

  private:
    HostListFile tmpFile;
    HostEntry *hostList = nullptr;
    HostEntry *lastEntInList = nullptr;
    int fpingResponseTimeOut = 500;
    bool itsFileCurrent = true;  // the file holds the whole list
    CmdExec cmdExecutor;
    std::mutex itsRunMutex;

    static pthread_mutex_t hostListMutex;

    void writeListToFile();  // under hostListMutex
};

#endif
