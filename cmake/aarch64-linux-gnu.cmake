# Cross build for Linux on arm64 with Debian's g++-aarch64-linux-gnu; the
# .deb it packs is for arm64, its dependencies computed from Debian's arm64
# C library (libc6:arm64, installed beside the host's by multiarch).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch libraries (zlib1g-dev:arm64, libssl-dev:arm64) are found under
# / in their arm64 directories, as the cross compiler finds them.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
# And pkg-config, which the find modules ask first, reads their arm64
# descriptions, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
