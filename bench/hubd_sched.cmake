# hubd's work queue: inserting and firing timers, beside a std::multimap of
# the same deadlines.
pv_add_bench(hubd_sched LIBS hubd_loop)
