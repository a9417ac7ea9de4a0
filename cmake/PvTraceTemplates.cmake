# pv_trace_templates(COMPONENT <id> SOURCES <file or folder>...
#                    [WRAPPERS <name:arg[:offsets[:field]]>...] [TABLES <function[:offsets]>...])
#
# Makes the component's trace template file <id>.tpl from the sources that
# write its records (cmake/trace_templates.pl), with the entries of a
# hand-kept <id>.tpl of the calling folder after them where there is one.
# The file goes to <build>/trctmplts, where the tests' nodes take every
# template from, and installs where tracefmt looks for it. A folder stands
# for its C and C++ files outside tests/. The build fails on a record whose
# id the generator cannot find unless the hand-kept file declares its range
# ("#: ids LOW-HIGH FUNCTION", with an entry per id), and on one id that two
# names give. The files name source paths relative to the tree.
find_program(PV_PERL perl REQUIRED)
set(PV_TRACE_TEMPLATE_DIR ${PROJECT_BINARY_DIR}/trctmplts)
add_custom_target(pv_trace_templates ALL)

function(pv_trace_templates)
  cmake_parse_arguments(T "" "COMPONENT" "SOURCES;WRAPPERS;TABLES" ${ARGN})
  set(files "")
  foreach(s IN LISTS T_SOURCES)
    get_filename_component(path ${s} ABSOLUTE)
    if(IS_DIRECTORY ${path})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS ${path}/*.cc ${path}/*.c ${path}/*.h)
      list(FILTER found EXCLUDE REGEX "/tests/")
      list(APPEND files ${found})
    else()
      list(APPEND files ${path})
    endif()
  endforeach()
  list(SORT files)
  set(out ${PV_TRACE_TEMPLATE_DIR}/${T_COMPONENT}.tpl)
  set(script ${PROJECT_SOURCE_DIR}/cmake/trace_templates.pl)
  set(args -c ${T_COMPONENT} -o ${out} -r ${PROJECT_SOURCE_DIR})
  set(hand ${CMAKE_CURRENT_SOURCE_DIR}/${T_COMPONENT}.tpl)
  set(depends ${script} ${files})
  if(EXISTS ${hand})
    list(APPEND args -x ${hand})
    list(APPEND depends ${hand})
  endif()
  foreach(w IN LISTS T_WRAPPERS)
    list(APPEND args -w ${w})
  endforeach()
  foreach(t IN LISTS T_TABLES)
    list(APPEND args -t ${t})
  endforeach()
  add_custom_command(OUTPUT ${out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${PV_TRACE_TEMPLATE_DIR}
                     COMMAND ${PV_PERL} ${script} ${args} ${files}
                     DEPENDS ${depends}
                     COMMENT "Trace templates of ${T_COMPONENT}" VERBATIM)
  add_custom_target(pv_trace_templates_${T_COMPONENT} DEPENDS ${out})
  add_dependencies(pv_trace_templates pv_trace_templates_${T_COMPONENT})
  install(FILES ${out} DESTINATION /usr/sbin/pavo/trctmplts)
endfunction()
