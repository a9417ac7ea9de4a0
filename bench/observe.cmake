# hubd's observation of Counter cells: one pass over 10,000 cells in the
# segments of 10 managers, beside plain loops reading the same cells.
pv_add_bench(observe LIBS hubd_road)
