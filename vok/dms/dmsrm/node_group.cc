// ZEL.NodeGroup: definition, removal and change of node groups, their
// member walk and checks, the membership actions, and how groups follow
// the removal and renaming of managed nodes.
#include "node_group.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "dmsrm.h"
#include "managed_node.h"

namespace {

constexpr pv_uint32_t kFixed = RMF_PAP_SELECT | RMF_PAP_INV_FOR_DEFINE | RMF_PAP_READ_ONLY;
constexpr pv_uint32_t kOpt = RMF_PAP_PUBLIC | RMF_PAP_SELECT | RMF_PAP_OPT_FOR_DEFINE;

pv_uint32_t defVariety = 1, defValidateNodes = 0;

const RMPersAttrDef persClassAttrs[] = {
    {"Variety", PV_UINT32, nullptr, &defVariety, 1, RMF_PAP_READ_ONLY},
};

const RMPersAttrDef persResAttrs[] = {
    {"ResourceHandle", PV_RSRC_HANDLE_PTR, nullptr, nullptr, 0, kFixed},
    {"Variety", PV_UINT32, nullptr, nullptr, 0, kFixed},
    {"Name", PV_CHAR_PTR, nullptr, nullptr, 0,
     RMF_PAP_PUBLIC | RMF_PAP_SELECT | RMF_PAP_REQD_FOR_DEFINE},
    {"ValidateNodes", PV_UINT32, nullptr, &defValidateNodes, 1, kOpt | RMF_PAP_READ_ONLY},
    {"MemberList", PV_CHAR_PTR_ARRAY, nullptr, nullptr, 0, kOpt},
    {"SelectStr", PV_CHAR_PTR, nullptr, nullptr, 0, kOpt},
    {"ExpMemberList", PV_CHAR_PTR_ARRAY, nullptr, nullptr, 0,
     RMF_PAP_PUBLIC | RMF_PAP_INV_FOR_DEFINE | RMF_PAP_READ_ONLY},
};
static_assert(sizeof persResAttrs / sizeof persResAttrs[0] == NG_NumPersResAttrs);

const RMDynAttrDef dynResAttrs[] = {
    {"ConfigChanged", PV_UINT32, nullptr, HUB_STATE, RMF_DAP_PUBLIC},
};

const unsigned char NodeGroupReqdAttrList[1] = {0x04};
const unsigned char NodeGroupInvAttrList[1] = {0x43};

pv_char_t *col(const char *s) { return const_cast<pv_char_t *>(s); }

pv_uint32_t entries(const pv_array_t *a) { return a != nullptr ? a->element_count : 0; }

const char *entry(const pv_array_t *a, pv_uint32_t i) {
    const char *s = a->elements[i].ptr_char;
    return s != nullptr ? s : "";
}

void freeArray(pv_array_t *a) {
    if (a != nullptr && a != cu_ptr_empty_array_1) std::free(a);
}

// A string array in one block (free()); 0 entries give an empty array.
pv_array_t *makeArray(const std::vector<std::string> &list) {
    std::vector<const char *> ptrs;
    for (const std::string &s : list) ptrs.push_back(s.c_str());
    pv_array_t *a = nullptr;
    if (!ptrs.empty())
        a = RMMakeArrayV1(PV_CHAR_PTR_ARRAY, static_cast<unsigned>(ptrs.size()), ptrs.data());
    else
        a = static_cast<pv_array_t *>(std::calloc(1, sizeof(pv_array_t)));
    if (a == nullptr) throw RMOperErrorV1("makeArray", __LINE__, __FILE__, "malloc", 0);
    return a;
}

std::vector<std::string> toList(const pv_array_t *a) {
    std::vector<std::string> list;
    for (pv_uint32_t i = 0; i < entries(a); ++i) list.emplace_back(entry(a, i));
    return list;
}

std::vector<std::string> toList(const strent *s) {
    std::vector<std::string> list;
    for (; s != nullptr; s = s->next) list.emplace_back(s->str);
    return list;
}

bool isGroupEntry(const char *s) { return s[0] == '+'; }

void traceAndKeep(const char *method, cu_error_t *error) { dmsTraceError(method, error); }

// The one element of an action's input as a string array, or null.
const pv_array_t *actionArray(const pv_structured_data_t *input) {
    return input->elements[0].value.ptr_array;
}

}  // namespace

const DMSClassDefsV1 nodeGroupDefs = {
    "/ZEL/NodeGroup/Class",
    "/ZEL/NodeGroup/Resources",
    persClassAttrs,
    sizeof persClassAttrs / sizeof persClassAttrs[0],
    persResAttrs,
    NG_NumPersResAttrs,
    dmsClassEvents,
    DMS_NumClassEvents,
    dynResAttrs,
    sizeof dynResAttrs / sizeof dynResAttrs[0],
};

