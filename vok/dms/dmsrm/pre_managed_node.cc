// ZEL.PreManagedNode: definition with its access entries, removal, change,
// and the conversion into a managed node.
#include "pre_managed_node.h"

#include <cstdlib>
#include <cstring>

#include "dmsrm.h"
#include "managed_node.h"

namespace {

// Values the class sets itself: not accepted in a define request and read-only later.
// PreManagedNodeInvAttrList carries the same rule to the define check, so a change here needs one
// there.
constexpr pv_uint32_t kFixed = RMF_PAP_SELECT | RMF_PAP_INV_FOR_DEFINE | RMF_PAP_READ_ONLY;
constexpr pv_uint32_t kOpt = RMF_PAP_PUBLIC | RMF_PAP_SELECT | RMF_PAP_OPT_FOR_DEFINE;

pv_uint32_t defVariety = 1;

const RMPersAttrDef persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, &defVariety, 1, RMF_PAP_READ_ONLY},
};

const RMPersAttrDef persResAttrs[] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kFixed},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kFixed},
    {"Hostname", PV_CHAR_PTR, nullptr, nullptr, 0,
     RMF_PAP_PUBLIC | RMF_PAP_SELECT | RMF_PAP_REQD_FOR_DEFINE | RMF_PAP_READ_ONLY},
    {"Macaddr", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWType", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWModel", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWSerialNum", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"LParID", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0, kFixed},
    {"ConsolePortNum", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"ConsoleServerName", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"HWControlPoint", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"SvcProcName", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSType", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSVersion", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSDistribution", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"OSKernel", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"InstallDiskType", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"InstallDisk", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"InstallMethod", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"ConsoleMethod", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"ConsoleServerNumber", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"PowerMethod", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
};
// The array index is the attribute id, since the code reads persResAttrs[id]. The assertion
// catches a wrong length, but not two swapped rows.
static_assert(sizeof persResAttrs / sizeof persResAttrs[0] == PMN_NumPersResAttrs);

const RMDynAttrDef dynResAttrs[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC},
};

// One bit per attribute id, three bytes for 23 ids. defineResource tests the request against these
// maps, so they have to follow the flags in persResAttrs.
const unsigned char PreManagedNodeReqdAttrList[3] = {0x04, 0x00, 0x00};
const unsigned char PreManagedNodeInvAttrList[3] = {0x03, 0x01, 0x00};

constexpr pv_uint32_t kUniversalId = 20;  // ZEL.ManagedNode's

pv_char_t *col(const char *s) { return const_cast<pv_char_t *>(s); }

}  // namespace

// The copied ids agree up to 19, but ZEL.ManagedNode has its universal id at 20, so ConsoleMethod
// goes from 20 to 21 and PowerMethod from 22 to 23. The handle, Variety and Name are not copied.
const int pmnToManagedNodeId[PMN_NumPersResAttrs] = {-1, -1, 2,  3,  4,  5,  6,  7,  -1, 9,  10, 11,
                                                     12, 13, 14, 15, 16, 17, 18, 19, 21, 22, 23};

const DMSClassDefsV1 preManagedNodeDefs = {
    "/ZEL/PreManagedNode/Class",
    "/ZEL/PreManagedNode/Resources",
    persClassAttrs,
    sizeof persClassAttrs / sizeof persClassAttrs[0],
    persResAttrs,
    PMN_NumPersResAttrs,
    dmsClassEvents,
    DMS_NumClassEvents,
    dynResAttrs,
    sizeof dynResAttrs / sizeof dynResAttrs[0],
};

// ---- class control point ----

PreManagedNodeRccp::PreManagedNodeRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                                       RMTreeV1 *tree)
    : DMSClassRccpV1(className, type, rmcp, tree, preManagedNodeDefs) {
    // Called in this body because virtual calls reach this class's newRcp only once the base
    // constructor has finished.
    loadResources();
}

DMSClassRcpV1 *PreManagedNodeRccp::newRcp(const pv_resource_handle_t *handle) {
    return new PreManagedNodeRcp(handle, this);
}

