# tessaly-sfx linked with musl: the program every disk archive carries is
# built in a tree of its own, build/musl, configured with this one from the
# same sources and the machine's musl toolchain file
# (cmake/ARCH-linux-musl.cmake): no C++ runtime, linked statically with
# Debian's musl (musl-tools; musl-dev:ARCH for another machine) and
# libzstd.a. Building tessaly-sfx here builds it there and copies it, its
# debugging information and its link map into bin/. The rest of this tree
# (the packer, the tests that link the unpacking, the dynamic twin) keeps
# the glibc objects of the same code.
#
#   TESSALY_SFX_LIBC  musl   musl, or the configuration fails saying what
#                            is missing
#                     glibc  built here, with glibc, as the rest of the tree
#                     auto   musl in a static build where the musl tree
#                            configures, else glibc
#
# The sanitizer and fuzz builds link dynamically, so there tessaly-sfx is
# always the glibc build of the same code: the sanitizers' runtimes need
# glibc's dynamic loader.
if(TESSALY_MUSL)
  # The musl tree itself. musl's headers stand in for the system's, whose
  # folder is never searched: zstd's two headers are reached through a
  # folder of their own.
  find_library(TESSALY_ZSTD_ARCHIVE NAMES libzstd.a)
  find_path(TESSALY_ZSTD_HEADERS zstd_errors.h)
  if(NOT TESSALY_ZSTD_ARCHIVE OR NOT TESSALY_ZSTD_HEADERS OR NOT EXISTS ${TESSALY_ZSTD_HEADERS}/zstd.h)
    message(FATAL_ERROR "tessaly-sfx with musl needs libzstd.a, zstd.h and zstd_errors.h (libzstd-dev)")
  endif()
  set(headers ${CMAKE_BINARY_DIR}/include-zstd)
  file(REMOVE_RECURSE ${headers})
  file(MAKE_DIRECTORY ${headers})
  foreach(header zstd.h zstd_errors.h)
    file(CREATE_LINK ${TESSALY_ZSTD_HEADERS}/${header} ${headers}/${header} SYMBOLIC)
  endforeach()
  add_library(tessaly_zstd INTERFACE)
  target_include_directories(tessaly_zstd INTERFACE ${headers})
  target_link_libraries(tessaly_zstd INTERFACE ${TESSALY_ZSTD_ARCHIVE})
  return()
endif()

set(TESSALY_SFX_LIBC auto CACHE STRING "The C library tessaly-sfx links: musl, glibc or auto")
set_property(CACHE TESSALY_SFX_LIBC PROPERTY STRINGS auto musl glibc)
if(NOT TESSALY_SFX_LIBC MATCHES "^(auto|musl|glibc)$")
  message(FATAL_ERROR "TESSALY_SFX_LIBC is musl, glibc or auto, not '${TESSALY_SFX_LIBC}'")
endif()
set(TESSALY_SFX_MUSL OFF)
if(NOT TESSALY_STATIC_LINK OR TESSALY_SFX_LIBC STREQUAL "glibc")
  if(TESSALY_SFX_LIBC STREQUAL "musl")
    message(STATUS "tessaly-sfx links glibc: the build is dynamic (sanitizers, fuzzing or TESSALY_STATIC=OFF)")
  endif()
  return()
endif()

# The musl tree's own configuration says what is missing.
set(TESSALY_MUSL_TREE ${CMAKE_BINARY_DIR}/musl)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${TESSALY_MUSL_TREE} -G ${CMAKE_GENERATOR} --toolchain
          ${CMAKE_CURRENT_LIST_DIR}/${CMAKE_SYSTEM_PROCESSOR}-linux-musl.cmake -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
          -DTESSALY_TESTS=OFF -DTESSALY_STATIC=ON -DTESSALY_TEST_SEAMS=${TESSALY_TEST_SEAMS}
          -DTESSALY_WERROR=${TESSALY_WERROR}
  RESULT_VARIABLE failed
  OUTPUT_VARIABLE log
  ERROR_VARIABLE log)
file(WRITE ${TESSALY_MUSL_TREE}.log "${log}")
if(failed)
  if(TESSALY_SFX_LIBC STREQUAL "musl")
    message(FATAL_ERROR "tessaly-sfx with musl: the musl tree does not configure:\n${log}")
  endif()
  message(STATUS "tessaly-sfx links glibc: the musl tree does not configure (${TESSALY_MUSL_TREE}.log)")
  return()
endif()
message(STATUS "tessaly-sfx links musl, built in ${TESSALY_MUSL_TREE}")
set(TESSALY_SFX_MUSL ON)

# tessaly_musl_program(PROGRAM): the target PROGRAM builds PROGRAM in the
# musl tree and copies it here.
function(tessaly_musl_program program)
  if(CMAKE_GENERATOR MATCHES "Makefiles")
    # A recursive make takes its share of this build's jobs.
    set(build $(MAKE) --no-print-directory -C ${TESSALY_MUSL_TREE} ${program})
  else()
    set(build ${CMAKE_COMMAND} --build ${TESSALY_MUSL_TREE} --target ${program})
  endif()
  set(built)
  set(copied)
  foreach(suffix "" .debug .map)
    list(APPEND built ${TESSALY_MUSL_TREE}/bin/${program}${suffix})
    list(APPEND copied ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${program}${suffix})
  endforeach()
  add_custom_target(${program} ALL
    COMMAND ${build}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${built} ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}
    BYPRODUCTS ${copied}
    COMMENT "${program} with musl"
    VERBATIM)
endfunction()