int strInList(const char *s, const pv_array_t *array) {
    for (pv_uint32_t i = 0; i < entries(array); ++i)
        if (std::strcmp(entry(array, i), s) == 0) return 1;
    return 0;
}

int checkForDuplicateStrings(const pv_array_t *array) {
    std::set<std::string> seen;
    for (pv_uint32_t i = 0; i < entries(array); ++i)
        if (!seen.insert(entry(array, i)).second) return 1;
    return 0;
}

// ---- class control point ----

NodeGroupRccp::NodeGroupRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp,
                             RMTreeV1 *tree)
    : DMSClassRccpV1(className, type, rmcp, tree, nodeGroupDefs) {
    loadResources();
}

DMSClassRcpV1 *NodeGroupRccp::newRcp(const pv_resource_handle_t *handle) {
    return new NodeGroupRcp(handle, this);
}

ManagedNodeRccp *NodeGroupRccp::managedNodes() {
    return dynamic_cast<ManagedNodeRccp *>(getRmcp()->findRccpByName("ZEL.ManagedNode"));
}

RMTableV1 *NodeGroupRccp::selectByName(const char *name, const char *column) {
    pv_char_t *columns[] = {col(column)};
    // The name travels as a value of the selection, never as its text.
    return pItsTable->select(columns, 1, "Name == $S", name);
}

int NodeGroupRccp::ngExist(const char *name, cu_error_t **error) {
    // The name travels as a value of the selection, never as its text.
    return rowsExist(error, "Name", "Name == $S", name != nullptr ? name : "");
}

int NodeGroupRccp::isValidateMembersSet(const char *name, cu_error_t **error) {
    RMTableV1 *result = nullptr;
    RMTableMetadata *metadata = nullptr;
    try {
        result = selectByName(name != nullptr ? name : "", "ValidateNodes");
        metadata = result->getMetadata(0);
        int rows = metadata->number_of_rows;
        pv_value_t v{};
        if (rows == 1) result->getFieldByIndex(0, "ValidateNodes", &v);
        result->freeMetadata(metadata);
        metadata = nullptr;
        pItsTree->closeTable(result);
        if (rows != 1) {
            *error = dmsError(8, dmsMsg(37), "isValidateMembersSet");
            return -1;
        }
        return v.val_uint32 == 1 ? 1 : 0;
    } catch (...) {
        cu_error_t *mapped = dmsMapCaught("isValidateMembersSet");
        try {
            if (metadata != nullptr) result->freeMetadata(metadata);
            if (result != nullptr) pItsTree->closeTable(result);
        } catch (...) {
        }
        *error = mapped;
        return -1;
    }
}

int NodeGroupRccp::isMemberofOtherNG(const char *name) {
    std::string wanted = std::string("+") + (name != nullptr ? name : "");
    RMTableMetadata *metadata = nullptr;
    try {
        metadata = pItsTable->getMetadata(0);
        int found = 0;
        for (pv_int32_t row = 0; row < metadata->number_of_rows && found == 0; ++row) {
            pv_value_t handle{}, rowName{}, members{};
            pItsTable->getFieldsByIndexV(row, 3, "ResourceHandle", &handle, "Name", &rowName,
                                         "MemberList", &members);
            bool self = rowName.ptr_char != nullptr && name != nullptr &&
                        std::strcmp(rowName.ptr_char, name) == 0;
            if (!self && strInList(wanted.c_str(), members.ptr_array)) found = 1;
            std::free(handle.ptr_rsrc_handle);
            std::free(rowName.ptr_char);
            freeArray(members.ptr_array);
        }
        pItsTable->freeMetadata(metadata);
        return found;
    } catch (...) {
        cu_error_t *error = dmsMapCaught("isMemberofOtherNG");
        traceAndKeep("isMemberofOtherNG", error);
        dmsRelease(error);
        try {
            if (metadata != nullptr) pItsTable->freeMetadata(metadata);
        } catch (...) {
        }
        return -1;
    }
}

