# Builds tessaly-sfx for 64-bit ARM Linux with musl (cmake/linux-musl.cmake),
# with Debian's cross compiler and musl-dev:arm64: the tree a build with
# cmake/aarch64-linux-gnu.cmake configures for its tessaly-sfx.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TESSALY_MUSL_GNU aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
