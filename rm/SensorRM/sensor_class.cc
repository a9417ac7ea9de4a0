// ZEL.SensorRMd's daemon object, manager control point, and the class
// ZEL.Sensor.
#include "sensor_class.h"

#include <pv/ZEL_SensorRM_msgtbl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum : unsigned int { kTraceRunFailed = 140, kTraceDefine = 141 };

#define VAR1 \
    { 0x02 }
constexpr pv_uint32_t RO = RMF_PAP_READ_ONLY;

pv_uint32_t DefVariety = 1, DefErrorExitValue = 1;

enum {
    kName = 1,
    kVariety = 2,
    kNodeList = 3,
    kCommand = 4,
    kUserName = 5,
    kRefreshInterval = 6,
    kDescription = 7,
    kErrorExitValue = 8,
    kPersCount = 9,
};

const RMPersAttrDefs persResAttrs[kPersCount] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, 0x32, VAR1},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, 0x07, VAR1},
    {"Variety", PV_UINT32, nullptr, &DefVariety, 1, 0x32, VAR1},
    {"NodeList", PV_UINT32_ARRAY, nullptr, nullptr, 0, 0x2b, VAR1},
    {"Command", PV_CHAR_PTR, nullptr, nullptr, 0, 0x27, VAR1},
    {"UserName", PV_CHAR_PTR, nullptr, nullptr, 0, 0x2b, VAR1},
    {"RefreshInterval", PV_UINT32, nullptr, nullptr, 0, 0x27, VAR1},
    {"Description", PV_CHAR_PTR, nullptr, nullptr, 0, 0x2b, VAR1},
    {"ErrorExitValue", PV_UINT32, nullptr, &DefErrorExitValue, 1, 0x2b, VAR1},
};
const RMPersAttrDef persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, &DefVariety, 1, RO},
};
const RMDynAttrDefs dynResAttrs[SENSOR_DYN_ATTR_COUNT] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"ExitValue", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"String", PV_CHAR_PTR, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Int32", PV_INT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Uint32", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Int64", PV_INT64, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Uint64", PV_UINT64, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Float32", PV_FLOAT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Float64", PV_FLOAT64, nullptr, HUB_STATE, RMF_DAP_PUBLIC, VAR1},
    {"Quantum", PV_NONE, nullptr, HUB_QUANTUM, RMF_DAP_PUBLIC, VAR1},
};

// Ids 1 to 9 come from the command.
bool commandAttr(pv_uint32_t id) { return id >= 1 && id < SENSOR_DYN_ATTR_COUNT; }

enum { kClassResourceDefined = 0, kClassResourceUndefined = 1 };

const RMAttrMessagesV1 sensorMessages = {"ZEL.SensorRM.cat",     1, 1, 3, 4, 5, 6,
                                         cu_mesgtbl_SensorRM_set};

const RMDClassEntryV1 sensorClasses[] = {{"ZEL.Sensor", initSensor}};

cu_error_t *commonError(pv_int32_t id) {
    const rm_common_error *c = rm_get_common_error(id);
    cu_error_t *error = nullptr;
    if (c != nullptr)
        cu_pkg_error_1(&error, c->rm_error_id, nullptr, c->rm_msg_cat, c->rm_msg_set, c->rm_msg_num,
                       c->rm_msg_default);
    return error;
}

}  // namespace

const RMAttrClassV1 sensorAttrs = {
    persClassAttrs,
    1,
    RMDClassDynAttrsV1,
    3,
    persResAttrs,
    kPersCount,
    dynResAttrs,
    SENSOR_DYN_ATTR_COUNT,
    "/ZEL/Sensor/Class",
    "Variety",
    "/ZEL/Sensor/Resources",
    "ResourceHandle",
    true,
    &sensorMessages,
    2,
    SENSOR_CONFIG_CHANGED,
};

const RMDCatalogV1 sensorCatalog = {"ZEL.SensorRM.cat", 1, 7, 8, cu_mesgtbl_SensorRM_set};

const RMDFrameV1 sensorFrame = {
    "_SSD",
    "ZEL.SensorRM",
    0x40000,
    0x500000,
    "*:Errors=255,_RMF:Info=2,_SSD:Info=1",
    "*:*=255",
    "SensorRMDaemon",
    "SensorRMRmcp",
    false,
    false,
    1,
    RMDNewDaemonV1<SensorRMDaemon>,
    RMDNewRmcpV1<SensorRMRmcp>,
    nullptr,
};

