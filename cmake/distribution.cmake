# The programs a package carries: tessaly (the image every distribution
# program starts with) and tessaly-sfx (the image of every disk archive).
#
# They run on machines with nothing installed, so by default they are
# linked statically (tessaly with glibc, libstdc++ and the terminfo layer;
# tessaly-sfx with musl where the build has it, in a tree of its own:
# cmake/musl.cmake): no dynamic loader, no shared library. Anything appended behind them is lost
# when the file is rewritten, so they are stripped right after linking; the
# debugging information goes to NAME.debug beside them, where gdb and
# valgrind find it through the debug link.
#
# valgrind's memcheck replaces the allocator only in a dynamically linked
# program, so a static build also makes dynamic twins of the programs in
# bin/dynamic/ for the memcheck road.

# tessaly_distribution_program(PROGRAM OBJECTS [DYNAMIC] [DESTINATION DIR]
#                              [MUSL [SOURCES...]])
# makes PROGRAM from the object library OBJECTS (the program's own
# sources, linking its libraries), called where OBJECTS is made, and
# installs it into DIR. DYNAMIC keeps it dynamic in every build. MUSL
# takes it from the musl tree where the build has one (cmake/musl.cmake);
# there it is made with SOURCES (C) of its own and a link map beside it.
# The dynamic twin stays a glibc program.
function(tessaly_distribution_program program objects)
  cmake_parse_arguments(ARG "DYNAMIC" "DESTINATION" "MUSL" ${ARGN})
  if(TESSALY_SFX_MUSL AND "MUSL" IN_LIST ARGN)
    tessaly_musl_program(${program})
    if(ARG_DESTINATION)
      install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${program} DESTINATION ${ARG_DESTINATION})
    endif()
  else()
    add_executable(${program})
    target_link_libraries(${program} PRIVATE ${objects})
    if(TESSALY_MUSL)
      # The sources stand in for parts of zstd (its legacy decoders); the
      # map says which objects of the archives the link took.
      target_sources(${program} PRIVATE ${ARG_MUSL})
      target_link_libraries(${program} PRIVATE tessaly_zstd)
      target_link_options(${program} PRIVATE -Wl,-Map=$<TARGET_FILE:${program}>.map)
    endif()
    if(ARG_DESTINATION)
      install(TARGETS ${program} RUNTIME DESTINATION ${ARG_DESTINATION})
    endif()
    if(TESSALY_STATIC_LINK AND NOT ARG_DYNAMIC)
      # Sections nothing refers to are dropped (the code is compiled with a
      # section per function and object in a static build), and the segments
      # are not padded apart to page boundaries.
      target_link_options(${program} PRIVATE -static -Wl,--gc-sections -Wl,-z,noseparate-code)
      if(NOT TESSALY_MUSL)
        target_link_libraries(${program} PRIVATE tessaly_terminate)
      endif()
    endif()
    if(NOT TESSALY_SANITIZE AND CMAKE_OBJCOPY)
      add_custom_command(TARGET ${program} POST_BUILD
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE_NAME:${program}> $<TARGET_FILE_NAME:${program}>.debug
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE_NAME:${program}>.debug
                $<TARGET_FILE_NAME:${program}>
        WORKING_DIRECTORY $<TARGET_FILE_DIR:${program}>
        VERBATIM)
    endif()
  endif()
  if(TESSALY_STATIC_LINK AND NOT ARG_DYNAMIC AND TESSALY_TESTS)
    # bin/dynamic/PROGRAM: the same objects, linked dynamically and left
    # unstripped.
    add_executable(${program}-dynamic)
    target_link_libraries(${program}-dynamic PRIVATE ${objects})
    set_target_properties(${program}-dynamic PROPERTIES OUTPUT_NAME ${program}
                                                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin/dynamic)
  endif()
endfunction()
