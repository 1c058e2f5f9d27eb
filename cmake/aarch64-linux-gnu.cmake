# Builds the programs a package carries (tessaly, tessaly-sfx) for 64-bit
# ARM Linux on another machine, with Debian's cross compiler and the
# target's libraries installed beside the host's (the :arm64 packages;
# scripts/deps.sh aarch64 installs them). The packer and the tests are
# host programs: build them in a host tree.
#
#   cmake --toolchain cmake/aarch64-linux-gnu.cmake -S . -B build-aarch64 -DTESSALY_TESTS=OFF
#   cmake --build build-aarch64 --target tessaly tessaly-sfx
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# The target's libraries and headers live in the multiarch folders of the
# host's own tree; programs run at build time are the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# tessaly-sfx links the target's musl (musl-dev:arm64, which points the
# cross compiler at its headers and libraries) and libzstd.a from
# /usr/lib/aarch64-linux-gnu, built in a tree of its own with
# cmake/aarch64-linux-musl.cmake (cmake/musl.cmake).
#
# pkg-config reads the target's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