int NodeGroupRccp::getandAddMembersToLst(const char *group, strent *groups, strent **nodes) {
    RMTableV1 *result = nullptr;
    RMTableMetadata *metadata = nullptr;
    pv_value_t members{};
    int rc = 1;
    try {
        result = selectByName(group, "MemberList");
        metadata = result->getMetadata(0);
        int rows = metadata->number_of_rows;
        if (rows == 1) result->getFieldByIndex(0, "MemberList", &members);
        result->freeMetadata(metadata);
        metadata = nullptr;
        pItsTree->closeTable(result);
        result = nullptr;
        if (rows != 1) return -1;
        for (pv_uint32_t i = 0; i < entries(members.ptr_array) && rc == 1; ++i) {
            const char *e = entry(members.ptr_array, i);
            if (isGroupEntry(e)) {
                if (addstrifuniqtolist(e + 1, groups) < 0) rc = -1;
            } else if (*nodes == nullptr) {
                *nodes = createstrent(e);
                if (*nodes == nullptr) rc = -1;
            } else if (addstrifuniqtolist(e, *nodes) < 0) {
                rc = -1;
            }
        }
    } catch (...) {
        cu_error_t *error = dmsMapCaught("getandAddMembersToLst");
        traceAndKeep("getandAddMembersToLst", error);
        dmsRelease(error);
        try {
            if (metadata != nullptr) result->freeMetadata(metadata);
            if (result != nullptr) pItsTree->closeTable(result);
        } catch (...) {
        }
        rc = -1;
    }
    freeArray(members.ptr_array);
    return rc;
}

int NodeGroupRccp::walkGroups(const char *start, strent **groups, strent **nodes) {
    *groups = createstrent(start != nullptr ? start : "");
    *nodes = nullptr;
    if (*groups == nullptr) return -1;
    // Groups appended by a step are visited in turn; each once, so a loop
    // in the data ends the walk.
    for (strent *cursor = *groups; cursor != nullptr; cursor = cursor->next)
        if (getandAddMembersToLst(cursor->str, *groups, nodes) != 1) return -1;
    return 1;
}

int NodeGroupRccp::checkForCyclicDep(const char *thisName, const char *candidate,
                                     cu_error_t **error) {
    if (thisName == nullptr) return 0;
    strent *groups = nullptr, *nodes = nullptr;
    int rc = walkGroups(candidate, &groups, &nodes);
    int answer = 0;
    if (rc != 1) {
        *error = dmsError(8, dmsMsg(37), "checkForCyclicDep");
        answer = -1;
    } else if (checkstrinlist(thisName, groups)) {
        answer = 1;
    }
    freestrlst(groups);
    freestrlst(nodes);
    return answer;
}

int NodeGroupRccp::validateMembers(const pv_array_t *members, pv_uint32_t validateNodes,
                                   const char *thisName, cu_error_t **error) {
    ManagedNodeRccp *nodes = managedNodes();
    for (pv_uint32_t i = 0; i < entries(members); ++i) {
        const char *e = entry(members, i);
        if (isGroupEntry(e)) {
            const char *group = e + 1;
            int rc = ngExist(group, error);
            if (rc == -1) return 0;
            if (rc == 0) {
                *error = dmsError(5, dmsMsg(21), group, "NodeGroup");
                return 0;
            }
            rc = checkForCyclicDep(thisName, group, error);
            if (rc == -1) return 0;
            if (rc == 1) {
                *error = dmsError(5, dmsMsg(34), group);
                return 0;
            }
            if (validateNodes == 1) {
                rc = isValidateMembersSet(group, error);
                if (rc == -1) return 0;
                if (rc == 0) {
                    *error = dmsError(5, dmsMsg(35), group);
                    return 0;
                }
            }
        } else if (validateNodes == 1) {
            if (nodes == nullptr) {
                *error = dmsError(8, dmsMsg(37), "validateMembers");
                return 0;
            }
            int rc = nodes->hostnameExists(e, error);
            if (rc == -1) return 0;
            if (rc == 0) {
                *error = dmsError(5, dmsMsg(21), e, "ManagedNode");
                return 0;
            }
        }
    }
    return 1;
}

int NodeGroupRccp::validateSelectStr(const char *selection) {
    if (selection == nullptr || selection[0] == '\0' || std::strcmp(selection, "*") == 0) return 1;
    ManagedNodeRccp *nodes = managedNodes();
    if (nodes == nullptr) return 0;
    RMTableV1 *result = nullptr;
    try {
        pv_char_t *columns[] = {col("Hostname")};
        // The client's text is tried as written: no marker of it expands.
        result = nodes->getTable()->selectText(columns, 1, selection);
        nodes->getTree()->closeTable(result);
        return 1;
    } catch (...) {
        cu_error_t *error = dmsMapCaught("validateSelectStr");
        traceAndKeep("validateSelectStr", error);
        dmsRelease(error);
        return 0;
    }
}

