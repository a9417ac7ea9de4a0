/* Failure data capture used from C through the shared library. */
#define _POSIX_C_SOURCE 200809L
#include <pv/ffdc.h>
#include <pv/ffdc_msgtbl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <pv/testing/c_check.h>

int main(void) {
    char digits[8];
    char path[FC_PATH_MAX];
    char selector[7];
    fc_eid_t fid;
    cu_error_t *e = NULL;
    /* The least significant digit comes first, with '.' for 0 and '/' for 1: 64 is 0 + 1 * 64,
       hence "./". */
    CHECK(fc_l64a_r(64, digits, sizeof digits) == 0 && strcmp(digits, "./") == 0);
    CHECK(fc_a64l("./") == 64);
    unsetenv("LC_MESSAGES");
    /* With LC_MESSAGES unset, LANG decides the directory. */
    setenv("LANG", "C", 1);
    CHECK(strcmp(fc_get_msgcat_name(path, FC_MSGCAT), "/usr/lib/nls/msg/C/ffdc.cat") == 0);
    /* Skips the first character and takes the next six, which with the ending zero fill selector. */
    fc_selector_substr("822.....cgav..7S.76L.8....................", selector);
    CHECK(strcmp(selector, "22....") == 0);
    /* Without an address no identifier can be made. */
    unsetenv("FFDCADDR");
    CHECK(fc_generate_eid(0, NULL, NULL, 1, NULL, fid) == FFDC_FAILURE);
    CHECK(fc_display_fid_1("short") == 27);
    cu_get_error_1(&e);
    CHECK(e->cu_error_id == 27 && e->cu_msg_num == 13 && strcmp(e->cu_msg_cat, "ffdc.cat") == 0);
    cu_rel_error_1(e);
    cu_set_no_error_1();
    CHECK(strcmp(fc_mesgtbl_fc_lib[19], "2615-000 %1$s\n") == 0);
    /* The header is written to stack files byte for byte, so its size is part of their format. */
    CHECK(sizeof(fc_estack_header_t) == 24 && sizeof(fc_eid_t) == 43);
    printf("%s\n", pv_c_check_failed ? "C interface: FAILED" : "C interface: ok");
    return pv_c_check_failed;
}
