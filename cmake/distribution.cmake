# The programs a package carries: tessaly (the image every distribution
# program starts with) and tessaly-sfx (the image of every disk archive).
#
# They run on machines with nothing installed, so by default they are
# linked statically (tessaly with glibc, libstdc++ and the terminfo layer;
# tessaly-sfx with musl where the build has it, cmake/musl.cmake): no
# dynamic loader, no shared library. Anything appended behind them is lost
# when the file is rewritten, so they are stripped right after linking; the
# debugging information goes to NAME.debug beside them, where gdb and
# valgrind find it through the debug link.
#
# valgrind's memcheck replaces the allocator only in a dynamically linked
# program, so a static build also makes dynamic twins of the programs in
# bin/dynamic/ for the memcheck road.

# tessaly_distribution_program(PROGRAM OBJECTS [DYNAMIC] [MUSL [SOURCES...]])
# makes PROGRAM from the object library OBJECTS (the program's own
# sources, linking its libraries), called where OBJECTS is made. DYNAMIC
# keeps it dynamic in every build. MUSL links it with musl where the build
# does (cmake/musl.cmake) from the musl twins of OBJECTS and its libraries,
# with SOURCES (C, compiled for musl) of its own; the dynamic twin stays a
# glibc program.
function(tessaly_distribution_program program objects)
  cmake_parse_arguments(ARG "DYNAMIC" "" "MUSL" ${ARGN})
  set(musl OFF)
  if(TESSALY_SFX_MUSL AND "MUSL" IN_LIST ARGN)
    set(musl ON)
  endif()
  add_executable(${program})
  if(musl)
    # Only C sources of its own: the C driver links it, with no C++ runtime.
    target_sources(${program} PRIVATE ${ARG_MUSL})
    set_target_properties(${program} PROPERTIES LINKER_LANGUAGE C)
    target_include_directories(${program} PRIVATE ${TESSALY_MUSL_INCLUDE})
    target_compile_options(${program} PRIVATE ${TESSALY_MUSL_FLAG})
    # The link map beside it says which objects of the archives it took.
    target_link_options(${program} PRIVATE ${TESSALY_MUSL_FLAG} -Wl,-Map=$<TARGET_FILE:${program}>.map)
    # At the end of the configuration, when every library is known (a
    # deferred call reads its variables then: the names go in as text).
    cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL tessaly_musl_link [[${program}]] [[${objects}]])")
  else()
    target_link_libraries(${program} PRIVATE ${objects})
  endif()
  if(TESSALY_STATIC_LINK AND NOT ARG_DYNAMIC)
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
    if(NOT musl)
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
endfunction()
