// ZEL.FSrmd's daemon object, manager control point, and the class
// ZEL.FileSystem.
#include "fs_class.h"

#include <langinfo.h>
#include <pv/ZEL_FSrm_msgtbl.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

enum : unsigned int {
    kTraceConverter = 130,  // T8 to T11
    kTraceOpState = 131,
    kTraceNoResource = 132,
};

constexpr pv_uint32_t kSysToUtf8Flags = CU_ICONV_NO_EXT_ESCAPES;
constexpr pv_uint32_t kUtf8ToSysFlags = CU_ICONV_NO_EXT_ESCAPES | CU_ICONV_TO_CLIENT;

// Varieties: 1 and 2 are other file system kinds, 3 ext2.
#define V123 \
    { 0x0e }
// Bit n of a mask stands for variety n: 0x06 is 2 + 4, thus varieties 1 and 2, and 0x0e adds 8 for
// variety 3.
#define V12 \
    { 0x06 }
#define V1 \
    { 0x02 }
#define V2 \
    { 0x04 }
#define V3 \
    { 0x08 }

constexpr pv_uint32_t RO = RMF_PAP_READ_ONLY, PUB = RMF_PAP_PUBLIC, SEL = RMF_PAP_SELECT,
                      REQ = RMF_PAP_REQD_FOR_DEFINE, OPT = RMF_PAP_OPT_FOR_DEFINE,
                      INV = RMF_PAP_INV_FOR_DEFINE;

// The attribute table below holds pointers to these defaults, so they must live as long as the
// table.
pv_uint32_t DefResourceType = 1, DefFrag = 4096, DefNbpi = 4096, DefAg = 8, DefAgBlkSize = 4096;
char DefMount[] = "true", DefPermissions[] = "rw", DefAccount[] = "false", DefCompress[] = "no",
     DefBf[] = "false";

// A row's position is its attribute id: the code indexes this table with FS_ATTR_NAME, FS_ATTR_DEV
// and the ids that arrive in value lists. A row that is moved or inserted must be matched in those
// constants, or values would be checked against and stored under another attribute.
const RMPersAttrDefs persResAttrs[FS_PERS_ATTR_COUNT] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, RO | SEL | INV, V123},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | REQ, V123},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, RO | SEL | INV, V123},
    {"NodeList", PV_UINT32_ARRAY, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V123},
    {"ResourceType", PV_UINT32, nullptr, &DefResourceType, 1, RO | SEL | OPT, V123},
    {"MountPoint", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | INV, V123},
    {"MountDir", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | INV, V123},
    {"Dev", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | INV, V123},
    {"Vfs", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | INV, V123},
    {"Log", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | INV, V12},
    {"Mount", PV_CHAR_PTR, nullptr, DefMount, 1, RO | PUB | SEL | OPT, V12},
    {"Permissions", PV_CHAR_PTR, nullptr, DefPermissions, 1, RO | PUB | SEL | OPT, V123},
    {"Account", PV_CHAR_PTR, nullptr, DefAccount, 1, RO | PUB | SEL | OPT, V12},
    {"Type", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | INV, V12},
    {"Size", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | INV, V123},
    {"Frag", PV_UINT32, nullptr, &DefFrag, 1, RO | PUB | SEL | OPT, V1},
    {"Nbpi", PV_UINT32, nullptr, &DefNbpi, 1, RO | PUB | SEL | OPT, V1},
    {"Compress", PV_CHAR_PTR, nullptr, DefCompress, 1, RO | PUB | SEL | OPT, V1},
    {"Bf", PV_CHAR_PTR, nullptr, DefBf, 1, RO | PUB | SEL | OPT, V1},
    {"Ag", PV_UINT32, nullptr, &DefAg, 1, RO | PUB | SEL | OPT, V1},
    {"AgBlkSize", PV_UINT32, nullptr, &DefAgBlkSize, 1, RO | PUB | SEL | OPT, V2},
    {"FsState", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"ErrorsBehavior", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"ReservedBlock", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"MountCount", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"MaxMntCount", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"NoDev", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"NoSuid", PV_CHAR_PTR, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"DumpInterval", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"FsckPass", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
    {"BlockSize", PV_UINT32, nullptr, nullptr, 0, RO | PUB | SEL | OPT, V3},
};

