/* The public header compiles as C11; the libraries answer an unregistered
 * caller. */
#include <pv/gs.h>
#include <pv/testing/c_check.h>
#include <string.h>

static void on_error(const zo_gs_delayed_error_notification_t *n) { (void)n; }

int main(void) {
    int node = 0;
    zo_gs_proposal_info_t info;
    zo_gs_token_t token = -1;
    memset(&info, 0, sizeof info);
    CHECK(zo_gs_get_node_number(&node) == ZO_GS_NO_INIT);
    CHECK(zo_gs_join(&token, &info) == ZO_GS_NO_INIT);
    /* Quitting without a registration is no error, unlike the two calls before it. */
    CHECK(zo_gs_quit() == ZO_GS_OK);
    CHECK(strcmp(zo_gs_get_protocol_name(ZO_GS_EXPEL), "EXPEL") == 0);
    /* Version 0 alone decides the answer: the null responsiveness, script and callbacks passed
       along with it do not turn it into ZO_GS_BAD_PARAMETER. */
    CHECK(zo_gs_setup(0, 7, &token, ZO_GS_SOCKET_NO_SIGNAL, NULL, NULL, NULL, on_error, NULL) ==
          ZO_GS_NOT_SUPPORTED);
    CHECK(strstr(getmsg_zo_gs_client_def(37), "2520-048") != NULL);
    return 0;
}
