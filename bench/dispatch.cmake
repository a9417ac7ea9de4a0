# Query responses from hubd's end of a socket pair, through the client
# library's reader and mc_dispatch_1 to the caller's callback, with 1 and 4
# assigned threads over 1,000 resources and over one; beside reading the same
# bytes from the socket alone.
pv_add_bench(dispatch SOURCES dispatch.cc LIBS pv_mc_objs)
