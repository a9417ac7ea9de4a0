pv_add_bench(thl LIBS pv_has)
target_include_directories(bench_thl PRIVATE ${PROJECT_SOURCE_DIR}/security/HAS/lib)
