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

# tessaly_distribution_program(PROGRAM OBJECTS [DYNAMIC]) makes PROGRAM
# from the object library OBJECTS (the program's own sources, linking its
# libraries), called where OBJECTS is made. DYNAMIC keeps it dynamic in
# every build.
function(tessaly_distribution_program program objects)
  add_executable(${program})
  target_link_libraries(${program} PRIVATE ${objects})
  if(TESSALY_STATIC_LINK AND NOT "DYNAMIC" IN_LIST ARGN)
    if(TESSALY_TESTS)
      # bin/dynamic/PROGRAM: the same objects, linked dynamically and left
      # unstripped.
      add_executable(${program}-dynamic)
      target_link_libraries(${program}-dynamic PRIVATE ${objects})
      set_target_properties(${program}-dynamic PROPERTIES OUTPUT_NAME ${program}
                                                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/dynamic)
    endif()
    # Sections nothing refers to are dropped (the code is compiled with a
    # section per function and object in a static build), and the segments
    # are not padded apart to page boundaries.
    target_link_options(${program} PRIVATE -static -Wl,--gc-sections -Wl,-z,noseparate-code)
    target_link_libraries(${program} PRIVATE tessaly_terminate)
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
