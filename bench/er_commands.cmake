pv_add_bench(er_commands LIBS er_objs)
