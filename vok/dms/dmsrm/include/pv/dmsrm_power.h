// The power poller: the managed nodes' host names, one run of
// "/opt/bin/rpower query" over all of them per cycle (the names reach it in
// the file named by RPOWER_LIST), and each host's power state (1 on, 0 off,
// 127 not known). Hosts of kind 1 are polled; hosts of any other kind are
// kept and answered but never polled.
//
// A host's state comes from the first output line whose first word (the
// text before the first blank, one trailing ':' dropped) is exactly its
// name, so node1 never takes the line of node10.
//
// The command runs outside hostListMutex; the update and every list access
// hold it. The change callback runs on the polling thread after the lock is
// released, and owns the list it gets.
//
// Lock order: itsRunMutex (one cycle at a time per poller), then
// hostListMutex (every list of the process and its file).
#ifndef PV_DMSRM_POWER_H
#define PV_DMSRM_POWER_H

#include <pthread.h>
#include <pv/dmsrm_cmdexec.h>
#include <pv/dmsrm_hostlist.h>
#include <pv/vok_strent.h>

#include <mutex>
#include <string>

using PowerStatusChangeFn = void (*)(void *arg, strent *changed);

class PowerStatus {
  public:
    // The list file goes into dir (null: the current directory, which is
    // the daemon's run directory). Throws CExceptionV1 when it cannot be
    // made.
    explicit PowerStatus(const char *dir = nullptr);
    PowerStatus(PowerStatusChangeFn cb, void *arg, const char *dir = nullptr);
    ~PowerStatus();
    PowerStatus(const PowerStatus &) = delete;
    PowerStatus &operator=(const PowerStatus &) = delete;

    void setCBMethod(PowerStatusChangeFn cb) { changeStatusCB = cb; }
    void setCBArgument(void *arg) { cbArg = arg; }

    void addHosts(const strent *list, int kind);
    void addHost(const char *name, int kind);
    void removeHost(const char *name, int kind);
    pv_uint32_t getHostStatus(const char *name, int kind);
    // One poll. Exceptions of the command runner pass on before anything
    // changed.
    void updateStatus();

    // The state named by the output lines for name: 1, 0 or 127.
    static pv_uint32_t stateFromLines(const strent *lines, const char *name);

    const char *listFileName() const { return tmpFile.name(); }

    // Set before polls start (the owner sets them directly).
    PowerStatusChangeFn changeStatusCB = nullptr;
    void *cbArg = nullptr;

  private:
    HostListFile tmpFile;
    HostEntry *x86HostList = nullptr;
    HostEntry *lastEntInx86List = nullptr;
    HostEntry *powerHostList = nullptr;
    HostEntry *lastEntInpowerList = nullptr;
    std::string itsEnvString;  // "RPOWER_LIST=<file>"
    const char *envList[2] = {nullptr, nullptr};
    CmdExec cmdExecutor;
    std::mutex itsRunMutex;

    static pthread_mutex_t hostListMutex;
};

#endif
