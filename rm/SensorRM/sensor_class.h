// The sensor resource manager ZEL.SensorRMd: its daemon object, its manager
// control point, and the class ZEL.Sensor (SensorRccp: definition,
// undefinition, loading) with its sensors (SensorRcp: the command run and
// its values).
//
// A sensor's command runs only while a command attribute (ids 1 to 9) is
// monitored: the class's monitor refreshes it every RefreshInterval on an
// update thread of its own; a start of monitoring answers first values.
// Locks: the sensor's recursive mutex (RMRcpV1::lock) is held for a whole
// report, command run included; monitor registrations run without it. A
// stop of monitoring that withdraws the last command attribute first ends
// a refresh that runs (SensorCommandV1::withdrawRefreshes), without that
// mutex: else the dispatch thread waited for the run, up to its limit.
#ifndef PV_SENSOR_CLASS_H
#define PV_SENSOR_CLASS_H

#include <atomic>
#include <optional>
#include <string>

#include "attr_services.h"
#include "rmd_frame.h"
#include "sensor_run.h"
#include "tree_rmcp.h"

class SensorRMDaemon : public RMDaemonV1 {
  public:
    using RMDaemonV1::RMDaemonV1;
};

class SensorRMRmcp : public RMDTreeRmcpV1 {
  public:
    SensorRMRmcp(const char *name, int version);
    ~SensorRMRmcp() override;
};

class SensorRcp;
class SensorRccp;

// What a sensor is made of.
struct SensorDefinitionV1 {
    std::string name, command;
    std::optional<std::string> userName;
    std::uint32_t refreshInterval = 0;
    std::uint32_t errorExitValue = 1;
};

// Makes the class's sensors; tests put their own in place.
typedef SensorRcp *(*SensorRcpMakerV1)(const pv_resource_handle_t *handle, SensorRccp *rccp,
                                       const SensorDefinitionV1 &definition);

class SensorRccp : public RMAttrRccpV1 {
  public:
    // rmcp is the daemon's SensorRMRmcp; the clock (null: the system's)
    // drives the monitor; timer (null: the steady clock) the runs' limits.
    SensorRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
               RMScheduleClockV1 *monitorClock = nullptr, SensorTimerV1 *timer = nullptr,
               SensorRcpMakerV1 makeRcp = nullptr);
    ~SensorRccp() override;

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;
    void undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *options,
                           pv_resource_handle_t *handles, pv_uint32_t count) override;

    SensorRcp *findRcpByName(const char *name);
    // Ends the sensors' refreshes (a running one is waited for); the
    // manager calls it once the library is quiesced, before the sensors go.
    void stopMonitor() { deleteMonitor(); }
    SensorTimerV1 *getTimer() const { return pItsTimer; }

  private:
    SensorRcp *newRcp(const pv_resource_handle_t *handle, const SensorDefinitionV1 &definition);
    cu_error_t *checkDefinition(rm_attribute_value *values, pv_uint32_t count,
                                SensorDefinitionV1 *definition, bool *nodeListGiven);

    SensorTimerV1 *pItsTimer;
    SensorRcpMakerV1 itsMakeRcp;
};

class SensorRcp : public RMAttrRcpV1, public SensorCommandV1 {
  public:
    SensorRcp(const pv_resource_handle_t *handle, SensorRccp *rccp,
              const SensorDefinitionV1 &definition);
    ~SensorRcp() override;

    void reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                  RMAttributeValueResponseV1 *response) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;
    void stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                     pv_uint32_t count) override;
    // Takes every monitored attribute out of the monitor (before deleteRcp).
    void leaveAllMonitoring();

    const char *getName() const { return itsDefinition.name.c_str(); }
    SensorRccp *getSensorRccp() const { return pItsSensorRccp; }

  protected:
    void startAttribute(pv_uint32_t id, int interval, bool wasMonitored) override;
    void stopAttribute(pv_uint32_t id) override;

  private:
    SensorRccp *pItsSensorRccp;
    SensorDefinitionV1 itsDefinition;
    SensorValuesV1 itsValues;          // under the mutex
    pv_uint32_t itsConfigChanged = 0;  // 1 only while a change of Name is reported
    int itsMonitoredCommandAttrs = 0;  // under the mutex
    // The command attributes whose monitoring has started, by id bit;
    // changed only by the requests (start and stop steps), read without
    // the mutex.
    std::atomic<std::uint16_t> itsWatched{0};
};

RMRccpV1 *initSensor(const char *className, rm_object_type type, RMRmcpV1 *rmcp);

extern const RMAttrClassV1 sensorAttrs;
extern const RMDCatalogV1 sensorCatalog;
extern const RMDFrameV1 sensorFrame;

#endif
