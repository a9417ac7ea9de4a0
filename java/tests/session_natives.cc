/* Test natives that add commands to a command group, for SessionTest. */
#include "SessionNatives.h"
#include "errors.h"
#include "handles.h"

using namespace pvjni;

namespace {

void drop_response(mc_sess_hndl_t, mc_enumerate_rsp_t *response, void *) {
    mc_free_response_1(response);
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_SessionNatives_addEnumerate(JNIEnv *env, jclass,
                                                                   jlong group) {
    check_return_code(env, mc_enumerate_resources_ac_1(handle_from(group), drop_response, nullptr,
                                                       "PV.Fixture", nullptr));
}
