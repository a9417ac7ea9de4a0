# One scan of ZEL.Program with 10 monitored programs over 1,000 processes
# started by the benchmark, against reading their stat and status entries
# in a plain loop, in the same run. It uses the system's fixed paths and
# its own process table: run it under testing/sandbox -d.
pv_add_bench(program_scan SOURCES program_scan.cc ${CMAKE_SOURCE_DIR}/hub/rmgrapi/tests/rm_fixture.cc
             LIBS pv_hostrm_objs pv_rm_attrs pv_rmd_frame pv_cdef_builder pv_fakehub_rm)
target_include_directories(bench_program_scan PRIVATE ${CMAKE_SOURCE_DIR}/hub/rmgrapi
                                                      ${CMAKE_SOURCE_DIR}/hub/rmgrapi/tests)
