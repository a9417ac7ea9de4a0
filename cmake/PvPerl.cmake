# Perl extensions: the xsubpp glue, compiled with Perl's own flags against
# its CORE headers, linked as MODULE libraries laid out like a blib tree in
# <build>/perl/blib, so that tests load them from the build tree.
find_program(PV_PERL perl REQUIRED)
find_program(PV_XSUBPP xsubpp REQUIRED)
execute_process(
  COMMAND ${PV_PERL} -MConfig -e
          "print join(';', @Config{qw(archlibexp privlibexp installsitearch ccflags)})"
  OUTPUT_VARIABLE pv_perl_config RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "perl -MConfig failed")
endif()
list(GET pv_perl_config 0 pv_perl_archlib)
list(GET pv_perl_config 1 pv_perl_privlib)
list(GET pv_perl_config 2 PV_PERL_SITEARCH)
list(GET pv_perl_config 3 pv_perl_ccflags)
separate_arguments(PV_PERL_CCFLAGS UNIX_COMMAND "${pv_perl_ccflags}")
set(PV_PERL_CORE ${pv_perl_archlib}/CORE)
set(PV_PERL_TYPEMAPS ${pv_perl_privlib}/ExtUtils/typemap ${PROJECT_SOURCE_DIR}/perl/typemap/typemap)
set(PV_PERL_BLIB ${PROJECT_BINARY_DIR}/perl/blib)

# pv_add_perl_xs(PACKAGE <A::B> XS <file.xs> PM <file.pm> [SOURCES <src>...]
#                [LIBS <lib>...] [DEPENDS <file>...] [NOINSTALL])
# DEPENDS names files the XS file includes. Builds <build>/perl/blib/arch/auto/A/B/B.so and copies the module file to
# <build>/perl/blib/lib/A/B.pm; both install under Perl's site directory
# unless NOINSTALL. The library exports its boot_ function alone.
function(pv_add_perl_xs)
  cmake_parse_arguments(A "NOINSTALL" "PACKAGE;XS;PM" "SOURCES;LIBS;DEPENDS" ${ARGN})
  string(REPLACE "::" "/" path ${A_PACKAGE})
  string(REPLACE "::" "__" boot ${A_PACKAGE})
  string(REPLACE "::" "_" target ${A_PACKAGE})
  set(target perl_${target})
  get_filename_component(leaf ${path} NAME)
  get_filename_component(parent ${path} DIRECTORY)
  get_filename_component(xs ${A_XS} ABSOLUTE)
  get_filename_component(pm ${A_PM} ABSOLUTE)
  set(c ${CMAKE_CURRENT_BINARY_DIR}/${leaf}.c)
  set(typemap_args "")
  foreach(t IN LISTS PV_PERL_TYPEMAPS)
    list(APPEND typemap_args -typemap ${t})
  endforeach()
  add_custom_command(
    OUTPUT ${c}
    COMMAND ${PV_PERL} ${PV_XSUBPP} -noprototypes ${typemap_args} -output ${c} ${xs}
    DEPENDS ${xs} ${PV_PERL_TYPEMAPS} ${A_DEPENDS}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    COMMENT "Generating the glue of ${A_PACKAGE}")
  add_library(${target} MODULE ${c} ${A_SOURCES})
  # The boot function must stay visible; the version script hides the rest.
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${leaf} C_VISIBILITY_PRESET default
    LIBRARY_OUTPUT_DIRECTORY ${PV_PERL_BLIB}/arch/auto/${path}
    INSTALL_RPATH ${CMAKE_INSTALL_PREFIX}/lib)
  target_compile_options(${target} PRIVATE ${PV_PERL_CCFLAGS})
  target_compile_definitions(${target} PRIVATE VERSION="0.01" XS_VERSION="0.01")
  target_include_directories(${target} PRIVATE ${PV_PERL_CORE} ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE pv_perl_typemap)
  # The libraries themselves, not what they link in turn: an extension
  # depends on exactly the libraries it names.
  foreach(lib IN LISTS A_LIBS)
    target_link_libraries(${target} PRIVATE $<TARGET_FILE:${lib}>)
    target_include_directories(${target} PRIVATE
                               $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
    add_dependencies(${target} ${lib})
  endforeach()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    boot_${boot};\n  local:\n    *;\n};\n")
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  configure_file(${pm} ${PV_PERL_BLIB}/lib/${path}.pm COPYONLY)
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${PV_NM} -DLIB=$<TARGET_FILE:${target}>
                   -DWANT=boot_${boot} -P ${PROJECT_SOURCE_DIR}/perl/check_exports.cmake)
  if(NOT A_NOINSTALL)
    pv_install(TARGETS ${target} DESTINATION ${PV_PERL_SITEARCH}/auto/${path} COMPONENT perl
               RPATH ${CMAKE_INSTALL_PREFIX}/lib)
    install(FILES ${pm} DESTINATION ${PV_PERL_SITEARCH}/${parent} COMPONENT perl)
  endif()
endfunction()

# The sanitizer runtime must come first in an uninstrumented perl, and the
# C++ runtime with it: the sanitizer finds the real exception thrower when
# it starts, before perl loads the registry's C++ libraries.
set(PV_PERL_TEST_ENV "")
if(PV_SANITIZE MATCHES "address")
  execute_process(COMMAND ${CMAKE_C_COMPILER} -print-file-name=libasan.so
                  OUTPUT_VARIABLE pv_asan OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                  OUTPUT_VARIABLE pv_stdcxx OUTPUT_STRIP_TRAILING_WHITESPACE)
  # Perl itself frees little at exit: leaks are found by the heap checks of
  # the tests instead.
  set(PV_PERL_TEST_ENV "LD_PRELOAD=${pv_asan}:${pv_stdcxx}" ASAN_OPTIONS=detect_leaks=0)
endif()

# pv_add_perl_test(<file.t> [SANDBOX] [ARGS <arg>...])
# Runs one test script with the build tree's blib and the tests' own
# modules first on @INC.
function(pv_add_perl_test file)
  cmake_parse_arguments(A "SANDBOX" "" "ARGS" ${ARGN})
  get_filename_component(script ${file} ABSOLUTE)
  get_filename_component(name ${file} NAME_WE)
  set(cmd ${PV_PERL} -I${PV_PERL_BLIB}/lib -I${PV_PERL_BLIB}/arch -I${CMAKE_CURRENT_SOURCE_DIR}/lib
          ${script} ${A_ARGS})
  if(A_SANDBOX)
    set(cmd ${PV_SANDBOX} ${cmd})
  endif()
  add_test(NAME perl_${name} COMMAND ${cmd})
  set_tests_properties(perl_${name} PROPERTIES ENVIRONMENT "${PV_PERL_TEST_ENV}")
  if(A_SANDBOX)
    set_tests_properties(perl_${name} PROPERTIES LABELS sandbox)
  endif()
endfunction()
