/* The resource manager library used from C through the shared library: the
 * public headers compile as C11, and the wire layouts are the same to a C
 * compiler. */
#include <pv/rm.h>
#include <pv/rm_format.h>
#include <string.h>

#include <pv/testing/c_check.h>

int main(void) {
    const rm_common_error *e = rm_get_common_error(0x10013);
    rm_lib_token_t token = NULL;
    rm_RMCP_methods methods;

    CHECK(e != NULL && e->rm_error_id == 0x10013 && e->rm_msg_num == 20);
    CHECK(strcmp(e->rm_msg_cat, "pv_rm.cat") == 0 && e->rm_msg_set == 1);
    CHECK(strncmp(e->rm_msg_default, "2610-819 ", 9) == 0);
    CHECK(rm_get_common_error(0x10016)->rm_error_id == 0x100000B);

    /* Before rm_init there is nothing to quiesce. */
    CHECK(rm_quiesce(NULL) == RM_ENOT_INIT);
    memset(&methods, 0, sizeof methods);
    CHECK(rm_init("X", 1, NULL, &methods, NULL) != 0);
    CHECK(token == NULL);

    CHECK(sizeof(rmi_response_hdr_t) == 36 && sizeof(rmi_notify_rmgr_id_t) == 28);
    CHECK(RMI_PKT_WORD0(RMI_PKT_RESPONSE, 44) == 0x0300002Cu);
    return pv_c_check_failed;
}