const RMPersAttrDef persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, nullptr, 0, RMF_PAP_READ_ONLY},
};

// These are positions in dynResAttrs, so both must be changed together.
enum { kDynConfigChanged = 0, kDynOpState = 1, kDynPercentTotUsed = 2, kDynPercentINodeUsed = 3 };
// The HUB_STATE rows are put on the monitor's polling list by startAttribute; the HUB_QUANTITY
// rows are passed over there and in stopAttribute.
const RMDynAttrDefs dynResAttrs[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, V123},
    {"OpState", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC, V123},
    {"PercentTotUsed", PV_INT32, nullptr, HUB_QUANTITY, RMF_DAP_PUBLIC, V123},
    {"PercentINodeUsed", PV_INT32, nullptr, HUB_QUANTITY, RMF_DAP_PUBLIC, V123},
};
constexpr int kStatePollSeconds = 10;

// Ids of class attributes: addResource reports the first for its new resource, deleteResources the
// second once for a whole batch.
enum { kClassResourceDefined = 0, kClassResourceUndefined = 1 };

const RMAttrMessagesV1 fsMessages = {"ZEL.FSrm.cat", 1, 1, 4, 6, 7, 8, cu_mesgtbl_FSrm_set};

// The destructor of FSrmRmcp looks the class up by this same name, so the two strings must agree.
const RMDClassEntryV1 fsClasses[] = {{"ZEL.FileSystem", initFileSystem}};

// Codes 15, 16 and 17 have their own texts, and any other failure is recorded as an unsupported
// conversion. Without a trace object nothing is recorded.
void traceConverter(int rc) {
    if (pTrace == nullptr) return;
    const char *text = rc == 15   ? "Iconv - required memory could not be allocated"
                       : rc == 16 ? "Iconv - some system resource is not available"
                       : rc == 17 ? "Iconv - invalid arguments ere specified"
                                  : "Iconv - conversion between system codeset and UTF-8 is not "
                                    "supported";
    pTrace->recordString(RMD_TRACE_ERRORS, 1, kTraceConverter, text);
}

// Releases one value that the table filled in. Clearing it afterwards means that a second call
// would free a null pointer, which does nothing.
void freeValue(pv_data_type_t type, pv_value_t *v) {
    if (RMIsPointerTypeV1(type)) std::free(v->ptr_char);
    std::memset(v, 0, sizeof *v);
}

// The key borrows the handle without copying it, so the handle must outlive the table call that
// uses the key.
pv_value_t keyOf(const pv_resource_handle_t *handle) {
    pv_value_t key;
    std::memset(&key, 0, sizeof key);
    key.ptr_rsrc_handle = const_cast<pv_resource_handle_t *>(handle);
    return key;
}

}  // namespace

// The counts are written out by hand: 1 for persClassAttrs and 4 for dynResAttrs. A row added to
// either array needs its count raised here as well.
const RMAttrClassV1 fileSystemAttrs = {
    persClassAttrs,
    1,
    RMDClassDynAttrsV1,
    3,
    persResAttrs,
    FS_PERS_ATTR_COUNT,
    dynResAttrs,
    4,
    "/ZEL/FileSystem/Class",
    "Variety",
    "/ZEL/FileSystem/Resources",
    "ResourceHandle",
    true,
    &fsMessages,
    2,
    kDynConfigChanged,
};

const RMDCatalogV1 fsCatalog = {"ZEL.FSrm.cat", 1, 9, 10, cu_mesgtbl_FSrm_set};

const RMDFrameV1 fsFrame = {
    "_FSD",
    "ZEL.FSRM",
    0x40000,
    0x500000,
    "*:Errors=255,_RMF:Info=2,_FSD:Info=1",
    "*:*=255",
    "FSrmDaemon",
    "FSrmRmcp",
    false,
    false,
    1,
    RMDNewDaemonV1<FSrmDaemon>,
    RMDNewRmcpV1<FSrmRmcp>,
    nullptr,
};

FSrmRmcp::FSrmRmcp(const char *name, int version)
    : RMDTreeRmcpV1(name, version, fsClasses, 1, fsCatalog) {}

