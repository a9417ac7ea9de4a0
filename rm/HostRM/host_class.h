// The resource class ZEL.Host: exactly one resource per node, the host
// itself, created the first time the class is used there. Its persistent
// attributes describe the host (name, node, processors, real memory), its
// dynamic ones are operating-system metrics read through libpv_metrics.
//
// HostRccp and HostRcp answer the attribute services (attr_services.h)
// with the tables of host_class.cc. The harvest ("HostHarvest" on the
// manager's scheduler) compares the stored configuration with the host's
// every 20 s while ConfigChanged is monitored: one chain, started by the
// first start of ConfigChanged and ended by its stop, also a stop that
// comes while a harvest runs (the chain is continued only when, under the
// resource's mutex afterwards, the attribute is still monitored and the
// chain is still the one that ran).
//
// Locks: the resource's mutex guards the configuration-changed flag, the
// processor times and shares, and the harvest handle. Scheduler and
// monitor calls run with it released.
#ifndef PV_HOST_CLASS_H
#define PV_HOST_CLASS_H

#include <pv/metrics.h>

#include <cstddef>

#include "attr_services.h"
#include "host_rm.h"

// What the class asks of the system, replaceable in tests.
class HostSystemV1 {
  public:
    virtual ~HostSystemV1();
    // gethostname: 0, or -1 with errno set.
    virtual int hostName(char *buffer, std::size_t size);
    // The configured (not the online) processors.
    virtual long configuredProcessors();
    // Seconds since the epoch.
    virtual pv_int64_t now();
    // The time of day that the harvest is scheduled from.
    virtual struct timespec wallNow();
};

// The system itself.
HostSystemV1 *defaultHostSystem();

// Total real memory in bytes, through data group 0; a failed fill throws
// RMOperErrorV1.
pv_int64_t getTotalRam();

class HostRcp;
class HostRccp;

// Makes the class's resource control point; tests put their own in place.
typedef HostRcp *(*HostRcpMakerV1)(const pv_resource_handle_t *handle, HostRccp *rccp);

class HostRccp : public RMAttrRccpV1 {
  public:
    // rmcp is the daemon's HostRMRmcp. system and monitorClock (null: the
    // system's) outlive the class; makeRcp null makes a plain HostRcp.
    HostRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
             HostSystemV1 *system = nullptr, RMScheduleClockV1 *monitorClock = nullptr,
             HostRcpMakerV1 makeRcp = nullptr);
    // Deletes the monitor and its resource (which ends the harvest), then
    // closes the tables and ends the metrics library.
    ~HostRccp() override;

    // Adds the host's row: a new handle, the UTF-8 host name, variety 2,
    // this node, the configured processors, the total real memory.
    void createResource();

    pv_int64_t getBootTime() const { return itsBootTime; }
    HostRMRmcp *getHostRmcp() const { return pItsHostRmcp; }
    HostSystemV1 *getSystem() const { return pItsSystem; }
    HostRcp *getHostRcp() const { return pItsRcp; }
    // The resource tells its class that it goes (the manager's clean-up
    // deletes resources before their class).
    void forgetRcp(HostRcp *rcp);

  protected:
    // refreshConfig: updateConfig of the host resource.
    void refreshResource(RMAttrRcpV1 *resource) override;

  private:
    HostRMRmcp *pItsHostRmcp;
    HostSystemV1 *pItsSystem;
    HostRcp *pItsRcp;        // the one resource served (row 0)
    pv_int64_t itsBootTime;  // -1 when unknown
    bool itsMetricsStarted;  // mt_init ran
};

class HostRcp : public RMAttrRcpV1, public RMCallbackV1 {
  public:
    HostRcp(const pv_resource_handle_t *handle, HostRccp *rccp);
    ~HostRcp() override;

    // Compares the stored name, processors and memory with the host's and
    // writes and reports what changed.
    void updateConfig();
    // Turns processor times into the shares since the previous call.
    void computeCpuSum(const mt_cpu_times *times);
    // The last shares, in percent.
    void getCpuShares(double *idle, double *nice, double *user, double *system);
    // The harvest; token null, any other is ignored.
    void callback(void *token) override;
    // Cancels the harvest chain, if any.
    void cancelHarvest();

    HostRccp *getHostRccp() const { return pItsHostRccp; }

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;
    void startAttribute(pv_uint32_t id, int interval, bool wasMonitored) override;
    void stopAttribute(pv_uint32_t id) override;

  private:
    void scheduleHarvest(long delayNs, pv_uint64_t chain, bool first);

    HostRccp *pItsHostRccp;
    pv_uint32_t itsConfigChanged;  // 0 or 1
    void *pItsHarvest;             // the scheduled harvest, null when none
    pv_uint64_t itsHarvestChain;   // the current chain; a stop moves it on
    // Processor times of the previous computation, in ticks.
    pv_int64_t itsPrevIdle, itsPrevNice, itsPrevUser, itsPrevSystem;
    // The shares it gave, in percent.
    double itsPctIdle, itsPctNice, itsPctSystem, itsPctUser;
    // Previous samples of ProcRunQueue and ProcSwapQueue: cleared when their
    // monitoring starts, otherwise unused (the host computes neither).
    double itsPrevRunQueue, itsPrevSwapQueue;
};

// The class table entry's init function.
RMRccpV1 *initHost(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

// The class's attribute definitions.
extern const RMAttrClassV1 hostAttrs;

#endif
