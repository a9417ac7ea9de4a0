pv_add_bench(pvcasd_queue LIBS pvcasd_unit)