// The arguments after selection fill its placeholders in order, so their number and types must
// match the text; the compiler does not check them.
int PreManagedNodeRccp::pMNodeExists(cu_error_t **error, const char *selection, ...) {
    va_list args;
    va_start(args, selection);
    int rc = vrowsExist(error, "Hostname", selection, args);
    va_end(args);
    return rc;
}

int PreManagedNodeRccp::hostnameExists(const char *hostName, cu_error_t **error) {
    // The name travels as a value of the selection, never as its text.
    return pMNodeExists(error, "Hostname == $S", hostName != nullptr ? hostName : "");
}

// Checks the values one by one and stops at the first error, then looks for missing required
// attributes, and only then creates the handle, the control point and the row. Access is granted
// last, because its failure must not undo the definition. The answer and the class event follow
// outside the lock.
void PreManagedNodeRccp::defineResource(RMDefineResourceResponseV1 *response,
                                        pv_structured_data_t *, rm_attribute_value *values,
                                        pv_uint32_t count) {
    cu_error_t *error = nullptr;
    pv_resource_handle_t handle{};
    PreManagedNodeRcp *rcp = nullptr;
    bool made = false;
    const char *host = nullptr;
    try {
        std::lock_guard<std::recursive_mutex> hold(itsMutex);
        unsigned char given[3] = {};
        for (pv_uint32_t i = 0; i < count && error == nullptr; ++i) {
            const rm_attribute_value &v = values[i];
            error = dmsCheckDefineValue(persResAttrs, PMN_NumPersResAttrs,
                                        PreManagedNodeInvAttrList, given, v);
            if (error != nullptr) break;
            if (v.rm_attribute_id == PMN_Hostname) {
                host = v.rm_value.ptr_char;
                // The name becomes an identity in the access control file.
                if (!dmsValidHostname(host)) {
                    error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(51));
                    break;
                }
                // A result of 1 becomes an error here, while -1 arrives with error already set;
                // either one ends the loop.
                int rc = hostnameExists(host, &error);
                if (rc == 1) error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(19), host);
            }
        }
        // Passing this loop also means that host is set, since Hostname is required, so the row
        // and the access entries get a checked name.
        for (pv_uint32_t id = 0; error == nullptr && id < PMN_NumPersResAttrs; ++id)
            if (dmsBitIsSet(PreManagedNodeReqdAttrList, id) && !dmsBitIsSet(given, id))
                error = dmsError(DMS_ERR_REQUIRED_ATTR, dmsMsg(13), persResAttrs[id].pName);
        if (error == nullptr) {
            makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
            rcp = new PreManagedNodeRcp(&handle, this);
            addResourceRow(&handle, host, values, count);
            // From here on the node counts as defined: a later failure is answered together with
            // the handle, and the catch block no longer deletes the control point.
            made = true;
            // A file that was not fully updated leaves the node defined.
            if (!ManagedNodeRccp::grantAccess(host)) error = dmsError(10, dmsMsg(40));
        }
    } catch (...) {
        dmsRelease(error);
        error = dmsMapCaught("defineResource");
        if (!made && rcp != nullptr) rcp->deleteRcp();
    }
    if (error != nullptr) dmsTraceError("defineResource", error);
    // Handle and error can go out together, as when the row was written but grantAccess returned
    // false.
    response->defineResourceResponse(made ? &handle : nullptr, error);
    dmsRelease(error);
    if (made) publishClassEvent(DMS_ResourceDefined);
}

// ---- resource control point ----

PreManagedNodeRcp::PreManagedNodeRcp(const pv_resource_handle_t *handle, PreManagedNodeRccp *rccp)
    : DMSClassRcpV1(handle, rccp, 1) {}

void PreManagedNodeRcp::invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                     pv_structured_data_t *data) {
    // Action 0 is the only one known. Both branches leave responseComplete to the end of this
    // method, so convertToManagedNode must not call it itself.
    if (actionId == 0) {
        convertToManagedNode(response, actionId, data);
    } else {
        cu_error_t *error = dmsError(RM_COMMON_ERROR(0xe), dmsMsg(16), static_cast<int>(actionId),
                                     "ZEL.PreManagedNode");
        response->actionErrorResponse(static_cast<int>(actionId), error);
        cu_rel_error_1(error);
    }
    response->responseComplete();
}

