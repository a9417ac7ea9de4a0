pv_add_bench(memmap LIBS pv_dev)
