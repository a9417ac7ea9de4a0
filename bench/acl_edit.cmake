pv_add_bench(acl_edit LIBS vok_common)
