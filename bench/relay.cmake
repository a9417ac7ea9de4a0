# Reliable datagrams between two network namespaces beside plain UDP of the
# same sizes between the same namespaces (needs root).
pv_add_bench(relay LIBS relay_objs beat_client)
target_include_directories(bench_relay PRIVATE ${PROJECT_SOURCE_DIR}/topology/relay)
