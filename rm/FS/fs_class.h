// The file system resource manager ZEL.FSrmd: its daemon object, its
// manager control point, and the class ZEL.FileSystem (FileSystemRccp, the
// harvest's store on the registry) with its resources (FileSystemRcp).
//
// Tear-down order: the manager stops the class's harvests first (a running
// scheduled harvest is waited for), then the library ends (no request comes
// any more), then the class's monitor stops (no poll reaches a resource
// being destroyed), then the resources and the class go
// (RMRmcpV1::cleanup), then the tree.
//
// Resources poll their states (ConfigChanged, OpState) every 10 s on the
// class's monitor, whatever interval the client asked for; the quantities
// follow the client's interval (the attribute services register those).
#ifndef PV_FS_CLASS_H
#define PV_FS_CLASS_H

#include <atomic>
#include <memory>

#include "attr_services.h"
#include "fs_harvest.h"
#include "rmd_frame.h"
#include "tree_rmcp.h"

class FSrmDaemon : public RMDaemonV1 {
  public:
    using RMDaemonV1::RMDaemonV1;
};

class FSrmRmcp : public RMDTreeRmcpV1 {
  public:
    FSrmRmcp(const char *name, int version);
    ~FSrmRmcp() override;
};

class FileSystemRcp;
class FileSystemRccp;

// Makes the class's resource control points; tests put their own in place.
typedef FileSystemRcp *(*FSRcpMakerV1)(const pv_resource_handle_t *handle, FileSystemRccp *rccp,
                                       unsigned int variety);

class FileSystemRccp : public RMAttrRccpV1, public FSHarvestStoreV1 {
  public:
    // rmcp is the daemon's FSrmRmcp. source (null: the node), the clocks
    // (null: the system's) outlive the class. Runs the first harvest.
    FileSystemRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                   FSSourceV1 *source = nullptr, RMScheduleClockV1 *monitorClock = nullptr,
                   RMScheduleClockV1 *harvestClock = nullptr, FSRcpMakerV1 makeRcp = nullptr);
    ~FileSystemRccp() override;

    void stopHarvests() { itsHarvester->stop(); }
    // Ends the polls of the resources' attributes; the manager calls it once
    // the library is quiesced, before the resources go.
    void stopMonitor() { deleteMonitor(); }
    FileSystemProbes &getProbes() { return *itsProbes; }
    FSHarvesterV1 &getHarvester() { return *itsHarvester; }

    // The store of the harvest.
    std::vector<Row> lastList() override;
    bool rowValues(const std::string &device, pv_resource_handle_t *handle,
                   std::vector<FSStoredValueV1> *values) override;
    void addResource(const std::vector<rm_attribute_value> &values) override;
    void deleteResources(const std::vector<pv_resource_handle_t> &handles) override;
    void setPraValues(const pv_resource_handle_t &handle,
                      const std::vector<rm_attribute_value> &changes) override;
    void reportStates() override;

    void refreshConfig(RMSimpleResponseV1 *response) override;

  private:
    FileSystemRcp *resourceOf(const pv_resource_handle_t &handle);
    FileSystemRcp *newRcp(const pv_resource_handle_t *handle, unsigned int variety);

    FSRcpMakerV1 itsMakeRcp;
    cu_iconv_t *pItsToUtf8 = nullptr;
    cu_iconv_t *pItsFromUtf8 = nullptr;
    std::unique_ptr<FileSystemProbes> itsProbes;
    std::unique_ptr<FSHarvesterV1> itsHarvester;
};

class FileSystemRcp : public RMAttrRcpV1 {
  public:
    FileSystemRcp(const pv_resource_handle_t *handle, FileSystemRccp *rccp, unsigned int variety);
    ~FileSystemRcp() override;

    // Writes harvested values into the row, notifies the enabled ones and
    // reports ConfigChanged 1 once when it is monitored.
    void setPraValues(const std::vector<rm_attribute_value> &values);
    // Takes every monitored attribute out of the monitor (before deleteRcp).
    void leaveAllMonitoring();

    // Persistent attributes of another variety are answered 0x10015.
    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;
    void enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                             pv_uint32_t count) override;
    void disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                              pv_uint32_t count) override;

    FileSystemRccp *getFsRccp() const { return pItsFsRccp; }

  protected:
    void computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                          std::vector<rm_attribute_value> &values) override;
    void startAttribute(pv_uint32_t id, int interval, bool wasMonitored) override;
    void stopAttribute(pv_uint32_t id) override;

  private:
    // The ids of another variety, answered through error; the rest kept.
    template <typename Answer>
    std::vector<pv_uint32_t> varietyFilter(const pv_uint32_t *ids, pv_uint32_t count,
                                           Answer answer);

    FileSystemRccp *pItsFsRccp;
    std::atomic<pv_uint32_t> itsConfigChanged{0};
    std::atomic<pv_int32_t> itsLastOpState{-1};
};

RMRccpV1 *initFileSystem(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

extern const RMAttrClassV1 fileSystemAttrs;
extern const RMDCatalogV1 fsCatalog;
extern const RMDFrameV1 fsFrame;

#endif
