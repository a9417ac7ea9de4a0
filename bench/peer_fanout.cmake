# One persistent query by selection answered by the managers of all three
# nodes of the cluster harness (hubd and FixtureRM on each), against the same
# query in a local-scope session, p50 and p99 and their ratios. Run as root
# inside the harness (testing/cluster/README.md):
#   testing/cluster/cluster run -g build/bench/platform/gsd/gsd \
#       -t build/bench/platform/topology/beatd -- build/bench/bench/peer_fanout
pv_add_bench(peer_fanout LIBS pv_mc pv_cu pv_node)
target_compile_definitions(bench_peer_fanout PRIVATE
    PEER_FANOUT_CLUSTER="${PROJECT_SOURCE_DIR}/testing/cluster/cluster"
    PEER_FANOUT_HUBNODE="$<TARGET_FILE:hubnode>")
add_dependencies(bench_peer_fanout hubnode gsd beatd)
