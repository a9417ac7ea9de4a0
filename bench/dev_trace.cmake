pv_add_bench(dev_trace LIBS pv_dev)