void NodeGroupRccp::defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *,
                                   rm_attribute_value *values, pv_uint32_t count) {
    cu_error_t *error = nullptr;
    pv_resource_handle_t handle{};
    NodeGroupRcp *rcp = nullptr;
    bool made = false;
    try {
        std::lock_guard<std::recursive_mutex> hold(itsMutex);
        unsigned char given[1] = {};
        const char *name = nullptr, *selection = nullptr;
        const pv_array_t *members = nullptr;
        pv_uint32_t validate = 0;
        for (pv_uint32_t i = 0; i < count && error == nullptr; ++i) {
            const rm_attribute_value &v = values[i];
            error = dmsCheckDefineValue(persResAttrs, NG_NumPersResAttrs, NodeGroupInvAttrList,
                                        given, v);
            if (error != nullptr) break;
            switch (v.rm_attribute_id) {
                case NG_Name: {
                    name = v.rm_value.ptr_char != nullptr ? v.rm_value.ptr_char : "";
                    int rc = ngExist(name, &error);
                    if (rc == 1) error = dmsError(4, dmsMsg(25), name);
                    break;
                }
                case NG_ValidateNodes:
                    validate = v.rm_value.val_uint32;
                    if (validate > 1) error = dmsError(9, dmsMsg(38));
                    break;
                case NG_MemberList:
                    members = v.rm_value.ptr_array;
                    if (checkForDuplicateStrings(members)) error = dmsError(5, dmsMsg(28));
                    break;
                case NG_SelectStr:
                    selection = v.rm_value.ptr_char;
                    if (!validateSelectStr(selection)) error = dmsError(6, dmsMsg(32));
                    break;
                default:
                    break;
            }
        }
        bool hasMembers = entries(members) > 0;
        bool hasSelection = selection != nullptr && selection[0] != '\0';
        if (error == nullptr && hasMembers && hasSelection)
            error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(22));
        if (error == nullptr && hasMembers) validateMembers(members, validate, name, &error);
        if (error == nullptr && !dmsBitIsSet(given, NG_Name) &&
            dmsBitIsSet(NodeGroupReqdAttrList, NG_Name))
            error = dmsError(DMS_ERR_REQUIRED_ATTR, dmsMsg(13), "Name");
        if (error == nullptr) {
            makeResourceHandles(static_cast<unsigned>(getRmcp()->getNodeNumber()), 0, 1, &handle);
            rcp = new NodeGroupRcp(&handle, this);
            addResourceRow(&handle, nullptr, values, count);
            made = true;
        }
    } catch (...) {
        dmsRelease(error);
        error = dmsMapCaught("defineResource");
        if (rcp != nullptr) rcp->deleteRcp();
        made = false;
    }
    if (error != nullptr) dmsTraceError("defineResource", error);
    response->defineResourceResponse(made ? &handle : nullptr, error);
    dmsRelease(error);
    if (made) publishClassEvent(DMS_ResourceDefined);
}

cu_error_t *NodeGroupRccp::checkUndefine(DMSClassRcpV1 *rcp) {
    pv_value_t name = rcp->readField("Name");
    int listed = isMemberofOtherNG(name.ptr_char != nullptr ? name.ptr_char : "");
    std::free(name.ptr_char);
    return listed != 0 ? dmsError(7, dmsMsg(33)) : nullptr;
}

void NodeGroupRccp::nodeDelOrChangeCB(const char *oldName, const char *newName) {
    if (oldName == nullptr) return;
    std::lock_guard<std::recursive_mutex> hold(itsMutex);
    RMTableMetadata *metadata = nullptr;
    try {
        metadata = pItsTable->getMetadata(0);
        for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
            pv_value_t handle{}, members{}, validate{};
            pItsTable->getFieldsByIndexV(row, 3, "ResourceHandle", &handle, "MemberList", &members,
                                         "ValidateNodes", &validate);
            auto *rcp = static_cast<NodeGroupRcp *>(findRcpByHandle(handle.ptr_rsrc_handle));
            std::free(handle.ptr_rsrc_handle);
            std::vector<std::string> list = toList(members.ptr_array);
            bool hasValue = entries(members.ptr_array) > 0;
            freeArray(members.ptr_array);
            if (rcp == nullptr || validate.val_uint32 != 1 || !hasValue) continue;
            std::vector<std::string> next;
            bool matched = false;
            for (const std::string &e : list) {
                if (e == oldName) {
                    matched = true;
                    if (newName != nullptr) next.push_back(newName);
                } else {
                    next.push_back(e);
                }
            }
            if (newName == nullptr && !matched) continue;
            rcp->changeMembers(next);
        }
        pItsTable->freeMetadata(metadata);
    } catch (...) {
        // The managed node's request goes on.
        cu_error_t *error = dmsMapCaught("nodeDelOrChangeCB");
        dmsTraceError("nodeDelOrChangeCB", error);
        dmsRelease(error);
        try {
            if (metadata != nullptr) pItsTable->freeMetadata(metadata);
        } catch (...) {
        }
    }
}

