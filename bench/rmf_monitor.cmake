# A field write under change monitors beside the same write without any.
pv_add_bench(rmf_monitor LIBS pv_rmf_objs)
