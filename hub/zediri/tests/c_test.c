/* The client library's public header and the shared wire format used from C. */
#include <pv/hubcp_format.h>
#include <pv/mc.h>
#include <string.h>

#include <pv/testing/c_check.h>

/* Checks from C that the wire structures and macros have the expected sizes and values, and that
   freeing a null pointer or one that is no response record returns error 12, with matching details
   in the error record. */
int main(void) {
    cu_error_t *e = NULL;
    long not_a_record[4] = {0, 0, 0, 0};
    hubcp_msg_hdr_t h;

    CHECK(sizeof(hubcp_rsp_hdr_t) == 56 && sizeof(hubcp_cmd_hdr_t) == 32);
    memset(&h, 0, sizeof h);
    CHECK(HUBCP_HDR_LEN(3) == 40 && HUBCP_CMD_CODE(HUBCP_CMD_SET_SELECT) == 30);

    CHECK(mc_free_response_1(NULL) == 12);
    cu_get_error_1(&e);
    CHECK(e->cu_error_id == 12 && e->cu_msg_num == 12 && strcmp(e->cu_msg_cat, "pv_mc.cat") == 0);
    cu_rel_error_1(e);
    CHECK(mc_free_response_1(&not_a_record[2]) == 12);
    return pv_c_check_failed;
}
