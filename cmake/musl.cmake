# tessaly-sfx linked with musl: the program every disk archive carries is
# built from the same sources compiled a second time, against musl's
# headers and with no C++ runtime (no exceptions, no RTTI, no guarded
# statics), and linked statically by the C driver with Debian's musl
# (musl-tools; musl-dev:ARCH for another machine) and libzstd.a. The rest of
# the tree (the packer, the tests that link the unpacking) keeps the
# glibc objects of the same code.
#
#   TESSALY_SFX_LIBC  musl   musl, or the configuration fails saying what
#                            is missing
#                     glibc  the glibc objects, as the rest of the tree
#                     auto   musl in a static build where the target's musl
#                            compiler file and libzstd.a are installed,
#                            else glibc
#
# The sanitizer and fuzz builds link dynamically, so there tessaly-sfx is
# always the glibc build of the same code: the sanitizers' runtimes need
# glibc's dynamic loader.
set(TESSALY_SFX_LIBC auto CACHE STRING "The C library tessaly-sfx links: musl, glibc or auto")
set_property(CACHE TESSALY_SFX_LIBC PROPERTY STRINGS auto musl glibc)
# musl's file for the GCC driver: it points the compiler at musl's headers,
# start files and C library in place of the system's.
set(TESSALY_MUSL_DRIVER /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl/musl-gcc.specs
    CACHE FILEPATH "musl's file for the GCC driver, for the target")
set(TESSALY_MUSL_FLAG -specs=${TESSALY_MUSL_DRIVER})
if(NOT TESSALY_SFX_LIBC MATCHES "^(auto|musl|glibc)$")
  message(FATAL_ERROR "TESSALY_SFX_LIBC is musl, glibc or auto, not '${TESSALY_SFX_LIBC}'")
endif()

set(TESSALY_SFX_MUSL OFF)
if(TESSALY_STATIC_LINK AND NOT TESSALY_SFX_LIBC STREQUAL "glibc")
  find_library(TESSALY_ZSTD_ARCHIVE NAMES libzstd.a HINTS ${LIBZSTD_LIBRARY_DIRS})
  find_path(TESSALY_ZSTD_HEADERS zstd.h HINTS ${LIBZSTD_INCLUDE_DIRS})
  set(missing)
  if(NOT EXISTS ${TESSALY_MUSL_DRIVER})
    list(APPEND missing "${TESSALY_MUSL_DRIVER} (musl-tools, or musl-dev for another machine)")
  endif()
  if(NOT TESSALY_ZSTD_ARCHIVE)
    list(APPEND missing "libzstd.a (libzstd-dev)")
  endif()
  if(NOT TESSALY_ZSTD_HEADERS OR NOT EXISTS ${TESSALY_ZSTD_HEADERS}/zstd_errors.h)
    list(APPEND missing "zstd.h and zstd_errors.h (libzstd-dev)")
  endif()
  if(NOT missing)
    set(TESSALY_SFX_MUSL ON)
  elseif(TESSALY_SFX_LIBC STREQUAL "musl")
    list(JOIN missing ", " missing)
    message(FATAL_ERROR "tessaly-sfx with musl needs ${missing}")
  endif()
elseif(TESSALY_SFX_LIBC STREQUAL "musl")
  message(STATUS "tessaly-sfx links glibc: the build is dynamic (sanitizers, fuzzing or TESSALY_STATIC=OFF)")
endif()

if(TESSALY_SFX_MUSL)
  message(STATUS "tessaly-sfx links musl (${TESSALY_MUSL_DRIVER}) and ${TESSALY_ZSTD_ARCHIVE}")
  # musl's headers stand in for the system's, whose folder is never
  # searched: zstd's two headers are reached through a folder of their own.
  set(TESSALY_MUSL_INCLUDE ${CMAKE_BINARY_DIR}/include-musl)
  file(REMOVE_RECURSE ${TESSALY_MUSL_INCLUDE})
  file(MAKE_DIRECTORY ${TESSALY_MUSL_INCLUDE})
  foreach(header zstd.h zstd_errors.h)
    file(CREATE_LINK ${TESSALY_ZSTD_HEADERS}/${header} ${TESSALY_MUSL_INCLUDE}/${header} SYMBOLIC)
  endforeach()
endif()

