# Builds tessaly-sfx for 64-bit x86 Linux with musl (cmake/linux-musl.cmake).
# A static build of the project configures such a tree of its own and takes
# tessaly-sfx from it (cmake/musl.cmake); by hand:
#
#   cmake --toolchain cmake/x86_64-linux-musl.cmake -S . -B build-musl -DTESSALY_TESTS=OFF
#   cmake --build build-musl --target tessaly-sfx
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TESSALY_MUSL_GNU x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
