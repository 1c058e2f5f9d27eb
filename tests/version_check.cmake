# cmake -DSOURCE_DIR=... -P version_check.cmake: the screen form of a
# version for a table of versions, "" where there is none.
cmake_minimum_required(VERSION 3.20)
include(${SOURCE_DIR}/cmake/version.cmake)
set(cases
    "1.3.0|A.01.03"
    "1.3|A.01.03"
    "2.10.1|B.02.10"
    "0.0.25|Z.00.00"
    "99.99.0|A.99.99"
    "01.03.00|A.01.03"
    "08.09.01|B.08.09"
    "100.0.0|"
    "1.100.0|"
    "1.3.26|"
    "1|"
    "1.3.0.4|"
    "1.3.x|")
set(failed 0)
foreach(row ${cases})
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 version)
  list(GET fields 1 want)
  tessaly_screen_version(got ${version})
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${version}: \"${got}\", not \"${want}\"")
    set(failed 1)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "screen versions wrong")
endif()