FSrmRmcp::~FSrmRmcp() {
    // No scheduled harvest, request or poll may reach the resources while
    // they go.
    auto *fs = dynamic_cast<FileSystemRccp *>(findRccpByName("ZEL.FileSystem"));
    // The lookup gives null when the class was not created, and then just the API is shut down
    // before the cleanup.
    if (fs != nullptr) fs->stopHarvests();
    termRMapi();
    if (fs != nullptr) fs->stopMonitor();
    // This comes last because it takes the objects away that harvests, requests and polls work on.
    // The three were stopped above in that order.
    cleanup();
}

RMRccpV1 *initFileSystem(const char *className, rm_object_type type, RMRmcpV1 *rmcp) {
    return new FileSystemRccp(className, type, rmcp);
}

// ---- the class -----------------------------------------------------------

FileSystemRccp::FileSystemRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                               FSSourceV1 *source, RMScheduleClockV1 *monitorClock,
                               RMScheduleClockV1 *harvestClock, FSRcpMakerV1 makeRcp)
    : RMAttrRccpV1(className, type, rmcp, fileSystemAttrs, monitorClock), itsMakeRcp(makeRcp) {
    // The tree that holds the tables is fetched from an FSrmRmcp, so no other control point will
    // do. The check stands before anything is acquired, so this throw leaves nothing to release.
    auto *fsRmcp = dynamic_cast<FSrmRmcp *>(rmcp);
    if (fsRmcp == nullptr)
        throw RMOperErrorV1("FileSystemRccp::FileSystemRccp", __LINE__, __FILE__,
                            "dynamic_cast<FSrmRmcp>", 0);
    // nl_langinfo reports the code set of the current locale. Without this call that would be the
    // "C" locale and not the one set in the environment.
    std::setlocale(LC_ALL, "");
    const char *codeset = nl_langinfo(CODESET);
    int rc = cu_iconv_open_1(codeset, kSysToUtf8Flags, &pItsToUtf8);
    // A missing converter does not stop the class. The pointer is set to null, and the places that
    // close the converters test for that.
    if (rc != 0) {
        pItsToUtf8 = nullptr;
        traceConverter(rc);
    }
    // The two directions are opened apart, so one may be missing while the other works.
    rc = cu_iconv_open_1(codeset, kUtf8ToSysFlags, &pItsFromUtf8);
    if (rc != 0) {
        pItsFromUtf8 = nullptr;
        traceConverter(rc);
    }
    // The destructor does not run for an object whose constructor throws, so the handler below has
    // to undo by itself whatever was done up to the failure.
    try {
        openTables(fsRmcp->getTree());
        // Resources stored earlier get their objects back before the first harvest, which can then
        // find them by handle.
        RMTableMetadata *m = getTable()->getMetadata(0);
        pv_int32_t rows = m->number_of_rows;
        getTable()->freeMetadata(m);
        for (pv_int32_t row = 0; row < rows; ++row) {
            pv_value_t handle{}, variety{};
            getTable()->getFieldsByIndexV(row, 2, "ResourceHandle", &handle, "Variety", &variety);
            newRcp(handle.ptr_rsrc_handle, variety.val_uint32);
            // The handle read from the table is ours to free, so the resource object must not keep
            // this pointer.
            std::free(handle.ptr_rsrc_handle);
        }
        itsProbes = std::make_unique<FileSystemProbes>(
            source != nullptr ? *source : FSSystemSourceV1(), pItsToUtf8, pItsFromUtf8, pTrace);
        // The harvester works on the probes and stores through this object, so the table, the
        // resource objects and the probes must be in place first.
        itsHarvester = std::make_unique<FSHarvesterV1>(*itsProbes, *this, harvestClock, pTrace);
        // The first harvest runs within the constructor, so its failure makes the construction
        // fail as well.
        itsHarvester->harvest(true);
    } catch (...) {
        // The harvester goes first, as it calls back into this object and its table. The table and
        // the converters are closed after those that use them.
        itsHarvester.reset();
        deleteMonitor();
        closeTables();
        if (pItsToUtf8 != nullptr) cu_iconv_close_1(pItsToUtf8);
        if (pItsFromUtf8 != nullptr) cu_iconv_close_1(pItsFromUtf8);
        throw;
    }
}

