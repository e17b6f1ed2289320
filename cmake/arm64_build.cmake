# The arm64 Linux build, cross-compiled with Debian's g++-aarch64-linux-gnu;
# its server and echo_bench run here under qemu's user-mode emulation. The
# end-to-end suite runs again against its server (add_arm64_suite(), called
# in tests/server/), its echo_bench checks its server, and its .deb goes
# through the package test (tests/packaging/).
include(ExternalProject)

set(ARM64_DIR ${CMAKE_BINARY_DIR}/linux-arm64)
ExternalProject_Add(linux_arm64
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${ARM64_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/aarch64-linux-gnu.cmake
    -DCMAKE_BUILD_TYPE=Release -DECHO_TESTS=OFF -DECHO_WINDOWS=OFF
    -DECHO_ARM64=OFF -DECHO_WERROR=${ECHO_WERROR}
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${ARM64_DIR}/echo_server ${ARM64_DIR}/echo_bench/echo_bench)

set(QEMU_ARM64 qemu-aarch64 -L /usr/aarch64-linux-gnu)
string(REPLACE ";" " " QEMU_ARM64_WORDS "${QEMU_ARM64}")

# add_arm64_suite(TARGET): the end-to-end suite's cases again, arm64.CASE,
# against the arm64 server. Called where TARGET is defined, as
# gtest_discover_tests must be.
function(add_arm64_suite target)
  add_dependencies(${target} linux_arm64)
  gtest_discover_tests(${target} TEST_PREFIX "arm64." DISCOVERY_TIMEOUT 30
    PROPERTIES
      ENVIRONMENT "ECHO_SERVER_COMMAND=${QEMU_ARM64_WORDS} ${ARM64_DIR}/echo_server"
      TIMEOUT 300)
endfunction()