SensorRMRmcp::SensorRMRmcp(const char *name, int version)
    : RMDTreeRmcpV1(name, version, sensorClasses, 1, sensorCatalog) {}

SensorRMRmcp::~SensorRMRmcp() {
    // No request or refresh may reach the sensors while they go.
    termRMapi();
    if (auto *sensors = dynamic_cast<SensorRccp *>(findRccpByName("ZEL.Sensor")))
        sensors->stopMonitor();
    cleanup();
}

RMRccpV1 *initSensor(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new SensorRccp(className, type, rmcp);
}

// ---- the class -----------------------------------------------------------

SensorRccp::SensorRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                       RMScheduleClockV1 *monitorClock, SensorTimerV1 *timer,
                       SensorRcpMakerV1 makeRcp)
    : RMAttrRccpV1(className, type, rmcp, sensorAttrs, monitorClock),
      pItsTimer(timer),
      itsMakeRcp(makeRcp) {
    auto *sensorRmcp = dynamic_cast<SensorRMRmcp *>(rmcp);
    if (sensorRmcp == nullptr)
        throw RMOperErrorV1("SensorRccp::SensorRccp", __LINE__, __FILE__,
                            "dynamic_cast<SensorRMRmcp>", 0);
    try {
        openTables(sensorRmcp->getTree());
        RMTableMetadata *m = getTable()->getMetadata(0);
        pv_int32_t rows = m->number_of_rows;
        getTable()->freeMetadata(m);
        for (pv_int32_t row = 0; row < rows; ++row) {
            pv_value_t name{}, handle{}, command{}, eev{}, user{}, refresh{};
            getTable()->getFieldsByIndexV(row, 6, "Name", &name, "ResourceHandle", &handle,
                                          "Command", &command, "ErrorExitValue", &eev, "UserName",
                                          &user, "RefreshInterval", &refresh);
            SensorDefinitionV1 d;
            d.name = name.ptr_char != nullptr ? name.ptr_char : "";
            d.command = command.ptr_char != nullptr ? command.ptr_char : "";
            if (user.ptr_char != nullptr) d.userName = user.ptr_char;
            d.refreshInterval = refresh.val_uint32;
            d.errorExitValue = eev.val_uint32;
            newRcp(handle.ptr_rsrc_handle, d);
            std::free(name.ptr_char);
            std::free(handle.ptr_rsrc_handle);
            std::free(command.ptr_char);
            std::free(user.ptr_char);
        }
    } catch (...) {
        deleteMonitor();
        closeTables();
        throw;
    }
}

SensorRccp::~SensorRccp() {
    deleteMonitor();
    closeTables();
}

SensorRcp *SensorRccp::newRcp(const pv_resource_handle_t *handle,
                              const SensorDefinitionV1 &definition) {
    if (itsMakeRcp != nullptr) return itsMakeRcp(handle, this, definition);
    return new (std::nothrow) SensorRcp(handle, this, definition);
}

SensorRcp *SensorRccp::findRcpByName(const char *name) {
    struct Token {
        const char *name;
        SensorRcp *found;
    } token{name, nullptr};
    enumerateRcps(
        [](void *t, RMRcpV1 *rcp, int) -> int {
            auto *tok = static_cast<Token *>(t);
            auto *sensor = dynamic_cast<SensorRcp *>(rcp);
            if (sensor == nullptr || sensor->isDeleted() ||
                std::strcmp(sensor->getName(), tok->name) != 0)
                return 1;
            tok->found = sensor;
            return 0;
        },
        &token);
    return token.found;
}