FileSystemRccp::~FileSystemRccp() {
    // The same order as in the constructor's handler: what uses the table goes before the table is
    // closed.
    itsHarvester.reset();
    deleteMonitor();
    closeTables();
    if (pItsToUtf8 != nullptr) cu_iconv_close_1(pItsToUtf8);
    if (pItsFromUtf8 != nullptr) cu_iconv_close_1(pItsFromUtf8);
}

void FileSystemRccp::refreshConfig(RMSimpleResponseV1 *response) {
    try {
        itsHarvester->harvest(false);
    } catch (const std::exception &e) {
        // A failed harvest is put in the trace and not told to the client, who gets the response
        // without an error in either case.
        if (pTrace != nullptr)
            pTrace->recordString(RMD_TRACE_ERRORS, 1, kTraceNoResource, e.what());
    }
    response->simpleResponse(nullptr);
}

// A maker passed to the constructor replaces the normal object. Otherwise lack of memory gives a
// null result and no exception, which is why addResource tests for null.
FileSystemRcp *FileSystemRccp::newRcp(const pv_resource_handle_t *handle, unsigned int variety) {
    if (itsMakeRcp != nullptr) return itsMakeRcp(handle, this, variety);
    return new (std::nothrow) FileSystemRcp(handle, this, variety);
}

FileSystemRcp *FileSystemRccp::resourceOf(const pv_resource_handle_t &handle) {
    // The cast relies on newRcp being the one place in this class that makes resource objects. A
    // handle without an object gives null.
    return static_cast<FileSystemRcp *>(findRcpByHandle(&handle));
}

// Reads the table into rows that own their data, so the result stays valid after the fields are
// freed or the table changes.
std::vector<FSHarvestStoreV1::Row> FileSystemRccp::lastList() {
    std::vector<Row> rows;
    RMTableMetadata *m = getTable()->getMetadata(0);
    pv_int32_t count = m->number_of_rows;
    getTable()->freeMetadata(m);
    for (pv_int32_t row = 0; row < count; ++row) {
        pv_value_t handle{}, name{}, dev{};
        getTable()->getFieldsByIndexV(row, 3, "ResourceHandle", &handle, "Name", &name, "Dev",
                                      &dev);
        Row r;
        std::memcpy(&r.handle, handle.ptr_rsrc_handle, sizeof r.handle);
        // A null string in the table becomes an empty one, since a std::string cannot be built
        // from null.
        r.name = name.ptr_char != nullptr ? name.ptr_char : "";
        r.device = dev.ptr_char != nullptr ? dev.ptr_char : "";
        std::free(handle.ptr_rsrc_handle);
        std::free(name.ptr_char);
        std::free(dev.ptr_char);
        rows.push_back(std::move(r));
    }
    return rows;
}

// Searches the table row by row for the device and stops at the first match. The values are then
// indexed by attribute id. Without a match the result is false and both outputs are left as they
// were.
bool FileSystemRccp::rowValues(const std::string &device, pv_resource_handle_t *handle,
                               std::vector<FSStoredValueV1> *values) {
    RMTableMetadata *m = getTable()->getMetadata(0);
    pv_int32_t count = m->number_of_rows;
    getTable()->freeMetadata(m);
    pv_char_t *names[FS_PERS_ATTR_COUNT];
    pv_value_t fields[FS_PERS_ATTR_COUNT];
    pv_value_t *pointers[FS_PERS_ATTR_COUNT];
    for (int i = 0; i < FS_PERS_ATTR_COUNT; ++i) {
        names[i] = const_cast<pv_char_t *>(persResAttrs[i].pName);
        pointers[i] = &fields[i];
    }
    for (pv_int32_t row = 0; row < count; ++row) {
        // The fields are reused for each row. Clearing them makes sure that a field left unfilled
        // is null when freed, and not a pointer already freed with the row before.
        std::memset(fields, 0, sizeof fields);
        getTable()->getFieldsByIndex(row, names, pointers, FS_PERS_ATTR_COUNT);
        const char *dev = fields[FS_ATTR_DEV].ptr_char;
        // A null device matches nothing, not even an empty name. The answer is kept in match
        // because dev points into memory that is freed before the test below.
        bool match = dev != nullptr && device == dev;
        if (match) {
            std::memcpy(handle, fields[FS_ATTR_RESOURCE_HANDLE].ptr_rsrc_handle, sizeof *handle);
            values->assign(FS_PERS_ATTR_COUNT, FSStoredValueV1());
            for (int i = 0; i < FS_PERS_ATTR_COUNT; ++i) {
                FSStoredValueV1 &v = (*values)[i];
                // Each attribute is marked present, but a text or number is copied for strings and
                // unsigned integers alone. The handle goes out through its own parameter, and the
                // node list keeps the default value.
                v.present = true;
                if (persResAttrs[i].dataType == PV_CHAR_PTR)
                    v.text = fields[i].ptr_char != nullptr ? fields[i].ptr_char : "";
                else if (persResAttrs[i].dataType == PV_UINT32)
                    v.number = fields[i].val_uint32;
            }
        }
        // Runs for matching and other rows alike, and before the return, so the search leaks
        // nothing when it ends early.
        for (int i = 0; i < FS_PERS_ATTR_COUNT; ++i)
            freeValue(persResAttrs[i].dataType, &fields[i]);
        if (match) return true;
    }
    return false;
}

