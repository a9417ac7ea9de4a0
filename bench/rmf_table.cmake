# A read by key through the framework's table objects beside the registry
# call they wrap, on the same server table.
pv_add_bench(rmf_table LIBS pv_rmf_objs)