cu_error_t *SensorRccp::checkDefinition(rm_attribute_value *values, pv_uint32_t count,
                                        SensorDefinitionV1 *d, bool *nodeListGiven) {
    std::vector<bool> given(kPersCount, false);
    *nodeListGiven = false;
    unsigned int node = static_cast<unsigned int>(getRmcp()->getNodeNumber());
    for (pv_uint32_t i = 0; i < count; ++i) {
        const rm_attribute_value &v = values[i];
        pv_uint32_t id = v.rm_attribute_id;
        if (id >= kPersCount) return makeError(0x18000, 1, nullptr);
        const char *name = persResAttrs[id].pName;
        if (given[id]) return makeError(0x18000, 5, name);
        if (v.rm_data_type != persResAttrs[id].dataType) return makeError(0x18005, 6, name);
        if (id == 0 || id == kVariety) return makeError(0x18000, 2, name);
        const char *text = v.rm_data_type == PV_CHAR_PTR ? v.rm_value.ptr_char : nullptr;
        switch (id) {
            case kName:
                if (SensorContainsCtrlCharsV1(text)) return makeError(0x18000, 11, nullptr);
                if (SensorIsBlankV1(text)) return makeError(0x18000, 12, nullptr);
                if (findRcpByName(text) != nullptr) return makeError(0x18000, 13, text);
                d->name = text;
                break;
            case kNodeList: {
                const pv_array_t *a = v.rm_value.ptr_array;
                if (a == nullptr || a->element_count != 1 || a->elements[0].val_uint32 != node)
                    return commonError(0x1000f);
                *nodeListGiven = true;
                break;
            }
            case kCommand:
                if (SensorContainsCtrlCharsV1(text) || SensorIsBlankV1(text))
                    return makeError(0x18000, 14, nullptr);
                d->command = text;
                break;
            case kUserName:
                if (!SensorIsBlankV1(text)) {
                    int rc = SensorValidateUserNameV1(text);
                    if (rc != 0) {
                        cu_error_t *error = nullptr;
                        cu_pkg_error_1(&error, 0x18000, nullptr, sensorMessages.catalog, 1, 17,
                                       cu_mesgtbl_SensorRM_set[17], rc);
                        return error;
                    }
                }
                if (text != nullptr) d->userName = text;
                break;
            case kRefreshInterval:
                if (v.rm_value.val_uint32 < 10) return makeError(0x18000, 16, nullptr);
                d->refreshInterval = v.rm_value.val_uint32;
                break;
            case kErrorExitValue:
                if (v.rm_value.val_uint32 > 2) return makeError(0x18000, 15, nullptr);
                d->errorExitValue = v.rm_value.val_uint32;
                break;
            default:
                break;
        }
        given[id] = true;
    }
    for (int id : {kName, kCommand, kRefreshInterval})
        if (!given[id]) return makeError(0x18006, 9, persResAttrs[id].pName);
    return nullptr;
}

void SensorRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                rm_attribute_value *values, pv_uint32_t count) {
    SensorDefinitionV1 d;
    bool nodeListGiven = false;
    if (cu_error_t *error = checkDefinition(values, count, &d, &nodeListGiven)) {
        response->defineResourceResponse(nullptr, error);
        cu_rel_error_1(error);
        return;
    }
    unsigned int node = static_cast<unsigned int>(getRmcp()->getNodeNumber());
    pv_resource_handle_t handle;
    SensorRcp *rcp = nullptr;
    pv_array_t *nodeList = nullptr;
    try {
        makeResourceHandles(node, 1, 1, &handle);
        rcp = newRcp(&handle, d);
        if (rcp == nullptr)
            throw RMOperErrorV1("SensorRccp::DefineResource", __LINE__, __FILE__, "new SensorRcp",
                                0);
        std::vector<pv_char_t *> names{const_cast<pv_char_t *>("ResourceHandle")};
        std::vector<pv_value_t> fields(count + 2);
        std::vector<pv_data_type_t> types{PV_RSRC_HANDLE_PTR};
        fields[0].ptr_rsrc_handle = &handle;
        for (pv_uint32_t i = 0; i < count; ++i) {
            names.push_back(const_cast<pv_char_t *>(persResAttrs[values[i].rm_attribute_id].pName));
            fields[i + 1] = values[i].rm_value;
            types.push_back(values[i].rm_data_type);
        }
        if (!nodeListGiven) {
            pv_uint32_t n = node;
            nodeList = RMMakeArrayV1(PV_UINT32_ARRAY, 1, &n);
            names.push_back(const_cast<pv_char_t *>("NodeList"));
            fields[count + 1].ptr_array = nodeList;
            types.push_back(PV_UINT32_ARRAY);
        }
        std::vector<pv_value_t *> pointers;
        for (size_t i = 0; i < names.size(); ++i) pointers.push_back(&fields[i]);
        getTable()->addRow(names.data(), pointers.data(), types.data(),
                           static_cast<pv_uint32_t>(names.size()));
        std::free(nodeList);
        nodeList = nullptr;
        response->defineResourceResponse(&handle, nullptr);
        pv_uint32_t id = kClassResourceDefined;
        reportDynAttributeValues(&id, 1, nullptr);
    } catch (const std::exception &e) {
        std::free(nodeList);
        if (rcp != nullptr) rcp->deleteRcp();
        cu_error_t *error = RMMapExceptionToErrorV1(e);
        response->defineResourceResponse(nullptr, error);
        cu_rel_error_1(error);
    }
}

