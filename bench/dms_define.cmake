# One ZEL.ManagedNode definition with 1,000 nodes defined, against copying
# the access control and cfd.conf files of that size and one registry
# addRow, in the same run. It uses the system's fixed paths: run it under
# testing/sandbox -d.
pv_add_bench(dms_define SOURCES dms_define.cc ${CMAKE_SOURCE_DIR}/hub/rmgrapi/tests/rm_fixture.cc
             LIBS dmsrm_daemon_objs pv_rmd_frame pv_cdef_builder pv_fakehub_rm)
target_include_directories(bench_dms_define PRIVATE ${CMAKE_SOURCE_DIR}/hub/rmgrapi
                                                    ${CMAKE_SOURCE_DIR}/hub/rmgrapi/tests)
