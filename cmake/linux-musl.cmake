# What the musl toolchain files share (x86_64-linux-musl.cmake,
# aarch64-linux-musl.cmake; each names its machine and GNU triplet first):
# Debian's GCC for the machine with musl's file for the driver, which
# points it at musl's headers, start files and C library in place of
# glibc's (musl-tools; musl-dev:ARCH for another machine).
#
# There is no C++ runtime for musl here, and a musl tree needs none: its
# code uses the C library alone, compiled without exceptions, RTTI or
# guarded statics. The C driver compiles the C++ sources as C++ and links
# no C++ library.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TESSALY_MUSL_GNU}-gcc)
set(CMAKE_CXX_COMPILER ${TESSALY_MUSL_GNU}-gcc)
# Libraries of the machine's own (libzstd.a) are found in its multiarch folder.
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSALY_MUSL_GNU})

# The driver file musl installs for GCC; its name and option are GCC's.
set(TESSALY_MUSL_DRIVER_FILE /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl/musl-gcc.specs)
if(NOT EXISTS ${TESSALY_MUSL_DRIVER_FILE})
  message(FATAL_ERROR "musl for ${CMAKE_SYSTEM_PROCESSOR} is not installed: no ${TESSALY_MUSL_DRIVER_FILE} "
                      "(musl-tools, or musl-dev:ARCH for another machine)")
endif()
set(TESSALY_MUSL_DRIVER_FLAG "-specs=${TESSALY_MUSL_DRIVER_FILE}")
set(CMAKE_C_FLAGS_INIT "${TESSALY_MUSL_DRIVER_FLAG}")
set(CMAKE_CXX_FLAGS_INIT "${TESSALY_MUSL_DRIVER_FLAG} -fno-exceptions -fno-rtti -fno-threadsafe-statics")
# musl's static start-up applies no RELRO, so the segment would only pad
# the file to the next maximum page (64 KiB on arm64) for nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,norelro")

# The project builds tessaly-sfx alone in such a tree (cmake/musl.cmake).
set(TESSALY_MUSL ON)
