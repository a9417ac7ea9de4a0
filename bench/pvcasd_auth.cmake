pv_add_bench(pvcasd_auth LIBS pvcasd_unit)
