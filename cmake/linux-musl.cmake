# What the musl toolchain files share (x86_64-linux-musl.cmake,
# aarch64-linux-musl.cmake; each names its machine and GNU triplet first):
# the machine's GCC through musl's wrapper for it (ARCH-linux-musl-gcc),
# which points it at musl's headers, start files and C library in place
# of glibc's (musl-tools; musl-dev:ARCH for another machine).
#
# There is no C++ runtime for musl here, and a musl tree needs none: its
# code uses the C library alone, compiled without exceptions, RTTI or
# guarded statics. The C driver compiles the C++ sources as C++ and links
# no C++ library.
set(CMAKE_SYSTEM_NAME Linux)
# musl's compiler wrapper for the machine.
set(TESSALY_MUSL_CC /usr/bin/${CMAKE_SYSTEM_PROCESSOR}-linux-musl-gcc)
if(NOT EXISTS ${TESSALY_MUSL_CC})
  message(FATAL_ERROR "musl for ${CMAKE_SYSTEM_PROCESSOR} is not installed: no ${TESSALY_MUSL_CC} "
                      "(musl-tools, or musl-dev:ARCH for another machine)")
endif()
set(CMAKE_C_COMPILER ${TESSALY_MUSL_CC})
set(CMAKE_CXX_COMPILER ${TESSALY_MUSL_CC})
# The wrapper's name is no GNU triplet, from which CMake would find the
# machine's binary tools: they are named here (the gcc- ones for the
# link-time optimisation).
foreach(tool ar ranlib nm objcopy objdump strip readelf addr2line)
  string(TOUPPER ${tool} name)
  set(CMAKE_${name} /usr/bin/${TESSALY_MUSL_GNU}-${tool})
endforeach()
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_AR /usr/bin/${TESSALY_MUSL_GNU}-gcc-ar)
  set(CMAKE_${lang}_COMPILER_RANLIB /usr/bin/${TESSALY_MUSL_GNU}-gcc-ranlib)
endforeach()
# Libraries of the machine's own (libzstd.a) are found in its multiarch folder.
set(CMAKE_LIBRARY_ARCHITECTURE ${TESSALY_MUSL_GNU})
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti -fno-threadsafe-statics")
# musl's static start-up applies no RELRO, so the segment would only pad
# the file to the next maximum page (64 KiB on arm64) for nothing.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,-z,norelro")

# The project builds tessaly-sfx alone in such a tree (cmake/musl.cmake).
set(TESSALY_MUSL ON)
