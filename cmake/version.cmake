# The program has one version, the project's (project(VERSION ...)). The
# tools tell it as it is ("1.3.0"); the title bar shows it in the form of
# the screens: the patch level as a letter (A for 0, B for 1, ...), then
# the major and the minor number in two digits each, so that 1.3.0 reads
# "A.01.03".

# tessaly_screen_version(OUT VERSION): the screen form of VERSION
# (major.minor or major.minor.patch) in OUT, "" when it has none (a major
# or minor number above 99, a patch level above 25, another form).
function(tessaly_screen_version out version)
  set(${out} "" PARENT_SCOPE)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)(\\.([0-9]+))?$")
    return()
  endif()
  set(major ${CMAKE_MATCH_1})
  set(minor ${CMAKE_MATCH_2})
  set(patch 0)
  if(NOT "${CMAKE_MATCH_4}" STREQUAL "")
    set(patch ${CMAKE_MATCH_4})
  endif()
  # As numbers: a leading zero given in the version is not kept twice.
  math(EXPR major "${major}")
  math(EXPR minor "${minor}")
  math(EXPR patch "${patch}")
  if(major GREATER 99 OR minor GREATER 99 OR patch GREATER 25)
    return()
  endif()
  string(SUBSTRING "ABCDEFGHIJKLMNOPQRSTUVWXYZ" ${patch} 1 letter)
  foreach(part major minor)
    if(${part} LESS 10)
      set(${part} "0${${part}}")
    endif()
  endforeach()
  set(${out} "${letter}.${major}.${minor}" PARENT_SCOPE)
endfunction()
