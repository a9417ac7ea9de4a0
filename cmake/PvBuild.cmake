# Helpers every component uses to declare catalogs, exports and tests.

set(PV_SANDBOX ${PROJECT_SOURCE_DIR}/testing/sandbox CACHE INTERNAL "")
find_program(PV_GENCAT gencat REQUIRED)
find_program(PV_NM nm REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/PvExportList.cmake)

# pv_add_catalog(<target> SOURCE <file.msg> CATALOG <name.cat> PREFIX <prefix>
#                [DESTINATION <dir>] [TABLE <name> BADID <name>])
# Builds the catalog with gencat and compiles the default-text tables generated
# from the same source into <target>. The generated header
# <pv/<catalog stem>_msgtbl.h> declares the tables. TABLE and BADID name the
# tables where a set's names do not follow the usual pattern ("%s" stands for
# the set name; BADID "-" makes no fallback text).
function(pv_add_catalog target)
  cmake_parse_arguments(A "" "SOURCE;CATALOG;PREFIX;DESTINATION;TABLE;BADID" "" ${ARGN})
  set(names "")
  if(A_TABLE)
    set(names ${A_TABLE} ${A_BADID})
  endif()
  if(NOT A_DESTINATION)
    set(A_DESTINATION /usr/share/locale/C/LC_MESSAGES)
  endif()
  get_filename_component(src ${A_SOURCE} ABSOLUTE)
  string(REGEX REPLACE "\\.cat$" "" stem ${A_CATALOG})
  string(REPLACE "." "_" stem ${stem})
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/msgtbl)
  set(cat ${CMAKE_CURRENT_BINARY_DIR}/${A_CATALOG})
  add_custom_command(
    OUTPUT ${gen}/${stem}_msgtbl.c ${gen}/include/pv/${stem}_msgtbl.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}/include/pv
    COMMAND pv_msgtable ${src} ${A_PREFIX} ${gen}/${stem}_msgtbl.c
            ${gen}/include/pv/${stem}_msgtbl.h ${names}
    DEPENDS ${src} pv_msgtable
    COMMENT "Generating default texts from ${A_SOURCE}")
  add_custom_command(
    OUTPUT ${cat}
    COMMAND ${PV_GENCAT} -o ${cat} ${src}
    DEPENDS ${src}
    COMMENT "Building catalog ${A_CATALOG}")
  add_custom_target(${target}_catalog_${stem} ALL DEPENDS ${cat})
  target_sources(${target} PRIVATE ${gen}/${stem}_msgtbl.c)
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${gen}/include>)
  set_property(GLOBAL APPEND PROPERTY PV_CATALOGS ${cat})
  install(FILES ${cat} DESTINATION ${A_DESTINATION})
endfunction()

