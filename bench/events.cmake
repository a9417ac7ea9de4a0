# hubd's event generation: one value change of an attribute instance that
# 10,000 registrations watch, to the last event queued, beside evaluating
# the same compiled expressions in a plain loop.
pv_add_bench(events LIBS hubd_events pv_hubclient)
target_include_directories(bench_events PRIVATE ${PROJECT_SOURCE_DIR}/hub/mcdaemon/tests)
