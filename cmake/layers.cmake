# Each target sees only the headers of the targets it links. There is no
# include path over the whole tree: every target gets a tree of its own in
# the build directory holding links to the headers it exposes (public) and
# to those only its own sources use (private), under their folder, so that
# an include keeps its spelling ("platform/dos.h") and a header of a target
# that is not linked is simply not found.
#
#   tessaly_headers(TARGET PUBLIC a.h b.h PRIVATE c.h)
# Header names are relative to the calling CMakeLists.txt's folder.
function(tessaly_headers target)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  get_target_property(type ${target} TYPE)
  foreach(scope PUBLIC PRIVATE)
    if(NOT ARG_${scope})
      continue()
    endif()
    string(TOLOWER ${scope} kind)
    set(root ${CMAKE_BINARY_DIR}/include-${kind}/${target})
    foreach(header ${ARG_${scope}})
      set(link ${root}/${folder}/${header})
      get_filename_component(dir ${link} DIRECTORY)
      file(MAKE_DIRECTORY ${dir})
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${link} SYMBOLIC)
    endforeach()
    if(type STREQUAL "INTERFACE_LIBRARY")
      target_include_directories(${target} INTERFACE ${root})
    elseif(scope STREQUAL "PUBLIC" AND NOT type STREQUAL "EXECUTABLE")
      target_include_directories(${target} PUBLIC ${root})
    else()
      target_include_directories(${target} PRIVATE ${root})
    endif()
  endforeach()
endfunction()