void FileSystemRccp::addResource(const std::vector<rm_attribute_value> &values) {
    std::vector<bool> given(FS_PERS_ATTR_COUNT, false);
    // A list that does not give the variety describes an ext2 file system.
    pv_uint32_t variety = FS_EXT2_VARIETY;
    for (const rm_attribute_value &v : values) {
        pv_uint32_t id = v.rm_attribute_id;
        // The range test must stand first, as it guards the two lookups by id after it. One bad or
        // repeated entry drops the whole list, before any object or row exists.
        if (id >= FS_PERS_ATTR_COUNT || given[id] || v.rm_data_type != persResAttrs[id].dataType)
            return;  // the probes never make such a list
        given[id] = true;
        if (id == FS_ATTR_VARIETY) variety = v.rm_value.val_uint32;
    }
    // The name is the one value that a new resource cannot do without. The error is made for the
    // trace and released here, and nothing is added.
    if (!given[FS_ATTR_NAME]) {
        cu_error_t *error = makeError(0x18006, 14, persResAttrs[FS_ATTR_NAME].pName);
        if (pTrace != nullptr)
            pTrace->recordError(RMD_TRACE_ERRORS, 1, kTraceNoResource,
                                "FileSystemRccp::addResources", __LINE__, __FILE__, &error);
        cu_rel_error_1(error);
        return;
    }
    unsigned int node = static_cast<unsigned int>(getRmcp()->getNodeNumber());
    pv_resource_handle_t handle;
    makeResourceHandles(node, 1, 1, &handle);
    // The object is made before the row, so running out of memory leaves no row behind.
    FileSystemRcp *rcp = newRcp(&handle, variety);
    if (rcp == nullptr)
        throw RMOperErrorV1("FileSystemRccp::DefineResource", __LINE__, __FILE__,
                            "new FileSystemRcp", 0);
    pv_uint32_t nodeNumber = node;
    pv_array_t *nodeList = RMMakeArrayV1(PV_UINT32_ARRAY, 1, &nodeNumber);
    std::vector<pv_char_t *> names;
    // Two more than the values given: the handle goes in front and the node list at the end. Three
    // values make five fields, with the node list at index 4. The full size is set at once because
    // pointers to the elements are taken below.
    std::vector<pv_value_t> fields(values.size() + 2);
    std::vector<pv_value_t *> pointers;
    std::vector<pv_data_type_t> types;
    fields[0].ptr_rsrc_handle = &handle;
    names.push_back(const_cast<pv_char_t *>("ResourceHandle"));
    types.push_back(PV_RSRC_HANDLE_PTR);
    for (size_t i = 0; i < values.size(); ++i) {
        fields[i + 1] = values[i].rm_value;
        names.push_back(const_cast<pv_char_t *>(persResAttrs[values[i].rm_attribute_id].pName));
        types.push_back(values[i].rm_data_type);
    }
    fields[values.size() + 1].ptr_array = nodeList;
    names.push_back(const_cast<pv_char_t *>("NodeList"));
    types.push_back(PV_UINT32_ARRAY);
    for (pv_value_t &f : fields) pointers.push_back(&f);
    try {
        getTable()->addRow(names.data(), pointers.data(), types.data(),
                           static_cast<pv_uint32_t>(names.size()));
    } catch (...) {
        // If the row cannot be stored, the object is taken back, so that no resource remains
        // without a row.
        std::free(nodeList);
        rcp->deleteRcp();
        throw;
    }
    std::free(nodeList);
    pv_uint32_t id = kClassResourceDefined;
    // Reported last, when both the object and its row exist for whoever reacts to it.
    reportDynAttributeValues(&id, 1, nullptr);
}

