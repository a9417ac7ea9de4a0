/* The trace interface used from C through the shared library. */
#define _XOPEN_SOURCE 700
#include <pv/tr.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <pv/testing/c_check.h>

int main(void) {
    char dir[] = "/tmp/pv-trace-c.XXXXXX";
    char path[64], name[4096];
    char info[] = "Info";
    tr_category_description_t cats[1];
    tr_detail_level_t levels[1] = {0};
    int size = 0;
    cu_error_t *e = NULL;

    CHECK(mkdtemp(dir) != NULL);
    snprintf(path, sizeof path, "%s/trace", dir);
    cats[0].category_id = 0;
    cats[0].category_name = info;
    cats[0].default_level_of_detail = 4;
    cats[0].minimum_level_of_detail = 1;
    CHECK(tr_register_component_1("C", levels, cats, 1) == 0);
    /* Registration sets the level to the category's minimum, here 1. */
    CHECK(levels[0] == 1);
    /* Component and category match regardless of case, and naming a category without a level
       selects its default, 4. */
    CHECK(tr_set_trace_levels_1("c:INFO") == 0 && levels[0] == 4);
    CHECK(tr_set_filename_1(path) == 0);
    CHECK(tr_get_filename_1(name) == 0 && strcmp(name, path) == 0);
    /* No size was set, so this is the default. */
    CHECK(tr_get_size_1(&size) == 0 && size == 65536);
    CHECK(tr_record_id_1("C", 1) == 0);
    CHECK(tr_record_printf_1("C", "%s=%d", "x", 1) == 0);
    /* The cast matters: a variadic function reads 64 bits here, and a plain 1 would be passed as
       an int. */
    CHECK(tr_record_values_64_1("C", 2, 1, (pv_uint64_t)1) == 0);
    /* Zero strings are refused with kBadStringCount. */
    CHECK(tr_record_strings_1("C", 3, 0) == 34);
    CHECK(tr_set_trace_levels_1("c") == 11);
    /* The failed call above left its error for this thread; the fetched reference has to be
       released. */
    cu_get_error_1(&e);
    CHECK(e != NULL && e->cu_error_id == 11 && e->cu_msg_set == 1 &&
          strcmp(e->cu_msg_cat, "pv_tr.cat") == 0);
    cu_rel_error_1(e);
    CHECK(tr_flush_1() == 0);
    CHECK(tr_term() == 0);
    CHECK(levels[0] == 0);
    /* rmdir needs an empty directory, so the trace file goes first. */
    unlink(path);
    rmdir(dir);
    printf("%s\n", pv_c_check_failed ? "C interface: FAILED" : "C interface: ok");
    return pv_c_check_failed;
}
