# Work items from hubd's socket to a manager method, with 1 and 8 dispatch
# threads, beside a plain queue hand-off between the same threads.
pv_add_bench(rm_dispatch
             SOURCES rm_dispatch.cc ${PROJECT_SOURCE_DIR}/hub/rmgrapi/tests/live_library.cc
                     ${PROJECT_SOURCE_DIR}/hub/rmgrapi/tests/rm_fixture.cc
             LIBS pv_rm_objs pv_cdef_builder pv_fakehub_rm pv_pmsg pv_tr pv_cu)
target_include_directories(bench_rm_dispatch PRIVATE ${PROJECT_SOURCE_DIR}/hub/rmgrapi/tests)