// Removes the row, the monitoring and the object of each known handle, then reports once for the
// batch. With three handles, of which one is unknown and one of the others is bound, two rows go,
// one class report is made and one handle is passed to notifyResourcesUndefined.
void FileSystemRccp::deleteResources(const std::vector<pv_resource_handle_t> &handles) {
    std::vector<pv_resource_handle_t> queued;
    bool deleted = false;
    for (const pv_resource_handle_t &h : handles) {
        FileSystemRcp *rcp = resourceOf(h);
        if (rcp == nullptr) {
            cu_error_t *error = makeError(0x10008, 4, nullptr);
            cu_rel_error_1(error);
            // An unknown handle does not keep the rest from being deleted.
            continue;
        }
        getTable()->deleteRows("ResourceHandle == $RH", &h);
        deleted = true;
        // Asked while the object still exists. The handle is copied because the notice goes out
        // after deleteRcp.
        if (rcp->isBoundTo()) queued.push_back(h);
        rcp->leaveAllMonitoring();
        rcp->deleteRcp();
    }
    // When no handle was known nothing has changed, so nothing is reported.
    if (!deleted) return;
    pv_uint32_t id = kClassResourceUndefined;
    reportDynAttributeValues(&id, 1, nullptr);
    if (queued.empty()) return;
    // The pointers are taken once the list is complete, since a growing vector may move its
    // elements and leave earlier pointers stale.
    std::vector<pv_resource_handle_t *> pointers;
    for (pv_resource_handle_t &h : queued) pointers.push_back(&h);
    notifyResourcesUndefined(pointers.data(), static_cast<pv_uint32_t>(pointers.size()));
}

void FileSystemRccp::setPraValues(const pv_resource_handle_t &handle,
                                  const std::vector<rm_attribute_value> &changes) {
    // Changes for a handle without an object are dropped silently.
    if (FileSystemRcp *rcp = resourceOf(handle)) rcp->setPraValues(changes);
}

void FileSystemRccp::reportStates() {
    // The loop runs over a copy of the rows, so no table data is held while the reports are made.
    for (const Row &r : lastList()) {
        FileSystemRcp *rcp = resourceOf(r.handle);
        if (rcp == nullptr) continue;
        // The two percentages are left out, being quantities and not states.
        pv_uint32_t ids[] = {kDynConfigChanged, kDynOpState};
        rcp->reportDynAttributeValues(ids, 2, nullptr);
    }
}

// ---- the resources --------------------------------------------------------

FileSystemRcp::FileSystemRcp(const pv_resource_handle_t *handle, FileSystemRccp *rccp,
                             unsigned int variety)
    : RMAttrRcpV1(handle, rccp, variety), pItsFsRccp(rccp) {}

// Covers objects that go by another way than deleteResources, so that the monitor does not keep an
// entry for a destroyed object.
FileSystemRcp::~FileSystemRcp() { leaveAllMonitoring(); }

void FileSystemRcp::leaveAllMonitoring() {
    RMMonitorV1 *monitor = pItsFsRccp->getMonitor();
    // There may be no monitor, for instance after the class has deleted it. The isMonitored test
    // limits the removal to attributes that are being monitored.
    if (monitor != nullptr)
        for (pv_uint32_t id : {kDynConfigChanged, kDynOpState})
            if (isMonitored(id)) monitor->removeRcpAttribute(this, static_cast<int>(id));
    leaveMonitor();
}

void FileSystemRcp::startAttribute(pv_uint32_t id, int, bool wasMonitored) {
    // States are polled every 10 s whatever the client asked for.
    if (wasMonitored || dynResAttrs[id].variableType != HUB_STATE) return;
    if (RMMonitorV1 *monitor = pItsFsRccp->getMonitor())
        monitor->addRcpAttribute(this, kStatePollSeconds, static_cast<int>(id), 0);
}