// ---- resource control point ----

NodeGroupRcp::NodeGroupRcp(const pv_resource_handle_t *handle, NodeGroupRccp *rccp)
    : DMSClassRcpV1(handle, rccp, 1) {}

char *NodeGroupRcp::readName() { return readField("Name").ptr_char; }

// What a column of the group's row says (the test reads and frees the
// value): 1 or 0, -1 with *error set when the read throws.
template <typename Test>
int NodeGroupRcp::readFlag(const char *column, const char *method, cu_error_t **error, Test test) {
    try {
        pv_value_t v = readField(column);
        return test(v);
    } catch (...) {
        *error = dmsMapCaught(method);
        return -1;
    }
}

int NodeGroupRcp::isMemListAttrSet(cu_error_t **error) {
    return readFlag("MemberList", "isMemListAttrSet", error, [](pv_value_t &v) {
        int set = entries(v.ptr_array) > 0 ? 1 : 0;
        freeArray(v.ptr_array);
        return set;
    });
}

int NodeGroupRcp::isSelectStrAttrSet(cu_error_t **error) {
    return readFlag("SelectStr", "isSelectStrAttrSet", error, [](pv_value_t &v) {
        int set = v.ptr_char != nullptr && v.ptr_char[0] != '\0' ? 1 : 0;
        std::free(v.ptr_char);
        return set;
    });
}

int NodeGroupRcp::isValidateMembersSet(cu_error_t **error) {
    return readFlag("ValidateNodes", "isValidateMembersSet", error,
                    [](pv_value_t &v) { return static_cast<int>(v.val_uint32); });
}

pv_array_t *NodeGroupRcp::retExpandedMemberList() {
    char *name = nullptr;
    strent *groups = nullptr, *nodes = nullptr;
    pv_array_t *result = nullptr;
    try {
        name = readName();
        if (getRccp()->walkGroups(name, &groups, &nodes) == 1) result = makeArray(toList(nodes));
    } catch (...) {
        cu_error_t *error = dmsMapCaught("retExpandedMemberList");
        dmsTraceError("retExpandedMemberList", error);
        dmsRelease(error);
        result = nullptr;
    }
    std::free(name);
    freestrlst(groups);
    freestrlst(nodes);
    return result;
}

bool NodeGroupRcp::readPersValues(std::vector<rm_attribute_value> &values) {
    std::vector<rm_attribute_value> stored;
    for (rm_attribute_value &v : values)
        if (v.rm_attribute_id != NG_ExpMemberList) stored.push_back(v);
    readOwnRow(getRccp()->getTable(), persResAttrs, stored);
    size_t next = 0;
    for (rm_attribute_value &v : values) {
        if (v.rm_attribute_id != NG_ExpMemberList) {
            v = stored[next++];
            continue;
        }
        // An empty list when the expansion fails.
        v.rm_data_type = persResAttrs[NG_ExpMemberList].dataType;
        v.rm_value.ptr_array = retExpandedMemberList();
        if (v.rm_value.ptr_array == nullptr) v.rm_value.ptr_array = makeArray({});
    }
    return true;
}

void NodeGroupRcp::getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                                      pv_uint32_t count) {
    std::vector<rm_attribute_value> values;
    for (pv_uint32_t i = 0; i < count; ++i) {
        if (ids[i] >= NG_NumPersResAttrs) {
            cu_error_t *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(0));
            response->attributeValueErrorResponse(static_cast<int>(ids[i]), error);
            cu_rel_error_1(error);
            continue;
        }
        values.push_back({ids[i], persResAttrs[ids[i]].dataType, {}});
    }
    // Every stored field in one read; ExpMemberList is computed after it.
    std::vector<pv_char_t *> names;
    std::vector<pv_value_t *> slots;
    bool wantsExpansion = false;
    for (rm_attribute_value &v : values) {
        if (v.rm_attribute_id == NG_ExpMemberList) {
            wantsExpansion = true;
            continue;
        }
        names.push_back(col(persResAttrs[v.rm_attribute_id].pName));
        slots.push_back(&v.rm_value);
    }
    try {
        if (!names.empty())
            getRccp()->getTable()->getFieldsByKey(ownKey(), PV_RSRC_HANDLE_PTR, names.data(),
                                                  slots.data(),
                                                  static_cast<pv_uint32_t>(names.size()));
        pv_array_t *expansion = nullptr;
        bool expansionFailed = false;
        if (wantsExpansion) {
            pv_value_t members = readField("MemberList");
            // A list never set reads as one of no entries.
            bool hasValue = entries(members.ptr_array) > 0;
            freeArray(members.ptr_array);
            if (hasValue) {
                expansion = retExpandedMemberList();
                expansionFailed = expansion == nullptr;
            }
        }
        for (rm_attribute_value &v : values) {
            if (v.rm_attribute_id != NG_ExpMemberList) {
                response->attributeValueResponse(&v, 1);
                continue;
            }
            if (expansionFailed) {
                cu_error_t *error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(36));
                response->attributeValueErrorResponse(static_cast<int>(v.rm_attribute_id), error);
                cu_rel_error_1(error);
                continue;
            }
            rm_attribute_value answer = v;
            answer.rm_value.ptr_array = expansion;
            response->attributeValueResponse(&answer, 1);
        }
        freeArray(expansion);
    } catch (...) {
        cu_error_t *error = dmsMapCaught("getAttributeValues");
        for (rm_attribute_value &v : values)
            response->attributeValueErrorResponse(static_cast<int>(v.rm_attribute_id), error);
        dmsRelease(error);
    }
    for (rm_attribute_value &v : values)
        if (v.rm_attribute_id != NG_ExpMemberList) dmsFreeValue(v.rm_data_type, &v.rm_value);
    response->responseComplete();
}

