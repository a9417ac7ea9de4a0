# A blocking enumerate of class PV.Fixture (two resources), and a persistent
# query of one of its resources, through the real hubd to the node's test
# manager FixtureRM on libpv_rm and back, p50 and p99, beside two chained raw
# Unix-socket round trips (client -> relay -> echo -> relay -> client) in
# three processes. Run in the daemons' sandbox, as root:
#   testing/sandbox -d build/bench/bench/roundtrip
pv_add_bench(roundtrip LIBS pv_mc pv_cu pv_node)
