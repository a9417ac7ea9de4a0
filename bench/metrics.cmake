# The host metrics library's objects: the benchmark sets the library's clock.
pv_add_bench(metrics LIBS pv_metrics_objs)
