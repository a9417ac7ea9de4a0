/* The common utilities used from C through the shared library. */
#include <pv/cu.h>
#include <stdio.h>
#include <string.h>

#include <pv/testing/c_check.h>

int main(void) {
    cu_error_t *e = NULL;
    /* The setter returns the id it was given, 13, and the two conversions become two stored
       arguments, "x" and 4. */
    CHECK(cu_set_error_1(13, NULL, "pv_cu.cat", 1, 6, "%1$s is %2$d\n", "x", 4) == 13);
    cu_get_error_1(&e);
    CHECK(e != NULL && e->cu_error_id == 13 && e->cu_arg_cnt == 2);
    CHECK(strcmp(e->cu_args[0].cu_arg_value.cu_arg_char_str, "x") == 0);
    CHECK(e->cu_args[1].cu_arg_value.cu_arg_int == 4);
    /* Each error fetched is released by the caller before e is used again. */
    cu_rel_error_1(e);
    CHECK(cu_set_no_error_1() == 0);
    cu_get_error_1(&e);
    /* No error is still a structure to read and release, with id 0, not a null pointer. */
    CHECK(e->cu_error_id == 0 && strcmp(e->cu_msg_cat, "clerror") == 0);
    cu_rel_error_1(e);
    CHECK(cu_dtc_table_1[PV_SD_PTR_ARRAY] == 0x0017);
    CHECK(cu_dtc_base_types_1[PV_SD_PTR_ARRAY] == PV_SD_PTR);
    CHECK(cu_ptr_invld_rsrc_hndl_1->header == 0x1FFF);
    CHECK(sizeof(cu_error_arg_t) == 12 && sizeof(pv_resource_handle_t) == 20);
    printf("%s\n", pv_c_check_failed ? "C interface: FAILED" : "C interface: ok");
    return pv_c_check_failed;
}
