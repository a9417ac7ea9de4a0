/*
 * Describes the shape of outgoing packets as data: for a given code it yields the offsets and
 * sizes by which the count, entries, error fields and value-area pair can be found. One switch
 * serves notifications and another serves command responses; each copies a constant record into
 * the caller's Layout and returns true. A code without a case returns false and leaves *out as it
 * was, so the result must be tested before the Layout is used. Nothing is kept between calls, so
 * their order does not matter.
 */
#include "packet_layout.h"

#include <pv/rm_format.h>

namespace rmi {

namespace {

// The values are positional, in the order of Layout's fields, so a field inserted or moved there
// shifts the meaning of every number here. A count_at of 0 means no count, while absent error and
// value-area offsets are -1.
constexpr Layout kSimple{RMI_RSP_SIMPLE_SIZE, 0, 0, -1, 36, -1, 0};
// Entry i starts at 40 + i * entry, and its error field lies entry_error bytes further on: for the
// third class id that is 40 + 2 * entry + 4.
constexpr Layout kClassIds{40, 36, sizeof(rmi_rsp_class_id_entry_t), 4, -1, -1, 0};
constexpr Layout kBindRcp{40, 36, sizeof(rmi_rsp_bind_rcp_entry_t), 32, -1, -1, 0};
constexpr Layout kTokens{40, 36, sizeof(rmi_rsp_token_entry_t), 4, -1, -1, 0};
constexpr Layout kHandles{40, 36, sizeof(rmi_rsp_handle_entry_t), 20, -1, -1, 0};
// A bare handle has no error field of its own, so the packet carries one error at 36, and the
// count moves to 44.
constexpr Layout kEnum{48, 44, sizeof(rmi_rsrc_handle_t), -1, 36, -1, 40};
constexpr Layout kIntegrity{40, 36, sizeof(rmi_rsp_integrity_entry_t), 8, -1, -1, 10};
// Here 36 holds the value-area pair instead of an error; errors are per entry, 20 bytes into each.
constexpr Layout kAction{48, 44, sizeof(rmi_rsp_action_entry_t), 20, -1, 36, 10};
constexpr Layout kConstraints{40, 36, RMI_CONSTRAINT_SIZE, -1, -1, -1, 20};
constexpr Layout kAttrValues{48, 44, sizeof(rmi_rsp_attr_value_entry_t), 16, -1, 36, 0};
constexpr Layout kMonitor{48, 44, sizeof(rmi_rsp_monitor_entry_t), 20, -1, 36, 0};
constexpr Layout kAttrIds{40, 36, sizeof(rmi_rsp_attr_id_entry_t), 4, -1, -1, 0};
constexpr Layout kControlLog{40, 36, sizeof(rmi_rsp_control_log_entry_t), 4, -1, -1, 0};
constexpr Layout kAcl{RMI_RSP_ACL_SIZE, 0, 0, -1, 36, -1, 0};

}  // namespace

// None of these layouts has an error field or a growth step, so each notification has a fixed
// capacity.
bool notification_layout(uint32_t code, Layout *out) {
    switch (code) {
        case RMI_NOTIFY_RMGR_ID:
            *out = {RMI_NOTIFY_RMGR_ID_SIZE, 0, 0, -1, -1, -1, 0};
            return true;
        case RMI_NOTIFY_SHMSEG_ID_ANSWER:
            *out = {sizeof(rmi_notify_word_t), 0, 0, -1, -1, -1, 0};
            return true;
        case RMI_NOTIFY_RSRCS_UNDEFINED:
            *out = {sizeof(rmi_notify_count_t), 20, sizeof(rmi_rsrc_handle_t), -1, -1, -1, 0};
            return true;
        // Both attribute notifications share one shape: the value-area pair at 20, the count at
        // 28, then the records.
        case RMI_NOTIFY_PERS_ATTRS_MODIFIED:
        case RMI_NOTIFY_DYN_ATTRS_MODIFIED:
            *out = {sizeof(rmi_notify_attrs_t), 28, sizeof(rmi_attr_value_rec_t), -1, -1, 20, 0};
            return true;
        case RMI_NOTIFY_NEW_COORDINATOR:
        case RMI_NOTIFY_SEND_MESSAGE:
        case RMI_NOTIFY_SHMSEG_EXHAUSTED:
            *out = {sizeof(rmi_notification_hdr_t), 0, 0, -1, -1, -1, 0};
            return true;
        case RMI_NOTIFY_MATCH_SETS_CHANGED:
            *out = {
                sizeof(rmi_notify_match_sets_t), 40, sizeof(rmi_match_set_change_t), -1, -1, -1, 0};
            return true;
    }
    return false;
}

bool response_layout(uint32_t code, Layout *out) {
    switch (code) {
        case RMI_CMD_JOIN_PHASE0:
        case RMI_CMD_JOIN_PHASE1:
        case RMI_CMD_DEFINE_CONSTRAINT:
        case RMI_CMD_UNDEFINE_CONSTRAINT:
        case RMI_CMD_CONSTRAINT_ADVISORY:
        case RMI_CMD_REFRESH_CONFIG:
        case RMI_CMD_ONLINE:
        case RMI_CMD_OFFLINE:
        case RMI_CMD_RESET:
        case RMI_CMD_SET_ACL:
        case RMI_CMD_SET_NEW_RSRC_ACL:
        case RMI_CMD_INJECT_ERROR:
        case RMI_CMD_STOP_MATCH_SET:
            *out = kSimple;
            return true;
        case RMI_CMD_BIND_RCCP:
        case RMI_CMD_UNBIND_RCCP:
            *out = kClassIds;
            return true;
        case RMI_CMD_BIND_RCP:
            *out = kBindRcp;
            return true;
        case RMI_CMD_UNBIND_RCP:
            *out = kTokens;
            return true;
        case RMI_CMD_VALIDATE_HANDLES:
        case RMI_CMD_DEFINE_RSRC:
        case RMI_CMD_UNDEFINE_RSRCS:
            *out = kHandles;
            return true;
        case RMI_CMD_ENUM_RSRCS:
        case RMI_CMD_ENUM_SELECT_RSRCS:
        case RMI_CMD_START_MATCH_SET:
            *out = kEnum;
            return true;
        case RMI_CMD_INTEGRITY_CHECK:
            *out = kIntegrity;
            return true;
        case RMI_CMD_INVOKE_ACTION:
            *out = kAction;
            return true;
        case RMI_CMD_ENUM_CONSTRAINTS:
            *out = kConstraints;
            return true;
        case RMI_CMD_GET_ATTR_VALUES:
        case RMI_CMD_ENABLE_PERS_NOTIFY:
            *out = kAttrValues;
            return true;
        case RMI_CMD_START_MONITOR:
            *out = kMonitor;
            return true;
        case RMI_CMD_SET_ATTR_VALUES:
        case RMI_CMD_DISABLE_PERS_NOTIFY:
        case RMI_CMD_STOP_MONITOR:
            *out = kAttrIds;
            return true;
        case RMI_CMD_GET_CONTROL_LOG:
            *out = kControlLog;
            return true;
        case RMI_CMD_GET_ACL:
        case RMI_CMD_GET_NEW_RSRC_ACL:
            *out = kAcl;
            return true;
    }
    return false;
}

}  // namespace rmi
