# The programs a package carries: tessaly (the image every distribution
# program starts with) and tessaly-sfx (the image of every disk archive).
#
# They run on machines with nothing installed, so by default they are
# linked statically (glibc, libstdc++, the terminfo layer): no dynamic
# loader, no shared library. Anything appended behind them is lost when
# the file is rewritten, so they are stripped right after linking; the
# debugging information goes to NAME.debug beside them, where gdb and
# valgrind find it through the debug link.
#
# valgrind's memcheck replaces the allocator only in a dynamically linked
# program, so a static build also makes dynamic twins of the programs in
# bin/dynamic/ for the memcheck road.

# tessaly_distribution_program(PROGRAM [DYNAMIC]), called where PROGRAM is
# made, after its libraries are named. DYNAMIC keeps it dynamic in every
# build.
function(tessaly_distribution_program program)
  if(NOT TARGET ${program})
    return()
  endif()
  if(TESSALY_STATIC_LINK AND NOT "DYNAMIC" IN_LIST ARGN)
    if(TESSALY_TESTS)
      tessaly_dynamic_twin(${program})
    endif()
    # Sections nothing refers to are dropped (the code is compiled with a
    # section per function and object in a static build), and the segments
    # are not padded apart to page boundaries.
    target_link_options(${program} PRIVATE -static -Wl,--gc-sections -Wl,-z,noseparate-code)
    target_sources(${program} PRIVATE ${CMAKE_SOURCE_DIR}/platform/runtime/terminate.cpp)
  endif()
  if(NOT TESSALY_SANITIZE AND CMAKE_OBJCOPY)
    add_custom_command(TARGET ${program} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${program}> $<TARGET_FILE_NAME:${program}>.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${program}>.debug
              $<TARGET_FILE_NAME:${program}>
      WORKING_DIRECTORY $<TARGET_FILE_DIR:${program}>
      VERBATIM)
  endif()
endfunction()

# bin/dynamic/PROGRAM: the same sources, options and libraries, linked
# dynamically and left unstripped.
function(tessaly_dynamic_twin program)
  get_target_property(sources ${program} SOURCES)
  set(twin ${program}-dynamic)
  add_executable(${twin} ${sources})
  foreach(property LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS)
    get_target_property(value ${program} ${property})
    if(value)
      set_property(TARGET ${twin} PROPERTY ${property} ${value})
    endif()
  endforeach()
  set_target_properties(${twin} PROPERTIES OUTPUT_NAME ${program}
                                           RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/dynamic)
endfunction()