# The libraries a musl program is made of: every library of ours that
# ROOT links, directly or through others. Interface libraries are walked
# through; zstd becomes the archive and the threads are musl's own; any
# other library has no musl form, and says so.
function(tessaly_musl_closure out root)
  set(found)
  set(seen)
  set(queue ${root})
  while(queue)
    list(POP_FRONT queue item)
    if(item MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(item ${CMAKE_MATCH_1})
    endif()
    # Markers of links made from another folder.
    if(item MATCHES "^::@")
      continue()
    endif()
    if(item IN_LIST seen OR item STREQUAL "tessaly_zstd" OR item STREQUAL "Threads::Threads")
      continue()
    endif()
    list(APPEND seen ${item})
    if(NOT TARGET ${item})
      message(FATAL_ERROR "${root} links '${item}', which has no musl form")
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND queue ${aliased})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    if(imported)
      message(FATAL_ERROR "${root} links the library ${item}, which has no musl form")
    endif()
    get_target_property(type ${item} TYPE)
    set(links)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    elseif(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY")
      list(APPEND found ${item})
      get_target_property(own ${item} LINK_LIBRARIES)
      get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
      foreach(list own interface)
        if(${list})
          list(APPEND links ${${list}})
        endif()
      endforeach()
    else()
      message(FATAL_ERROR "${root} links ${item}, a ${type}, which has no musl form")
    endif()
    if(links)
      foreach(link ${links})
        if(link MATCHES "\\$<" AND NOT link MATCHES "^\\$<LINK_ONLY:[^$]+>$")
          message(FATAL_ERROR "${item} links '${link}': a condition the musl build cannot follow")
        endif()
      endforeach()
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# TARGET_musl: the sources of TARGET compiled for musl, an object or static
# library as TARGET is, with TARGET's include folders (the system's left
# out), definitions, options and each source's own options. A library of
# which only a part uses the C library alone names that part:
#
#   set_target_properties(TARGET PROPERTIES TESSALY_MUSL_SOURCES "a.cpp;b.cpp")
#
# and a musl program that calls into the rest fails to link.
function(tessaly_musl_twin target)
  set(twin ${target}_musl)
  if(TARGET ${twin})  # made for another program
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} TESSALY_MUSL_SOURCES)
  if(NOT sources)
    get_target_property(sources ${target} SOURCES)
  endif()
  if(type STREQUAL "OBJECT_LIBRARY")
    add_library(${twin} OBJECT)
  else()
    add_library(${twin} STATIC)
  endif()
  foreach(source ${sources})
    if(source MATCHES "\\$<")
      message(FATAL_ERROR "${target}'s source '${source}': a condition the musl build cannot follow")
    endif()
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
    target_sources(${twin} PRIVATE ${path})
    get_source_file_property(options ${path} DIRECTORY ${dir} COMPILE_OPTIONS)
    if(options)
      set_source_files_properties(${path} TARGET_DIRECTORY ${twin} PROPERTIES COMPILE_OPTIONS "${options}")
    endif()
  endforeach()
  target_include_directories(
    ${twin} PRIVATE ${TESSALY_MUSL_INCLUDE}
                    "$<FILTER:$<TARGET_PROPERTY:${target},INCLUDE_DIRECTORIES>,EXCLUDE,^/usr/include>")
  target_compile_definitions(${twin} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_DEFINITIONS>)
  # Small before fast in a release build, where a source asks for nothing
  # else: every disk archive carries this code.
  target_compile_options(
    ${twin} PRIVATE $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> $<$<CONFIG:Release>:-Os> ${TESSALY_MUSL_FLAG}
                    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
  get_target_property(ipo ${target} INTERPROCEDURAL_OPTIMIZATION_RELEASE)
  if(ipo)
    set_target_properties(${twin} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ${ipo})
  endif()
endfunction()

# Called at the end of the configuration, when every library is known:
# PROGRAM (made by tessaly_distribution_program) takes the musl twins of
# OBJECTS and of every library it links: OBJECTS' objects and the others'
# archives in one group, with libzstd.a.
function(tessaly_musl_link program objects)
  tessaly_musl_closure(libraries ${objects})
  set(objects)
  set(group)
  foreach(library ${libraries})
    tessaly_musl_twin(${library})
    get_target_property(type ${library} TYPE)
    if(type STREQUAL "OBJECT_LIBRARY")
      set(files $<TARGET_OBJECTS:${library}_musl>)
      list(APPEND objects ${files})
    else()
      set(files $<TARGET_FILE:${library}_musl>)
      list(APPEND group ${files})
    endif()
    # Relinked when they change.
    set_property(TARGET ${program} APPEND PROPERTY LINK_DEPENDS ${files})
    add_dependencies(${program} ${library}_musl)
  endforeach()
  # Objects and archives as files, not as targets or sources: C++ code
  # known as such to CMake would bring the C++ runtime into the link line.
  target_link_libraries(${program} PRIVATE ${objects} -Wl,--start-group ${group} ${TESSALY_ZSTD_ARCHIVE}
                                           -Wl,--end-group)
  # musl's static start-up applies no RELRO, so the segment would only pad
  # the file to the next maximum page (64 KiB on arm64) for nothing.
  target_link_options(${program} PRIVATE -Wl,-z,norelro)
endfunction()
