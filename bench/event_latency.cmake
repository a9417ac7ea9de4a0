# From the test manager handing a new value to libpv_rm to the client's
# event callback through the real hubd: a State (notified) and a Counter
# (a cell sampled every 1 s), p50 and p99 over 1,000 changes, beside a raw
# Unix-socket round trip (the cell's ratio divides by the round trip plus
# the observation interval). Run in the daemons' sandbox, as root:
#   testing/sandbox -d build/bench/bench/event_latency
pv_add_bench(event_latency LIBS pv_mc pv_cu pv_node Threads::Threads)
