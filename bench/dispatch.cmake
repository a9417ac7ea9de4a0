# Query responses from hubd's end of a socket pair, through the client
# library's reader and mc_dispatch_1 to the caller's callback, with 1 and 4
# assigned threads over 1,000 resources and over one; beside reading the same
# bytes from the socket alone, and beside a plain hand-off of as many records
# from one reader through one mutex-guarded queue to 1 and 4 threads.
pv_add_bench(dispatch SOURCES dispatch.cc LIBS pv_mc_objs)
