# Cross builds of echo_server.exe, checked for format and imports; the end-to-end
# suite runs again against each of them under Wine.
include(ExternalProject)

set(WINDOWS_FORMAT_i686 pei-i386)
set(WINDOWS_FORMAT_x86_64 pei-x86-64)
set(WINDOWS_ZIP_i686 win32)
set(WINDOWS_ZIP_x86_64 win64)
foreach(arch i686 x86_64)
  set(dir ${CMAKE_BINARY_DIR}/windows-${arch})
  ExternalProject_Add(windows_${arch}
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${dir}
    CMAKE_ARGS
      -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mingw-${arch}.cmake
      -DCMAKE_BUILD_TYPE=Release -DECHO_TESTS=OFF -DECHO_WINDOWS=OFF
      -DECHO_WERROR=${ECHO_WERROR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${dir}/echo_server.exe)
  add_dependencies(end_to_end_tests windows_${arch})
  add_test(NAME windows_exe_${arch}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/check_windows_exe.sh
      ${arch}-w64-mingw32-objdump ${dir}/echo_server.exe
      ${WINDOWS_FORMAT_${arch}})
  add_test(NAME windows_zip_${arch}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/windows_zip_test.sh ${dir}
      ${WINDOWS_ZIP_${arch}} ${PROJECT_VERSION})
  set_tests_properties(windows_zip_${arch} PROPERTIES TIMEOUT 60)
endforeach()

# Wine keeps its state in a prefix of the build's own, shared by the 64-bit
# and the 32-bit runs; making it takes many seconds on a new machine, so it
# is made once before the tests that use it.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
add_test(NAME wine_prefix
  COMMAND ${PROJECT_SOURCE_DIR}/tests/wine_prefix.sh ${WINE_PREFIX})
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

# The end-to-end suite against one .exe, started by the runner script made
# from tests/RUNNER.in.
function(add_wine_suite prefix runner)
  configure_file(${PROJECT_SOURCE_DIR}/tests/${runner}.in
    ${CMAKE_BINARY_DIR}/${runner} @ONLY)
  gtest_discover_tests(end_to_end_tests TEST_PREFIX "${prefix}."
    DISCOVERY_TIMEOUT 30
    PROPERTIES
      ENVIRONMENT "ECHO_SERVER_COMMAND=sh ${CMAKE_BINARY_DIR}/${runner}"
      FIXTURES_REQUIRED wine
      RESOURCE_LOCK port_9001
      TIMEOUT 300)
endfunction()

# The 64-bit .exe under the 64-bit Wine loader.
set(WINE64_SERVER_EXE ${CMAKE_BINARY_DIR}/windows-x86_64/echo_server.exe)
add_wine_suite(wine64 wine_server.sh)

# The 32-bit .exe, the primary target, under the 32-bit Wine loader, which
# qemu emulates (tests/wine32_server.sh.in says why and how). The helper it
# preloads is an i386 library, built with Debian's i686 cross compiler (gcc's
# 32-bit multilib would do as well, but Debian will not install it beside
# the arm64 cross compiler). Emulated, the whole suite still takes under a
# minute: every case runs as it does natively.
set(QEMU_MMAP_FIX ${CMAKE_BINARY_DIR}/qemu_mmap_noreplace_i386.so)
add_custom_command(OUTPUT ${QEMU_MMAP_FIX}
  COMMAND i686-linux-gnu-gcc -shared -fPIC -O2 -Wall -Wextra -Werror
    -o ${QEMU_MMAP_FIX} ${PROJECT_SOURCE_DIR}/tests/qemu_mmap_noreplace.c -ldl
  DEPENDS ${PROJECT_SOURCE_DIR}/tests/qemu_mmap_noreplace.c)
add_custom_target(qemu_mmap_fix DEPENDS ${QEMU_MMAP_FIX})
add_dependencies(end_to_end_tests qemu_mmap_fix)
set(WINE32_SERVER_EXE ${CMAKE_BINARY_DIR}/windows-i686/echo_server.exe)
add_wine_suite(wine32 wine32_server.sh)
