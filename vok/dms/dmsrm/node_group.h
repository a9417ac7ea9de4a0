// ZEL.NodeGroup: named sets of managed nodes. A group holds either a member
// list (node host names, and "+NAME" for a nested group) or a selection
// string over the managed nodes; groups nest to any depth but never into a
// cycle, and a group that another group lists is neither removed nor
// renamed. ExpMemberList is never stored: it is the member list with the
// nested groups flattened, each node once, computed when it is read.
//
// Reads, checks and writes of member lists hold the class's own mutex
// itsMutex, also in nodeDelOrChangeCB, which ZEL.ManagedNode calls under
// its own mutex (that one comes first) and which a partition callback can
// run on a scheduler thread: concurrent changes neither lose entries nor
// build a cycle. Nothing here takes ZEL.ManagedNode's mutex.
#ifndef PV_NODE_GROUP_H
#define PV_NODE_GROUP_H

#include <pv/vok_common.h>

#include <mutex>
#include <string>
#include <vector>

#include "dms_class.h"

class ManagedNodeRccp;

// Persistent resource attribute ids.
enum : pv_uint32_t {
    NG_ResourceHandle = 0,
    NG_Variety = 1,
    NG_Name = 2,
    NG_ValidateNodes = 3,
    NG_MemberList = 4,
    NG_SelectStr = 5,
    NG_ExpMemberList = 6,
    NG_NumPersResAttrs = 7,
};
// Resource actions.
enum : pv_uint32_t { NG_GetMembers = 0, NG_AddMembers = 1, NG_RemMembers = 2 };

extern const DMSClassDefsV1 nodeGroupDefs;

// 1 when the array holds s, or holds two equal strings.
int strInList(const char *s, const pv_array_t *array);
int checkForDuplicateStrings(const pv_array_t *array);

class NodeGroupRccp : public DMSClassRccpV1 {
  public:
    NodeGroupRccp(const char *className, rm_object_type type, RMRmcpV1 *rmcp, RMTreeV1 *tree);

    void defineResource(RMDefineResourceResponseV1 *response, pv_structured_data_t *options,
                        rm_attribute_value *values, pv_uint32_t count) override;

    // 1, 0, or -1 with *error set.
    int ngExist(const char *name, cu_error_t **error);
    // 1 when another group lists "+name"; -1 when the scan failed.
    int isMemberofOtherNG(const char *name);
    int isValidateMembersSet(const char *name, cu_error_t **error);
    int checkForCyclicDep(const char *thisName, const char *candidate, cu_error_t **error);
    int validateMembers(const pv_array_t *members, pv_uint32_t validateNodes, const char *thisName,
                        cu_error_t **error);
    // 1 acceptable, 0 not.
    int validateSelectStr(const char *selection);
    // One step of the group walk: the members of group go to the lists;
    // 1, or -1 when the group is not exactly one row.
    int getandAddMembersToLst(const char *group, strent *groups, strent **nodes);
    // The whole walk from start: every group reached once, in the order
    // reached, and the node entries in first-occurrence order. 1 or -1;
    // the caller frees both lists.
    int walkGroups(const char *start, strent **groups, strent **nodes);
    // A managed node was removed (newName null) or renamed.
    void nodeDelOrChangeCB(const char *oldName, const char *newName);

    ManagedNodeRccp *managedNodes();
    std::recursive_mutex &classMutex() { return itsMutex; }

  protected:
    DMSClassRcpV1 *newRcp(const pv_resource_handle_t *handle) override;
    // A group that another group lists stays (7, message 33).
    cu_error_t *checkUndefine(DMSClassRcpV1 *rcp) override;
    int configChangedClassId() const override { return DMS_ClassConfigChanged; }

  private:
    // The rows whose Name is name, with the one column; the caller closes.
    RMTableV1 *selectByName(const char *name, const char *column);
};

class NodeGroupRcp : public DMSClassRcpV1 {
  public:
    NodeGroupRcp(const pv_resource_handle_t *handle, NodeGroupRccp *rccp);

    void getAttributeValues(RMAttributeValueResponseV1 *response, pv_uint32_t *ids,
                            pv_uint32_t count) override;
    void setAttributeValues(RMAttributeIdResponseV1 *response, rm_attribute_value *values,
                            pv_uint32_t count) override;
    void invokeAction(RMActionResponseV1 *response, pv_uint32_t actionId,
                      pv_structured_data_t *data) override;

    // 1 set, 0 not, -1 with *error set.
    int isMemListAttrSet(cu_error_t **error);
    int isSelectStrAttrSet(cu_error_t **error);
    int isValidateMembersSet(cu_error_t **error);
    // The expansion as a new array (free()), or null when the walk failed.
    pv_array_t *retExpandedMemberList();

    void returnMembers(RMActionResponseV1 *response, pv_uint32_t actionId,
                       pv_structured_data_t *input);
    void addMembers(RMActionResponseV1 *response, pv_uint32_t actionId,
                    pv_structured_data_t *input);
    void remMembers(RMActionResponseV1 *response, pv_uint32_t actionId,
                    pv_structured_data_t *input);
    void notifyMembershipChange(const pv_array_t *newList);
    // Writes a new member list to this group's row.
    void writeMemberList(const std::vector<std::string> &members);
    // A new member list: written, told to who asked, and a ConfigChanged
    // pulse.
    void changeMembers(const std::vector<std::string> &members);

    NodeGroupRccp *getRccp() const {
        return static_cast<NodeGroupRccp *>(DMSClassRcpV1::getRccp());
    }

  protected:
    // ExpMemberList is the expansion at this moment, the rest the row's.
    bool readPersValues(std::vector<rm_attribute_value> &values) override;

  private:
    char *readName();
    template <typename Test>
    int readFlag(const char *column, const char *method, cu_error_t **error, Test test);
};

#endif
