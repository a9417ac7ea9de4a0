# The inventory daemon's relay to eight slow stand-in partitions beside one
# (needs root for its private /tmp and /var/log).
pv_add_bench(korv_relay LIBS korv_core)
add_dependencies(bench_korv_relay korvpart)
target_compile_definitions(bench_korv_relay PRIVATE KORVPART="$<TARGET_FILE:korvpart>")
