// The network device classes ZEL.EthernetDevice, ZEL.TokenRingDevice,
// ZEL.FDDIDevice and ZEL.ATMDevice: one resource per interface of the host
// whose name begins with the class's prefix ("eth", "tr", "fi", "atm"),
// found by a harvest of the interface statistics of libpv_metrics at the
// class's start and on every refreshConfig. Each interface answers nine
// cumulative counters, each under two ids (1-9 counters, 10-18
// quantities), read fresh at every report.
//
// A harvest marks what it sees (created 1, known 4) and removes what it did
// not see, unless its reading of the interface list failed: then it removes
// nothing (one failed read must not renew every handle). Undefined handles
// of bound resources go to the library 16 at a time.
//
// Locks: no class lock of its own beyond the framework's resource list
// (enumerateRcps); a resource's kernel handle and harvest mark are under its
// own mutex (the monitor's thread reads the handle). A removed resource
// leaves the monitor after the removal scan, outside the class mutex.
#ifndef PV_HOST_NETDEVICE_CLASS_H
#define PV_HOST_NETDEVICE_CLASS_H

#include <pv/metrics.h>

#include "attr_services.h"
#include "host_rm.h"

class NetDeviceRcp;

class NetDeviceRccp : public RMAttrRccpV1 {
  public:
    // attrs names the class's tables; prefix at most 7 bytes.
    NetDeviceRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                  const RMAttrClassV1 &attrs, const char *prefix,
                  RMScheduleClockV1 *monitorClock = nullptr);
    ~NetDeviceRccp() override;

    void refreshConfig(RMSimpleResponseV1 *response) override;

    // Reconciles the resources with the host's interfaces; never throws.
    void doHarvest();
    void processDevice(const char *name, mt_if_handle_t handle, int *mounted);
    NetDeviceRcp *findRcpByName(const char *name);
    HostRMRmcp *getHostRmcp() const { return pItsHostRmcp; }

    // Where undefined handles go: the library's notification.
    virtual int sendUndefined(pv_resource_handle_t **handles, pv_uint32_t count);

  private:
    HostRMRmcp *pItsHostRmcp;
    char itsDevicePrefix[8];
    pv_uint32_t itsDevicePrefixLen;
};

class NetDeviceRcp : public RMAttrRcpV1 {
  public:
    enum : unsigned char { kNotSeen = 0, kCreated = 1, kKnown = 4 };

    NetDeviceRcp(const pv_resource_handle_t *handle, NetDeviceRccp *rccp, const char *name);
    ~NetDeviceRcp() override;

    mt_if_handle_t getKernelHandle();
    void setKernelHandle(mt_if_handle_t handle);
    unsigned char getHarvestFlags();
    void setHarvestFlags(unsigned char flags);
    const char *getName() const { return itsName; }
    // Ends every monitoring of the resource before it is deleted.
    void leaveAll() { leaveMonitor(); }

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;

  private:
    pv_uint32_t itsConfigChanged;
    unsigned char itsHarvestFlags;
    char *itsName;  // in the local code set
    mt_if_handle_t itsKernelHandle;
};

RMRccpV1 *initEthernetDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
RMRccpV1 *initTokenRingDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
RMRccpV1 *initFDDIDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp);
RMRccpV1 *initATMDevice(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

extern const char *const pEthernetResTableName, *const pEthernetClsTableName;
extern const char *const pTokenRingResTableName, *const pTokenRingClsTableName;
extern const char *const pFDDIResTableName, *const pFDDIClsTableName;
extern const char *const pATMResTableName, *const pATMClsTableName;

// The attribute definitions of the four classes (only the table names
// differ).
extern const RMAttrClassV1 ethernetAttrs, tokenRingAttrs, fddiAttrs, atmAttrs;

#endif
