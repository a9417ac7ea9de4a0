# The product's threads run on fixed stacks: the framework's default of 24
# pages (96 KiB), 64 KiB for the resource manager library's own threads. A
# function whose frame takes a large share of that overruns it under the
# calls above and below it, and unoptimised g++ frames are far larger than
# optimised ones. With PV_FRAME_LIMIT set (bytes), a frame larger than that
# in the libraries and daemons fails the build (-Wframe-larger-than under
# -Werror). Tests, their support, the platform stand-ins, benchmarks and
# fuzz targets run on the main thread's large stack and stay unchecked.
set(PV_FRAME_LIMIT "" CACHE STRING
    "Largest stack frame of a library or daemon function, in bytes (empty: unchecked)")

# Whether target t (defined in directory dir) belongs to the product.
function(pv_frame_guarded t dir out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(type ${t} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|STATIC_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
    return()
  endif()
  get_target_property(imported ${t} IMPORTED)
  if(imported)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(rel MATCHES "^(testing|platform|bench|fuzz|cmake)(/|$)" OR rel MATCHES "(^|/)(tests|t)(/|$)")
    return()
  endif()
  # A test program or test support defined beside its component.
  get_target_property(libs ${t} LINK_LIBRARIES)
  if(libs MATCHES "GTest::|benchmark::")
    return()
  endif()
  set(${out} TRUE PARENT_SCOPE)
endfunction()

# pv_guard_frames(<dir>): adds the frame limit to every product target of
# dir and the directories below it.
function(pv_guard_frames dir)
  if(NOT PV_FRAME_LIMIT)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    pv_frame_guarded(${t} ${dir} guarded)
    if(guarded)
      target_compile_options(${t} PRIVATE
                             "$<$<COMPILE_LANGUAGE:C,CXX>:-Wframe-larger-than=${PV_FRAME_LIMIT}>")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    pv_guard_frames(${sub})
  endforeach()
endfunction()
