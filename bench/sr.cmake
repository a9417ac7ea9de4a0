# The core's own calls on the same kind of table are the baseline.
pv_add_bench(sr LIBS pv_sr pv_SR)
