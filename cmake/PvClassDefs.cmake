# Class definition fragments and resource manager definition files.
#
# pv_class_fragment(NAME <class> DESCRIPTION <file>)
#   Makes <class>.cdef in the current binary folder from the class
#   description <file> (format: cmake/tools/cdefgen/README.md) with cdefgen
#   at build time, as part of `all` and of the target pv_node_definitions.
#   The fragment is registered in the global list PV_CLASS_FRAGMENTS; its
#   path is also in the global property PV_CLASS_FRAGMENT_<class>.
#
# pv_install_rm_definitions(MDEF <file> [CLASSES <class>...])
#   Installs a manager's definition file and the fragments of its classes
#   (made by pv_class_fragment, before or after this call) root-owned 0644
#   into /usr/sbin/pavo/cfg/rmdefs, and registers the definition file in the
#   global list PV_MANAGER_DEFINITIONS.
#
# At the end of the configuration four lists are written into
# ${CMAKE_BINARY_DIR}/class_definitions (PV_CLASS_DEFINITION_LISTS):
# fragments.list and mdefs.list, one path a line; subsys.list, one path a
# line, of the controller's subsystem definitions that the managers' start
# commands "/usr/sbin/dovctl start NAME" name, found as subsys/NAME beside
# the definition file; and daemons.list, one line
# "BUILT-PROGRAM START-PATH" for every definition file whose StartCommand
# names a program below /usr/sbin/pavo built here (by its file name), and
# for every such subsystem whose program= line does. The node
# set-up of testing/node reads them to build the node's mc.cdb and rmdefs
# and to install the managers where their definitions start them; the
# target pv_node_definitions builds everything they name.

set(PV_CLASS_DEFINITION_LISTS ${CMAKE_BINARY_DIR}/class_definitions)
if(NOT TARGET pv_node_definitions)
  add_custom_target(pv_node_definitions)
endif()

function(pv_class_fragment)
  cmake_parse_arguments(A "" "NAME;DESCRIPTION" "" ${ARGN})
  if(NOT A_NAME OR NOT A_DESCRIPTION)
    message(FATAL_ERROR "pv_class_fragment needs NAME and DESCRIPTION")
  endif()
  get_filename_component(description ${A_DESCRIPTION} ABSOLUTE)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}.cdef)
  add_custom_command(OUTPUT ${out}
                     COMMAND cdefgen ${description} ${out}
                     DEPENDS cdefgen ${description}
                     COMMENT "Writing the class definition fragment ${A_NAME}.cdef")
  set(target pv_cdef_${A_NAME})
  add_custom_target(${target} ALL DEPENDS ${out})
  add_dependencies(pv_node_definitions ${target})
  set_property(GLOBAL APPEND PROPERTY PV_CLASS_FRAGMENTS ${out})
  set_property(GLOBAL PROPERTY PV_CLASS_FRAGMENT_${A_NAME} ${out})
endfunction()

function(pv_install_rm_definitions)
  cmake_parse_arguments(A "" "MDEF" "CLASSES" ${ARGN})
  if(NOT A_MDEF)
    message(FATAL_ERROR "pv_install_rm_definitions needs MDEF")
  endif()
  get_filename_component(mdef ${A_MDEF} ABSOLUTE)
  set(files ${mdef})
  foreach(class IN LISTS A_CLASSES)
    # The fragment's path is known before the class's pv_class_fragment has
    # run; install reads it only at install time.
    list(APPEND files ${CMAKE_CURRENT_BINARY_DIR}/${class}.cdef)
  endforeach()
  install(FILES ${files} DESTINATION /usr/sbin/pavo/cfg/rmdefs
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  set_property(GLOBAL APPEND PROPERTY PV_MANAGER_DEFINITIONS ${mdef})
  # Its start command is read at the end of the configuration.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${mdef})
endfunction()

function(_pv_write_class_definition_lists)
  get_property(fragments GLOBAL PROPERTY PV_CLASS_FRAGMENTS)
  get_property(mdefs GLOBAL PROPERTY PV_MANAGER_DEFINITIONS)
  set(daemons "")
  set(subsystems "")
  foreach(mdef IN LISTS mdefs)
    file(STRINGS ${mdef} start REGEX "^[ \t]+StartCommand=")
    if(NOT start)
      continue()
    endif()
    list(GET start 0 start)
    string(REGEX REPLACE "^[ \t]+StartCommand=\"?([^ \t\"]*).*" "\\1" path "${start}")
    # Started through the controller: the subsystem's definition beside the
    # manager's names the program.
    if(start MATCHES "^[ \t]+StartCommand=\"?/usr/sbin/dovctl[ \t]+start[ \t]+([^ \t\"]+)")
      get_filename_component(dir ${mdef} DIRECTORY)
      set(subsys ${dir}/subsys/${CMAKE_MATCH_1})
      if(NOT EXISTS ${subsys})
        message(FATAL_ERROR "${mdef} starts subsystem ${CMAKE_MATCH_1}, "
                            "but ${subsys} does not define it")
      endif()
      list(APPEND subsystems ${subsys})
      set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${subsys})
      file(STRINGS ${subsys} program_line REGEX "^program=")
      if(NOT program_line)
        continue()
      endif()
      list(GET program_line 0 program_line)
      string(REGEX REPLACE "^program=([^ \t]*).*" "\\1" path "${program_line}")
    endif()
    get_filename_component(program ${path} NAME)
    # Only the product's own programs (the controller's own command is not
    # one of them).
    string(FIND "${path}" "/usr/sbin/pavo/" at)
    if(at EQUAL 0 AND TARGET ${program})
      string(APPEND daemons "$<TARGET_FILE:${program}> ${path}\n")
      add_dependencies(pv_node_definitions ${program})
    endif()
  endforeach()
  string(REPLACE ";" "\n" fragments "${fragments}")
  string(REPLACE ";" "\n" mdefs "${mdefs}")
  string(REPLACE ";" "\n" subsystems "${subsystems}")
  file(GENERATE OUTPUT ${PV_CLASS_DEFINITION_LISTS}/subsys.list CONTENT "${subsystems}\n")
  file(GENERATE OUTPUT ${PV_CLASS_DEFINITION_LISTS}/fragments.list CONTENT "${fragments}\n")
  file(GENERATE OUTPUT ${PV_CLASS_DEFINITION_LISTS}/mdefs.list CONTENT "${mdefs}\n")
  file(GENERATE OUTPUT ${PV_CLASS_DEFINITION_LISTS}/daemons.list CONTENT "${daemons}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _pv_write_class_definition_lists)
