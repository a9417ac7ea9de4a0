# pv_read_export_list(<file> <out var>): the symbols an export list names,
# one a line, '#' starting a comment.
function(pv_read_export_list file out)
  file(STRINGS ${file} lines)
  set(names "")
  foreach(l IN LISTS lines)
    string(REGEX REPLACE "#.*" "" l "${l}")
    string(STRIP "${l}" l)
    if(l)
      list(APPEND names ${l})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
