/* The registry procedural interface used from C through the shared library. */
#include <pv/sr.h>
#include <stdlib.h>
#include <string.h>

#include <pv/testing/c_check.h>

/* Each CHECK builds on the state left by the one before it, so their order matters. The exit
   status is pv_c_check_failed. */
int main(void) {
    sr_opaque_handle_t tree = 0, table = 0, other = 0;
    sr_column_struct_t c[2];
    pv_value_t key, value, out;
    pv_value_t *values[2];
    char *names[2];
    pv_data_type_t types[2] = {PV_CHAR_PTR, PV_INT32};
    char *cwd = NULL;

    memset(c, 0, sizeof c);
    c[0].name = "K";
    c[0].type = PV_CHAR_PTR;
    c[0].qualifier = SR_PRIMARY_KEY;
    c[0].default_value.ptr_char = "";
    c[1].name = "V";
    c[1].type = PV_INT32;
    c[1].qualifier = SR_STANDARD;

    CHECK(sr_open_tree(&tree, 0, 0) == SR_SUCCESS && tree != 0);
    CHECK(sr_mount_transient(tree, "/Server") == 0);
    CHECK(sr_create_table(tree, "/Server/t", c, 2, &table) == 0 && table != 0);
    key.ptr_char = "a";
    value.val_int32 = 7;
    values[0] = &key;
    values[1] = &value;
    names[0] = "K";
    names[1] = "V";
    CHECK(sr_add_row(table, names, values, types, 2) == 0);
    CHECK(sr_get_field_by_key(table, key, PV_CHAR_PTR, "V", &out) == 0 && out.val_int32 == 7);
    CHECK(sr_delete_rows(table, "V == $I", 7) == 0);
    CHECK(sr_get_field_by_key(table, key, PV_CHAR_PTR, "V", &out) == SR_KEY_NOT_FOUND);
    CHECK(sr_get_current_directory(tree, &cwd) == 0 && cwd && strcmp(cwd, "/") == 0);
    /* The directory string belongs to the caller and is released with plain free. */
    free(cwd);
    CHECK(sr_open_table(tree, "/Server/t", SR_READ | SR_WRITE, &other) == 0 && other != table);
    /* Closing the tree also closes table handles opened through it, so other is already invalid
       when it is closed next. */
    CHECK(sr_close_tree(tree) == 0);
    CHECK(sr_close_table(other) == SR_INVALID_HANDLE);
    CHECK(sr_server_acknowledge() == SR_NOT_IMPLEMENTED);
    return pv_c_check_failed;
}