# pv_install(TARGETS <target>... DESTINATION <dir> [COMPONENT <name>]
#            [RPATH <runtime path>] [RENAME <name>] [PERMISSIONS <permission>...]
#            [EXCLUDE_FROM_ALL])
# Installs programs and libraries as file copies, each with its runtime path
# removed (or set to RPATH). install(TARGETS) would make CMake pad every
# build-tree RUNPATH with an empty entry, room for its install-time editor,
# and an empty entry makes the loader search the working directory.
function(pv_install)
  cmake_parse_arguments(A "EXCLUDE_FROM_ALL" "DESTINATION;COMPONENT;RPATH;RENAME"
                        "TARGETS;PERMISSIONS" ${ARGN})
  if(NOT A_TARGETS OR NOT A_DESTINATION)
    message(FATAL_ERROR "pv_install needs TARGETS and DESTINATION")
  endif()
  set(component "")
  if(A_COMPONENT)
    set(component COMPONENT ${A_COMPONENT})
  endif()
  if(A_EXCLUDE_FROM_ALL)
    list(APPEND component EXCLUDE_FROM_ALL)
  endif()
  set(permissions "")
  if(A_PERMISSIONS)
    set(permissions PERMISSIONS ${A_PERMISSIONS})
  endif()
  if(IS_ABSOLUTE "${A_DESTINATION}")
    set(dir "\$ENV{DESTDIR}${A_DESTINATION}")
  else()
    set(dir "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${A_DESTINATION}")
  endif()
  foreach(t IN LISTS A_TARGETS)
    set(name $<TARGET_FILE_NAME:${t}>)
    set(rename "")
    if(A_RENAME)
      set(name ${A_RENAME})
      set(rename RENAME ${A_RENAME})
    endif()
    install(PROGRAMS $<TARGET_FILE:${t}> DESTINATION ${A_DESTINATION} ${component} ${permissions}
            ${rename})
    set(file "${dir}/${name}")
    if(A_RPATH)
      # Only a file that has a runtime path can take another in its place.
      install(CODE "unset(pv_had_runpath)
                    file(READ_ELF \"${file}\" RUNPATH pv_had_runpath)
                    if(pv_had_runpath)
                      file(RPATH_SET FILE \"${file}\" NEW_RPATH \"${A_RPATH}\")
                    endif()" ${component})
    else()
      install(CODE "file(RPATH_REMOVE FILE \"${file}\")" ${component})
    endif()
  endforeach()
endfunction()

# pv_export_list(<shared library target> <list file>)
# The list file names one exported symbol a line ('#' starts a comment). A
# line with a wildcard ('*' or '?') is a pattern over demangled C++ names, for
# class libraries. The library exports those and nothing else, and a test
# checks that it does.
function(pv_export_list target list)
  get_filename_component(list ${list} ABSOLUTE)
  pv_read_export_list(${list} names)
  set(body "{\n  global:\n")
  set(cxx "")
  foreach(l IN LISTS names)
    if(l MATCHES "[*?]")
      string(APPEND cxx "      ${l};\n")
    else()
      string(APPEND body "    ${l};\n")
    endif()
  endforeach()
  if(cxx)
    string(APPEND body "    extern \"C++\" {\n${cxx}    };\n")
  endif()
  string(APPEND body "  local:\n    *;\n};\n")
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "${body}" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  target_link_options(${target} PRIVATE -Wl,--version-script=${script})
  # clang leaves the sanitizer runtime to the executable, so a fuzz build's
  # libraries keep undefined sanitizer symbols.
  if(NOT PV_FUZZ)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
  add_test(NAME ${target}_exports
           COMMAND ${CMAKE_COMMAND} -DNM=${PV_NM} -DLIB=$<TARGET_FILE:${target}>
                   -DLIST=${list} -P ${PROJECT_SOURCE_DIR}/cmake/CheckExports.cmake)
endfunction()

# pv_add_gtest(<name> SOURCES <src>... [LIBS <lib>...] [SANDBOX] [DAEMONS]
#              [PATHS <path>...])
# One GoogleTest program per component. SANDBOX runs it (and the discovery)
# inside testing/sandbox, so it may use the system's fixed paths; DAEMONS
# does too, with the sandbox's namespaces for daemons (sandbox -d). PATHS
# adds fixed paths of the component's own to the sandbox's (sandbox -p).
function(pv_add_gtest name)
  cmake_parse_arguments(A "SANDBOX;DAEMONS" "" "SOURCES;LIBS;PATHS" ${ARGN})
  set(sandbox ${PV_SANDBOX})
  if(A_DAEMONS)
    list(APPEND sandbox -d)
  endif()
  foreach(p IN LISTS A_PATHS)
    list(APPEND sandbox -p ${p})
  endforeach()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock GTest::gtest_main)
  # Argument vectors keep 8-byte pointers at 4-byte offsets (a fixed layout):
  # the leak checker must look for pointers there too.
  # The discovered tests' properties travel as one flat list of names and
  # values, so each value here is a single word.
  set(props ENVIRONMENT LSAN_OPTIONS=use_unaligned=1)
  # A sandbox the kernel refuses (an ordinary user's overlay) exits 77: a skip.
  if(A_DAEMONS OR A_SANDBOX)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${sandbox}")
    list(APPEND props LABELS sandbox SKIP_RETURN_CODE 77)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${props})
endfunction()

# pv_add_c_test(<name> SOURCE <file.c> LIBS <lib>... [SANDBOX])
# A C11 program that uses a library's public header against the shared
# library; CHECK comes from <pv/testing/c_check.h>.
function(pv_add_c_test name)
  cmake_parse_arguments(A "SANDBOX" "SOURCE" "LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCE})
  target_compile_options(${name} PRIVATE -std=c11 -pedantic)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/testing/include)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  if(A_SANDBOX)
    add_test(NAME ${name} COMMAND ${PV_SANDBOX} $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS sandbox SKIP_RETURN_CODE 77)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT LSAN_OPTIONS=use_unaligned=1)
endfunction()