void NodeGroupRcp::setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                                      pv_uint32_t count) {
    NodeGroupRccp *rccp = getRccp();
    std::vector<DMSAcceptedV1> accepted, publish;
    char *currentName = nullptr;
    try {
        std::lock_guard<std::recursive_mutex> hold(rccp->classMutex());
        currentName = readName();
        const char *current = currentName != nullptr ? currentName : "";
        std::vector<DMSAcceptedV1> checked =
            dmsCheckSetEntries(persResAttrs, NG_NumPersResAttrs, response, values, count);
        const pv_array_t *members = nullptr;
        const char *selection = nullptr;
        bool membersGiven = false, selectionGiven = false;
        for (DMSAcceptedV1 &a : checked) {
            cu_error_t *error = nullptr;
            if (a.id == NG_MemberList) {
                if (checkForDuplicateStrings(a.value.ptr_array)) {
                    error = dmsError(4, dmsMsg(28));
                } else {
                    int validate = isValidateMembersSet(&error);
                    if (error == nullptr)
                        rccp->validateMembers(a.value.ptr_array, validate == 1 ? 1 : 0, current,
                                              &error);
                }
            } else if (a.id == NG_SelectStr) {
                if (!rccp->validateSelectStr(a.value.ptr_char)) error = dmsError(6, dmsMsg(32));
            } else if (a.id == NG_Name) {
                const char *wanted = a.value.ptr_char != nullptr ? a.value.ptr_char : "";
                int rc = rccp->ngExist(wanted, &error);
                if (rc == 1)
                    error = dmsError(4, dmsMsg(25), wanted);
                else if (rc == 0 && rccp->isMemberofOtherNG(current) != 0)
                    error = dmsError(7, dmsMsg(33));
            }
            if (error != nullptr) {
                dmsTraceError("setAttributeValues", error);
                response->attributeIdResponse(static_cast<int>(a.id), error);
                cu_rel_error_1(error);
                continue;
            }
            if (a.id == NG_MemberList) {
                members = a.value.ptr_array;
                membersGiven = true;
            }
            if (a.id == NG_SelectStr) {
                selection = a.value.ptr_char;
                selectionGiven = true;
            }
            accepted.push_back(a);
        }
        bool hasMembers = membersGiven && entries(members) > 0;
        bool hasSelection = selectionGiven && selection != nullptr && selection[0] != '\0';
        cu_error_t *combined = nullptr;
        if (hasMembers && hasSelection) {
            combined = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(22));
        } else if (hasMembers && !selectionGiven) {
            cu_error_t *lookup = nullptr;
            if (isSelectStrAttrSet(&lookup) != 0)
                combined = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(23));
            dmsRelease(lookup);
        } else if (hasSelection && !membersGiven) {
            cu_error_t *lookup = nullptr;
            if (isMemListAttrSet(&lookup) != 0)
                combined = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(24));
            dmsRelease(lookup);
        }
        if (combined != nullptr) {
            // Nothing of the request is written: every entry hears why.
            dmsTraceError("setAttributeValues", combined);
            for (const DMSAcceptedV1 &a : accepted)
                response->attributeIdResponse(static_cast<int>(a.id), combined);
            cu_rel_error_1(combined);
            accepted.clear();
        } else {
            writeFields(accepted);
        }
    } catch (...) {
        cu_error_t *error = dmsMapCaught("setAttributeValues");
        for (const DMSAcceptedV1 &a : accepted)
            response->attributeIdResponse(static_cast<int>(a.id), error);
        dmsRelease(error);
        std::free(currentName);
        response->responseComplete();
        return;
    }
    std::free(currentName);
    response->responseComplete();
    if (accepted.empty()) return;
    publishPersistent(accepted);
    reportConfigChange();
}