void FileSystemRcp::stopAttribute(pv_uint32_t id) {
    // Quantities were not added by startAttribute, so there is nothing to remove for them.
    if (dynResAttrs[id].variableType != HUB_STATE) return;
    if (RMMonitorV1 *monitor = pItsFsRccp->getMonitor())
        monitor->removeRcpAttribute(this, static_cast<int>(id));
}

// Reads the mount state once and fills in the asked values from it, so the values of one report
// belong to the same moment.
void FileSystemRcp::computeDynValues(const pv_uint32_t *ids, pv_uint32_t count,
                                     std::vector<rm_attribute_value> &values) {
    // Spares the table lookup and the probe when nothing is asked.
    if (count == 0) return;
    pv_value_t dev{};
    // The device is read from the table for each report and not kept in the object, so a value
    // stored by setPraValues takes effect at once.
    pItsFsRccp->getTable()->getFieldByKey(keyOf(getResourceHandle()), PV_RSRC_HANDLE_PTR, "Dev",
                                          &dev);
    std::string device = dev.ptr_char != nullptr ? dev.ptr_char : "";
    std::free(dev.ptr_char);
    FSMountStateV1 state = pItsFsRccp->getProbes().mountState(device);
    for (pv_uint32_t i = 0; i < count; ++i) {
        rm_attribute_value v{};
        v.rm_attribute_id = ids[i];
        v.rm_data_type = dynResAttrs[ids[i]].dataType;
        switch (ids[i]) {
            case kDynConfigChanged:
                // Reading uses the flag up: after a change the first read gives 1 and the next
                // gives 0. The exchange does both in one step, so two readers cannot both take the
                // same 1.
                v.rm_value.val_uint32 = itsConfigChanged.exchange(0);
                break;
            case kDynOpState: {
                // The previous state is needed for the trace line alone; the reported value is the
                // new one.
                pv_int32_t last = itsLastOpState.exchange(static_cast<pv_int32_t>(state.opState));
                if (pTrace != nullptr)
                    pTrace->recordFmtString(RMD_TRACE_INFO, 1, kTraceOpState,
                                            "reportDynAttributeValues: \"%s\" states: last = %d, "
                                            "new = %d",
                                            device.c_str(), last, static_cast<int>(state.opState));
                v.rm_value.val_uint32 = state.opState;
                break;
            }
            case kDynPercentTotUsed:
                v.rm_value.val_int32 = state.percentUsed;
                break;
            case kDynPercentINodeUsed:
                v.rm_value.val_int32 = state.percentInodesUsed;
                break;
            default:
                // Continues the loop and not the switch, so an id without a value is left out of
                // the answer.
                continue;
        }
        values.push_back(v);
    }
}

// Stores the changes that suit this resource, then tells the clients. Unlike addResource it drops
// an unsuitable entry by itself and keeps the rest, and for a repeated id the first entry decides.
void FileSystemRcp::setPraValues(const std::vector<rm_attribute_value> &values) {
    std::vector<bool> seen(FS_PERS_ATTR_COUNT, false);
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t> fields;
    std::vector<pv_data_type_t> types;
    std::vector<rm_attribute_value> notify;
    for (const rm_attribute_value &v : values) {
        pv_uint32_t id = v.rm_attribute_id;
        if (id >= FS_PERS_ATTR_COUNT || seen[id]) continue;
        seen[id] = true;
        // For example Frag has the mask 0x02, which holds variety 1 alone, so a change to it is
        // skipped on an ext2 resource of variety 3.
        if (!RMVarietyInV1(persResAttrs[id].varieties, getVariety()) ||
            v.rm_data_type != persResAttrs[id].dataType)
            continue;
        names.push_back(const_cast<pv_char_t *>(persResAttrs[id].pName));
        fields.push_back(v.rm_value);
        types.push_back(v.rm_data_type);
        if (isNotified(id)) notify.push_back(v);
    }
    // When no entry was suitable, neither the table nor a client is touched.
    if (names.empty()) return;
    std::vector<pv_value_t *> pointers;
    for (pv_value_t &f : fields) pointers.push_back(&f);
    // Stored before anyone is told, so a client that reads back on the notice finds the new
    // values.
    pItsFsRccp->getTable()->setFieldsByKey(keyOf(getResourceHandle()), PV_RSRC_HANDLE_PTR,
                                           names.data(), pointers.data(), types.data(),
                                           static_cast<pv_uint32_t>(names.size()));
    if (!notify.empty()) sendPersChanges(notify.data(), static_cast<pv_uint32_t>(notify.size()));
    if (isMonitored(kDynConfigChanged)) {
        // The flag is up just around this report. A read in computeDynValues takes it down itself,
        // and the last line clears it if no read took place, so a later poll does not show the
        // same change again.
        itsConfigChanged = 1;
        pv_uint32_t id = kDynConfigChanged;
        reportDynAttributeValues(&id, 1, nullptr);
        itsConfigChanged = 0;
    }
}

