# The arm64 Linux build, cross-compiled with Debian's g++-aarch64-linux-gnu;
# its server and echo_bench run here under qemu's user-mode emulation. The
# end-to-end suite runs again against its server, its echo_bench checks
# its server, and its .deb goes through the package test.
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
add_dependencies(end_to_end_tests linux_arm64)

set(QEMU_ARM64 qemu-aarch64 -L /usr/aarch64-linux-gnu)
string(REPLACE ";" " " QEMU_ARM64_WORDS "${QEMU_ARM64}")
gtest_discover_tests(end_to_end_tests TEST_PREFIX "arm64." DISCOVERY_TIMEOUT 30
  PROPERTIES
    ENVIRONMENT "ECHO_SERVER_COMMAND=${QEMU_ARM64_WORDS} ${ARM64_DIR}/echo_server"
    TIMEOUT 300)

add_test(NAME package_deb_arm64
  COMMAND ${OWN_NETWORK} ${PROJECT_SOURCE_DIR}/tests/package_test.sh
    ${ARM64_DIR} arm64 "${QEMU_ARM64_WORDS}")
set_tests_properties(package_deb_arm64 PROPERTIES TIMEOUT 300)