void NodeGroupRcp::writeMemberList(const std::vector<std::string> &members) {
    pv_value_t v;
    v.ptr_array = makeArray(members);
    try {
        getRccp()->getTable()->setFieldsByKeyV(ownKey(), PV_RSRC_HANDLE_PTR, 1, "MemberList", &v,
                                               PV_CHAR_PTR_ARRAY);
    } catch (...) {
        freeArray(v.ptr_array);
        throw;
    }
    freeArray(v.ptr_array);
}

void NodeGroupRcp::changeMembers(const std::vector<std::string> &members) {
    writeMemberList(members);
    pv_array_t *a = makeArray(members);
    try {
        notifyMembershipChange(a);
    } catch (...) {
        freeArray(a);
        throw;
    }
    freeArray(a);
    reportConfigChange();
}

void NodeGroupRcp::notifyMembershipChange(const pv_array_t *newList) {
    std::vector<rm_attribute_value> values;
    pv_array_t *expansion = nullptr;
    if (isNotified(NG_MemberList)) {
        rm_attribute_value v{NG_MemberList, PV_CHAR_PTR_ARRAY, {}};
        v.rm_value.ptr_array = const_cast<pv_array_t *>(newList);
        values.push_back(v);
    }
    if (isNotified(NG_ExpMemberList)) {
        expansion = retExpandedMemberList();
        if (expansion == nullptr) expansion = makeArray({});
        rm_attribute_value v{NG_ExpMemberList, PV_CHAR_PTR_ARRAY, {}};
        v.rm_value.ptr_array = expansion;
        values.push_back(v);
    }
    if (!values.empty())
        notifyPersistentResourceAttrsModified(values.data(),
                                              static_cast<pv_uint32_t>(values.size()));
    freeArray(expansion);
}

void NodeGroupRcp::returnMembers(RMActionResponseV1 *response, pv_uint32_t actionId,
                                 pv_structured_data_t *) {
    NodeGroupRccp *rccp = getRccp();
    pv_value_t name{}, members{}, selection{}, validate{};
    RMTableV1 *result = nullptr;
    RMTableMetadata *metadata = nullptr;
    ManagedNodeRccp *nodes = nullptr;
    pv_array_t *array = nullptr;
    bool haveElement = false;
    try {
        std::lock_guard<std::recursive_mutex> hold(rccp->classMutex());
        rccp->getTable()->getFieldsByKeyV(ownKey(), PV_RSRC_HANDLE_PTR, 4, "Name", &name,
                                          "MemberList", &members, "SelectStr", &selection,
                                          "ValidateNodes", &validate);
        if (entries(members.ptr_array) > 0) {
            haveElement = true;
            array = retExpandedMemberList();
        } else if (selection.ptr_char != nullptr && selection.ptr_char[0] != '\0') {
            nodes = rccp->managedNodes();
            if (nodes == nullptr)
                throw RMOperErrorV1("returnMembers", __LINE__, __FILE__, "findRccpByName", 0);
            // "*" stands for every managed node.
            const char *text =
                std::strcmp(selection.ptr_char, "*") == 0 ? "Hostname?=\"*\"" : selection.ptr_char;
            pv_char_t *columns[] = {col("Hostname")};
            result = nodes->getTable()->selectText(columns, 1, text);
            metadata = result->getMetadata(0);
            std::vector<std::string> hosts;
            for (pv_int32_t row = 0; row < metadata->number_of_rows; ++row) {
                pv_value_t host{};
                result->getFieldByIndex(row, "Hostname", &host);
                hosts.emplace_back(host.ptr_char != nullptr ? host.ptr_char : "");
                std::free(host.ptr_char);
            }
            result->freeMetadata(metadata);
            metadata = nullptr;
            nodes->getTree()->closeTable(result);
            result = nullptr;
            if (!hosts.empty()) {
                haveElement = true;
                array = makeArray(hosts);
            }
        }
    } catch (...) {
        cu_error_t *error = dmsMapCaught("returnMembers");
        try {
            if (metadata != nullptr) result->freeMetadata(metadata);
            if (result != nullptr) nodes->getTree()->closeTable(result);
        } catch (...) {
        }
        response->actionErrorResponse(static_cast<int>(actionId), error);
        dmsRelease(error);
        std::free(name.ptr_char);
        freeArray(members.ptr_array);
        std::free(selection.ptr_char);
        freeArray(array);
        return;
    }
    pv_structured_data_t output{};
    output.element_count = haveElement ? 1 : 0;
    output.elements[0].data_type = PV_CHAR_PTR_ARRAY;
    output.elements[0].value.ptr_array = array;
    response->actionResponse(static_cast<int>(actionId), &output);
    std::free(name.ptr_char);
    freeArray(members.ptr_array);
    std::free(selection.ptr_char);
    freeArray(array);
}

