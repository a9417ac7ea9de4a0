# hubd's treap of resource handles: insert, find and delete of 100,000 handle
# keys, beside a std::map of the same keys.
pv_add_bench(treap LIBS hubd_cdb)