// Splits the asked ids: a persistent attribute that this variety lacks is answered with an error,
// and the others are returned in their order. On an ext2 resource Name is kept and Log is refused.
// Ids beyond the persistent attributes are passed on, leaving them to the base class.
template <typename Answer>
std::vector<pv_uint32_t> FileSystemRcp::varietyFilter(const pv_uint32_t *ids, pv_uint32_t count,
                                                      Answer answer) {
    std::vector<pv_uint32_t> kept;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = ids[i];
        if (id < FS_PERS_ATTR_COUNT && !RMVarietyInV1(persResAttrs[id].varieties, getVariety())) {
            cu_error_t *error = pItsFsRccp->makeError(0x10015, fsMessages.invalidId, nullptr);
            answer(id, error);
            // Released right after the answer, so the callback must not keep the pointer.
            cu_rel_error_1(error);
            continue;
        }
        kept.push_back(id);
    }
    return kept;
}

void FileSystemRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                       pv_uint32_t count) {
    std::vector<pv_uint32_t> kept = varietyFilter(ids, count, [&](pv_uint32_t id, cu_error_t *e) {
        response->attributeValueErrorResponse(static_cast<int>(id), e);
    });
    // The base class answers for the ids that are left. It is called even when none are, and the
    // count is then 0.
    RMAttrRcpV1::getAttributeValues(response, kept.data(), static_cast<pv_uint32_t>(kept.size()));
}

void FileSystemRcp::enablePersResourceAttrsNotification(RMAttributeValueResponseV1 *response,
                                                        pv_uint32_t *ids, pv_uint32_t count) {
    // Refused ids get their error through the value response, one answer for each, before the base
    // class enables the rest.
    std::vector<pv_uint32_t> kept = varietyFilter(ids, count, [&](pv_uint32_t id, cu_error_t *e) {
        response->attributeValueErrorResponse(static_cast<int>(id), e);
    });
    RMAttrRcpV1::enablePersResourceAttrsNotification(response, kept.data(),
                                                     static_cast<pv_uint32_t>(kept.size()));
}

void FileSystemRcp::disablePersResourceAttrsNotification(RMAttributeIdResponseV1 *response,
                                                         pv_uint32_t *ids, pv_uint32_t count) {
    std::vector<pv_uint32_t> kept = varietyFilter(ids, count, [&](pv_uint32_t id, cu_error_t *e) {
        // This request answers with ids and not values, so the refusal goes through
        // attributeIdResponse.
        response->attributeIdResponse(static_cast<int>(id), e);
    });
    RMAttrRcpV1::disablePersResourceAttrsNotification(response, kept.data(),
                                                      static_cast<pv_uint32_t>(kept.size()));
}

void FileSystemRcp::setAttributeValues(RMAttributeIdResponseV1 *response,
                                       rm_attribute_value *values, pv_uint32_t count) {
    // The same split as in varietyFilter, written out here because the value has to stay with its
    // id. The copies are shallow: strings and arrays inside them still belong to the caller.
    std::vector<rm_attribute_value> kept;
    for (pv_uint32_t i = 0; i < count; ++i) {
        pv_uint32_t id = values[i].rm_attribute_id;
        if (id < FS_PERS_ATTR_COUNT && !RMVarietyInV1(persResAttrs[id].varieties, getVariety())) {
            cu_error_t *error = pItsFsRccp->makeError(0x10015, fsMessages.invalidId, nullptr);
            response->attributeIdResponse(static_cast<int>(id), error);
            cu_rel_error_1(error);
            continue;
        }
        kept.push_back(values[i]);
    }
    RMAttrRcpV1::setAttributeValues(response, kept.data(), static_cast<pv_uint32_t>(kept.size()));
}
