// A client of this host's hubd for the hosts test of the conditions, one
// command a run; each step prints "STEP errnum=N MESSAGE":
//   erhostclient sensor NAME COMMAND
//       a sensor NAME running COMMAND as root every 10 s
//   erhostclient watch NODE SENSOR FILE
//       an event response appending "$ERRM_NODE_NAME $ERRM_VALUE" to FILE,
//       a condition on the Int32 (> 5) of sensor SENSOR of host NODE, and
//       an active association of the two
// Exit 0 when every step was answered without error, 1 otherwise.
#include <pv/mc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "actions_value.h"

namespace {

mc_attribute_t attribute(const char *name, pv_data_type_t type) {
    mc_attribute_t a;
    std::memset(&a, 0, sizeof a);
    a.mc_at_name = const_cast<char *>(name);
    a.mc_at_dtype = type;
    return a;
}

mc_attribute_t text(const char *name, const char *value) {
    mc_attribute_t a = attribute(name, PV_CHAR_PTR);
    a.mc_at_value.ptr_char = const_cast<char *>(value);
    return a;
}

mc_attribute_t number(const char *name, pv_uint32_t value) {
    mc_attribute_t a = attribute(name, PV_UINT32);
    a.mc_at_value.val_uint32 = value;
    return a;
}

mc_attribute_t handle(const char *name, pv_resource_handle_t *h) {
    mc_attribute_t a = attribute(name, PV_RSRC_HANDLE_PTR);
    a.mc_at_value.ptr_rsrc_handle = h;
    return a;
}

// Defines one resource; prints the step's answer. true when it was defined.
bool define(mc_sess_hndl_t s, const char *step, const char *cls, std::vector<mc_attribute_t> attrs,
            pv_resource_handle_t *made = nullptr) {
    mc_define_rsrc_rsp_t *d = nullptr;
    int rc = mc_define_resource_bp_1(s, &d, cls, attrs.data(),
                                     static_cast<pv_uint32_t>(attrs.size()), nullptr);
    if (rc != 0 || d == nullptr) {
        std::printf("%s call=%d\n", step, rc);
        return false;
    }
    bool ok = d->mc_error.mc_errnum == 0;
    std::printf("%s errnum=%d %s\n", step, d->mc_error.mc_errnum,
                d->mc_error.mc_error_msg != nullptr ? d->mc_error.mc_error_msg : "");
    if (ok && made != nullptr) *made = d->mc_rsrc_hndl;
    mc_free_response_1(d);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (!((verb == "sensor" && argc == 4) || (verb == "watch" && argc == 5))) {
        std::fprintf(stderr, "usage: erhostclient sensor NAME COMMAND | watch NODE SENSOR FILE\n");
        return 2;
    }
    mc_sess_hndl_t s{};
    if (mc_start_session_1(nullptr, 0, MC_SESSION_OPTS_NONE, &s) != 0) {
        std::printf("no session\n");
        return 1;
    }
    bool ok;
    if (verb == "sensor") {
        ok = define(s, "sensor", "ZEL.Sensor",
                    {text("Name", argv[2]), text("Command", argv[3]), text("UserName", "root"),
                     number("RefreshInterval", 10)});
    } else {
        std::string command = std::string("echo $ERRM_NODE_NAME $ERRM_VALUE >> ") + argv[4];
        ActionsValue actions("note", command.c_str());
        pv_resource_handle_t response{}, condition{};
        std::string selection = std::string("Name == \"") + argv[3] + "\"";
        pv_array_t nodes;
        std::memset(&nodes, 0, sizeof nodes);
        nodes.element_count = 1;
        nodes.elements[0].ptr_char = argv[2];
        mc_attribute_t nodeNames = attribute("NodeNames", PV_CHAR_PTR_ARRAY);
        nodeNames.mc_at_value.ptr_array = &nodes;
        ok = define(s, "response", "ZEL.EventResponse", {text("Name", "note"), actions.attribute()},
                    &response) &&
             define(s, "condition", "ZEL.Condition",
                    {text("Name", "remote"), text("ResourceClass", "ZEL.Sensor"),
                     text("EventExpression", "Int32 > 5"),
                     text("SelectionString", selection.c_str()), nodeNames},
                    &condition) &&
             define(s, "association", "ZEL.Association",
                    {handle("ConditionHandle", &condition),
                     handle("EventResponseHandle", &response), number("ActiveFlag", 1)});
    }
    mc_end_session_1(s);
    return ok ? 0 : 1;
}
