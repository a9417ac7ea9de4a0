pv_add_bench(trace LIBS pv_tr)