void SensorRccp::undefineResources(RMUndefineResourcesResponseV1 *response, pv_structured_data_t *,
                                   pv_resource_handle_t *handles, pv_uint32_t count) {
    std::vector<pv_resource_handle_t> undefined;
    for (pv_uint32_t i = 0; i < count; ++i) {
        auto *rcp = dynamic_cast<SensorRcp *>(findRcpByHandle(&handles[i]));
        if (rcp == nullptr) {
            cu_error_t *error = makeError(0x10008, 3, nullptr);
            response->undefineResourcesResponse(&handles[i], error);
            cu_rel_error_1(error);
            continue;
        }
        try {
            getTable()->deleteRows("ResourceHandle == $RH", &handles[i]);
        } catch (const std::exception &e) {
            cu_error_t *error = RMMapExceptionToErrorV1(e);
            response->undefineResourcesResponse(&handles[i], error);
            cu_rel_error_1(error);
            continue;
        }
        response->undefineResourcesResponse(&handles[i], nullptr);
        rcp->leaveAllMonitoring();
        rcp->deleteRcp();
        undefined.push_back(handles[i]);
    }
    response->responseComplete();
    if (undefined.empty()) return;
    pv_uint32_t id = kClassResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
    std::vector<pv_resource_handle_t *> pointers;
    for (pv_resource_handle_t &h : undefined) pointers.push_back(&h);
    notifyResourcesUndefined(pointers.data(), static_cast<pv_uint32_t>(pointers.size()));
}

// ---- the sensors ----------------------------------------------------------

SensorRcp::SensorRcp(const pv_resource_handle_t *handle, SensorRccp *rccp,
                     const SensorDefinitionV1 &definition)
    : RMAttrRcpV1(handle, rccp, 1),
      SensorCommandV1(rccp->getTimer()),
      pItsSensorRccp(rccp),
      itsDefinition(definition) {}

SensorRcp::~SensorRcp() { leaveAllMonitoring(); }

void SensorRcp::leaveAllMonitoring() {
    // A refresh that runs would hold the removal up to its limit.
    withdrawRefreshes();
    itsWatched = 0;
    RMMonitorV1 *monitor = pItsSensorRccp->getMonitor();
    if (monitor != nullptr)
        for (pv_uint32_t id = 1; id < SENSOR_DYN_ATTR_COUNT; ++id)
            if (isMonitored(id)) monitor->removeRcpAttribute(this, static_cast<int>(id));
    leaveMonitor();
}

void SensorRcp::startAttribute(pv_uint32_t id, int, bool wasMonitored) {
    if (wasMonitored || !commandAttr(id)) return;
    itsWatched |= static_cast<std::uint16_t>(1u << id);
    resumeRefreshes();
    {
        lockRcpV1 hold(this);
        ++itsMonitoredCommandAttrs;
    }
    // The sensor's own interval, on an update thread of its own.
    if (RMMonitorV1 *monitor = pItsSensorRccp->getMonitor())
        monitor->addRcpAttribute(this, static_cast<int>(itsDefinition.refreshInterval),
                                 static_cast<int>(id), 1);
}

void SensorRcp::stopAttribute(pv_uint32_t id) {
    if (!commandAttr(id)) return;
    itsWatched &= static_cast<std::uint16_t>(~(1u << id));
    if (RMMonitorV1 *monitor = pItsSensorRccp->getMonitor())
        monitor->removeRcpAttribute(this, static_cast<int>(id));
    lockRcpV1 hold(this);
    if (itsMonitoredCommandAttrs > 0) --itsMonitoredCommandAttrs;
}

void SensorRcp::stopMonitoringResourceAttrs(RMAttributeIdResponseV1 *response, pv_uint32_t *ids,
                                            pv_uint32_t count) {
    // Clearing the monitored bits takes the sensor's mutex, which a
    // refresh holds for its whole run: when this stop leaves no command
    // attribute monitored, that run is ended first.
    std::uint16_t stopped = 0;
    for (pv_uint32_t i = 0; i < count; ++i)
        if (commandAttr(ids[i])) stopped = static_cast<std::uint16_t>(stopped | (1u << ids[i]));
    std::uint16_t watched = itsWatched;
    if ((watched & stopped) != 0 && (watched & ~stopped) == 0) withdrawRefreshes();
    RMAttrRcpV1::stopMonitoringResourceAttrs(response, ids, count);
}

