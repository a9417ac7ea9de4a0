// A resource manager daemon on RMDaemonV1 for the daemon tests, run under
// the controller stand-in: rmf_demo_daemon NAME [manager]. With "manager"
// it makes a manager control point over a library that only hands out a
// token, with the class ZEL.Demo (id 5) and one resource, so that the long
// status has something to list. It writes "ready" into its run directory
// when it serves requests.
#include <pv/rmf.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "library.h"

namespace {

pv_int32_t tokenOnly(const char *, pv_uint32_t, rm_object_handle_t, const rm_RMCP_methods *,
                     rm_lib_token_t *result) {
    *result = reinterpret_cast<rm_lib_token_t>(0x5a);
    return 0;
}
pv_int32_t nothing(rm_lib_token_t) { return 0; }
pv_int32_t classId(rm_lib_token_t, const char *name, pv_uint16_t *id) {
    *id = std::strcmp(name, "ZEL.Demo") == 0 ? 5 : 0;
    return *id != 0 ? 0 : 1;
}
pv_int32_t managerMethods(rm_RMCP_methods *methods) {
    pv_int32_t rc = rm_get_default_RMCP_methods(methods);
    methods->GetResourceClassId = classId;
    return rc;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    bool withManager = argc > 2 && std::strcmp(argv[2], "manager") == 0;
    try {
        RMDaemonV1 daemon(argv[1], 0x40000, 0x500000, "*:Errors=255,_RMF:Info=2", "*:*=255");
        RMRmcpV1 *rmcp = nullptr;
        if (withManager) {
            pv::rmf::library.init = tokenOnly;
            pv::rmf::library.quiesce = nothing;
            pv::rmf::library.term = nothing;
            pv::rmf::library.defaultRmcp = managerMethods;
            rmcp = new RMRmcpV1(argv[1], 1);
            auto *rccp = new RMRccpV1("ZEL.Demo", RM_OBJECT_BASIC, rmcp);
            pv_resource_id_t id{0xa1, 0xa2, 0xa3, 0xa4};
            pv_resource_handle_t handle = cu_gen_resource_handle_ext_1(id, 0xffff, 5, 0);
            new RMRcpV1(&handle, rccp, 0);
        }
        std::ofstream("ready") << getpid() << "\n";
        int rc = daemon.handleDOV();
        delete rmcp;
        return rc;
    } catch (const CErrorExceptionV1 &e) {
        char *text = nullptr;
        cu_error_t *error = e.getError();
        cu_get_errmsg_1(error, &text);
        cu_rel_error_1(error);
        std::fprintf(stderr, "rmf_demo_daemon: %s: %s\n", e.what(), text ? text : "");
        cu_rel_errmsg_1(text);
        return 1;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "rmf_demo_daemon: %s\n", e.what());
        return 1;
    }
}