void NodeGroupRcp::addMembers(RMActionResponseV1 *response, pv_uint32_t actionId,
                              pv_structured_data_t *input) {
    NodeGroupRccp *rccp = getRccp();
    pv_value_t name{}, members{}, validate{};
    cu_error_t *error = nullptr;
    try {
        std::lock_guard<std::recursive_mutex> hold(rccp->classMutex());
        rccp->getTable()->getFieldsByKeyV(ownKey(), PV_RSRC_HANDLE_PTR, 3, "Name", &name,
                                          "MemberList", &members, "ValidateNodes", &validate);
        const pv_array_t *added = nullptr;
        if (input == nullptr || input->element_count != 1) {
            error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(26));
        } else if (input->elements[0].data_type != PV_CHAR_PTR_ARRAY) {
            error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(27));
        } else {
            added = actionArray(input);
            if (checkForDuplicateStrings(added)) error = dmsError(4, dmsMsg(28));
            for (pv_uint32_t i = 0; error == nullptr && i < entries(added); ++i)
                if (strInList(entry(added, i), members.ptr_array)) error = dmsError(4, dmsMsg(29));
            if (error == nullptr) {
                int rc = isSelectStrAttrSet(&error);
                if (rc == 1) error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(23));
            }
            if (error == nullptr)
                rccp->validateMembers(added, validate.val_uint32 == 1 ? 1 : 0, name.ptr_char,
                                      &error);
        }
        if (error == nullptr && entries(added) > 0) {
            std::vector<std::string> next = toList(members.ptr_array);
            for (const std::string &e : toList(added)) next.push_back(e);
            changeMembers(next);
        }
    } catch (...) {
        dmsRelease(error);
        error = dmsMapCaught("addMembers");
    }
    if (error != nullptr) {
        dmsTraceError("addMembers", error);
        response->actionErrorResponse(static_cast<int>(actionId), error);
        cu_rel_error_1(error);
    }
    std::free(name.ptr_char);
    freeArray(members.ptr_array);
}

void NodeGroupRcp::remMembers(RMActionResponseV1 *response, pv_uint32_t actionId,
                              pv_structured_data_t *input) {
    NodeGroupRccp *rccp = getRccp();
    pv_value_t name{}, members{}, validate{};
    cu_error_t *error = nullptr;
    try {
        std::lock_guard<std::recursive_mutex> hold(rccp->classMutex());
        rccp->getTable()->getFieldsByKeyV(ownKey(), PV_RSRC_HANDLE_PTR, 3, "Name", &name,
                                          "MemberList", &members, "ValidateNodes", &validate);
        const pv_array_t *taken = nullptr;
        if (input == nullptr || input->element_count != 1 ||
            input->elements[0].data_type != PV_CHAR_PTR_ARRAY) {
            error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(39));
        } else {
            taken = actionArray(input);
            int rc = isSelectStrAttrSet(&error);
            if (rc == 1) error = dmsError(DMS_ERR_INVALID_ATTR, dmsMsg(23));
        }
        if (error == nullptr && entries(taken) > 0) {
            std::vector<std::string> next;
            bool removedAny = false;
            for (const std::string &e : toList(members.ptr_array)) {
                if (strInList(e.c_str(), taken))
                    removedAny = true;
                else
                    next.push_back(e);
            }
            if (removedAny) {
                changeMembers(next);
            }
        }
    } catch (...) {
        dmsRelease(error);
        error = dmsMapCaught("remMembers");
    }
    if (error != nullptr) {
        response->actionErrorResponse(static_cast<int>(actionId), error);
        cu_rel_error_1(error);
    }
    std::free(name.ptr_char);
    freeArray(members.ptr_array);
}

void NodeGroupRcp::invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                                pv_structured_data_t *data) {
    switch (actionId) {
        case NG_GetMembers:
            returnMembers(response, actionId, data);
            break;
        case NG_AddMembers:
            addMembers(response, actionId, data);
            break;
        case NG_RemMembers:
            remMembers(response, actionId, data);
            break;
        default: {
            cu_error_t *error = dmsError(RM_COMMON_ERROR(0xe), dmsMsg(16),
                                         static_cast<int>(actionId), "ZEL.NodeGroup");
            response->actionErrorResponse(static_cast<int>(actionId), error);
            cu_rel_error_1(error);
        }
    }
    response->responseComplete();
}