// Reads the whole row in one call, translates the ids through pmnToManagedNodeId, adds the
// universal id and lets ZEL.ManagedNode create or update the node. The result is judged by the
// handle, not by error, because both may be set.
void PreManagedNodeRcp::convertToManagedNode(RMActionResponseV1 *response, pv_uint32_t actionId,
                                             pv_structured_data_t *input) {
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t> read(PMN_NumPersResAttrs);
    std::vector<pv_value_t *> slots;
    for (pv_uint32_t id = 0; id < PMN_NumPersResAttrs; ++id) {
        names.push_back(col(persResAttrs[id].pName));
        slots.push_back(&read[id]);
    }
    cu_error_t *error = nullptr;
    pv_resource_handle_t *handle = nullptr;
    ManagedNodeRccp *nodes = nullptr;
    bool readDone = false;
    try {
        getRccp()->getTable()->getFieldsByKey(ownKey(), PV_RSRC_HANDLE_PTR, names.data(),
                                              slots.data(), PMN_NumPersResAttrs);
        readDone = true;
        std::vector<rm_attribute_value> list;
        const char *host = nullptr;
        for (pv_uint32_t id = 0; id < PMN_NumPersResAttrs; ++id) {
            if (pmnToManagedNodeId[id] < 0) continue;
            list.push_back({static_cast<pv_uint32_t>(pmnToManagedNodeId[id]),
                            persResAttrs[id].dataType, read[id]});
            if (id == PMN_Hostname) host = read[id].ptr_char;
        }
        rm_attribute_value uid{kUniversalId, PV_UINT64, {}};
        uid.rm_value.val_uint64 = 0;
        // No input leaves the universal id at 0. The type of the first element is tested before
        // the count: two elements starting with a PV_INT32 give message 53, two starting with a
        // PV_UINT64 give 52, and so does an empty input.
        if (input != nullptr) {
            if (input->element_count >= 1 && input->elements[0].data_type != PV_UINT64)
                error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(53));
            else if (input->element_count != 1)
                error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(52));
            else
                uid.rm_value.val_uint64 = input->elements[0].value.val_uint64;
        }
        list.push_back(uid);
        if (error == nullptr) {
            nodes = dynamic_cast<ManagedNodeRccp *>(
                getRccp()->getRmcp()->findRccpByName("ZEL.ManagedNode"));
            // Null whether no class was found or the one found is of another type.
            if (nodes == nullptr)
                error = dmsError(RM_ERROR_OPERATION, dmsMsg(37), "convertToManagedNode");
            else
                handle =
                    nodes->createOrUpdateResource(host, uid.rm_value.val_uint64, list.data(),
                                                  static_cast<pv_uint32_t>(list.size()), &error);
        }
    } catch (...) {
        // An error or handle set before the exception is given up, so the answer below carries the
        // mapped error alone.
        dmsRelease(error);
        error = dmsMapCaught("convertToManagedNode");
        std::free(handle);
        handle = nullptr;
    }
    if (handle != nullptr) {
        // A file update that failed leaves the node converted: traced, and
        // the handle answered.
        if (error != nullptr) dmsTraceError("convertToManagedNode", error);
        pv_structured_data_t output{};
        output.element_count = 1;
        output.elements[0].data_type = PV_RSRC_HANDLE_PTR;
        output.elements[0].value.ptr_rsrc_handle = handle;
        response->actionResponse(static_cast<int>(actionId), &output);
        // output points at the handle, so it is freed only after the answer was given.
        std::free(handle);
        // nodes cannot be null here, as only its createOrUpdateResource call sets a handle.
        nodes->publishClassEvent(MN_ResourceDefined);
    } else {
        if (error == nullptr)
            error = dmsError(RM_ERROR_OPERATION, dmsMsg(37), "convertToManagedNode");
        response->actionErrorResponse(static_cast<int>(actionId), error);
    }
    dmsRelease(error);
    // The entries of list share their string pointers with read, so the values are released only
    // after the conversion has finished. When the read itself threw, readDone is still false and
    // nothing is freed.
    if (readDone)
        for (pv_uint32_t id = 0; id < PMN_NumPersResAttrs; ++id)
            dmsFreeValue(persResAttrs[id].dataType, &read[id]);
}
