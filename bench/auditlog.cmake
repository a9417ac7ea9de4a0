pv_add_bench(auditlog LIBS auditrm_objs)