void SensorRcp::reportDynAttributeValues(pv_uint32_t *ids, pv_uint32_t count,
                                         RMAttributeValueResponseV1 *response) {
    lockRcpV1 hold(this);
    bool forResponse = response != nullptr;
    // While a command attribute outside the request is monitored, the
    // request is answered from the values the monitored refreshes keep: a
    // run for it would take the change the next refresh must publish. So
    // the request's distinct command attributes are counted, not its ids
    // (ConfigChanged and an id asked twice are no command attributes more).
    bool suppress = false;
    if (forResponse) {
        std::uint16_t asked = 0;
        for (pv_uint32_t i = 0; i < count; ++i)
            if (commandAttr(ids[i]) && isMonitored(ids[i]))
                asked = static_cast<std::uint16_t>(asked | (1u << ids[i]));
        suppress = itsMonitoredCommandAttrs > __builtin_popcount(asked);
    }
    bool ran = false;
    std::uint16_t handled = 0, changed = 0;
    std::vector<rm_attribute_value> list;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (id >= SENSOR_DYN_ATTR_COUNT || (handled & (1u << id)) != 0 || !isMonitored(id))
            continue;
        if (commandAttr(id) && !ran && !suppress) {
            ran = true;
            const char *user = itsDefinition.userName ? itsDefinition.userName->c_str() : nullptr;
            SensorRefreshV1 r = SensorRunAndReadV1(*this, itsValues, itsDefinition.command.c_str(),
                                                   user, itsDefinition.refreshInterval,
                                                   itsDefinition.errorExitValue, forResponse);
            if (!r.publish) return;  // nothing of a failed monitored run
            if (!r.failure.empty() && pTrace != nullptr)
                pTrace->recordFmtString(RMD_TRACE_ERRORS, 1, kTraceRunFailed,
                                        "Command for sensor %s returned exit code %d: %s",
                                        itsDefinition.name.c_str(), r.exitCode, r.failure.c_str());
            changed = r.changed;
        }
        handled = static_cast<std::uint16_t>(handled | (1u << id));
        if (!forResponse && id != SENSOR_CONFIG_CHANGED && (changed & (1u << id)) == 0) continue;
        rm_attribute_value v{};
        v.rm_attribute_id = id;
        v.rm_data_type = dynResAttrs[id].dataType;
        switch (id) {
            case SENSOR_CONFIG_CHANGED:
                v.rm_value.val_uint32 = itsConfigChanged;
                break;
            case SENSOR_EXIT_VALUE:
                v.rm_value.val_uint32 = itsValues.exitValue;
                break;
            case SENSOR_STRING:
                v.rm_value.ptr_char = const_cast<char *>(itsValues.string.c_str());
                break;
            case SENSOR_INT32:
                v.rm_value.val_int32 = itsValues.int32;
                break;
            case SENSOR_UINT32:
                v.rm_value.val_uint32 = itsValues.uint32;
                break;
            case SENSOR_INT64:
                v.rm_value.val_int64 = itsValues.int64;
                break;
            case SENSOR_UINT64:
                v.rm_value.val_uint64 = itsValues.uint64;
                break;
            case SENSOR_FLOAT32:
                v.rm_value.val_float32 = itsValues.float32;
                break;
            case SENSOR_FLOAT64:
                v.rm_value.val_float64 = itsValues.float64;
                break;
            default:
                break;  // Quantum carries no value
        }
        list.push_back(v);
    }
    if (list.empty()) return;
    if (forResponse)
        response->attributeValueResponse(list.data(), static_cast<unsigned int>(list.size()));
    else
        sendDynValues(list.data(), static_cast<pv_uint32_t>(list.size()));
}

void SensorRcp::setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                   pv_uint32_t count) {
    // The services report ConfigChanged after a write while it is
    // monitored; the report carries 1 then. The sensor keeps the name it
    // was made with until it is loaded again.
    {
        lockRcpV1 hold(this);
        itsConfigChanged = 1;
    }
    RMAttrRcpV1::setAttributeValues(response, values, count);
    lockRcpV1 hold(this);
    itsConfigChanged = 0;
}
