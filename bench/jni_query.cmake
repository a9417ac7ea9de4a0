# A 1,000-resource, 10-attribute blocking query through the Java natives
# (JNIqueryPSelect and its getters, in a JVM the benchmark creates) against
# the same query through mc_query_p_select_bp_1, both answered by the scripted
# fake daemon. Run in the daemons' sandbox:
#   testing/sandbox -d build/bench/bench/jni_query
include(${PROJECT_SOURCE_DIR}/java/JavaSetup.cmake)
pv_add_bench(jni_query LIBS pv_mc pv_cu pv_fakehub_client ${JAVA_JVM_LIBRARY})
target_include_directories(bench_jni_query PRIVATE ${JNI_INCLUDE_DIRS})
target_compile_definitions(bench_jni_query PRIVATE
                           PVSEC_TEST_MPM="$<TARGET_FILE:pvsec_test_mpm>"
                           STANDINS_JAR="$<TARGET_PROPERTY:pv_java_standins,JAR_FILE>"
                           HUBJNI_DIR="$<TARGET_FILE_DIR:hubjni>")
add_dependencies(bench_jni_query hubjni pv_java_standins pvsec_test_mpm)
# g++ 12 at -O3 sees a false out-of-bounds copy in the fake daemon's vector
# inserts; it is built with optimisation only for this benchmark.
target_compile_options(pv_fakehub_client PRIVATE -Wno-array-bounds -Wno-stringop-overflow
                       -Wno-stringop-overread)
