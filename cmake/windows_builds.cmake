# Cross builds of echo_server.exe and echo_bench.exe, and what a suite needs
# to run again under Wine against them. Included by tests/CMakeLists.txt
# before its folders: tests/windows/ checks the .exe files and the Wine runs
# themselves, and each suite that runs again there calls add_wine_suites()
# where its program is defined.
include(ExternalProject)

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
    BUILD_BYPRODUCTS ${dir}/echo_server.exe ${dir}/echo_bench/echo_bench.exe)
endforeach()

# Wine keeps its state in a prefix of the build's own, shared by the 64-bit
# and the 32-bit runs; making it takes many seconds on a new machine, so it
# is made once before the tests that use it (the fixture wine, in
# tests/windows/). Wine's server makes the sockets of every program of the
# prefix in the network it started in, so every Wine run joins one network
# namespace, held from the first of those tests to the last, one run at a
# time.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(WINE_NETWORK ${CMAKE_BINARY_DIR}/wine_network.pid)
set(IN_WINE_NETWORK "ECHO_NETWORK_HOLDER=set:${WINE_NETWORK}")

# The 32-bit build, the primary target, runs under the 32-bit Wine loader,
# which qemu emulates (tests/windows/wine32_run.sh.in says why and how). The
# helpers it preloads are i386 libraries, built with Debian's i686 cross
# compiler (gcc's 32-bit multilib would do as well, but Debian will not
# install it beside the arm64 cross compiler). Emulated, the whole suite
# still takes under a minute: every case runs as it does natively.
set(QEMU_MMAP_FIX ${CMAKE_BINARY_DIR}/qemu_mmap_noreplace_i386.so)
set(WINE_EXIT_RECORD ${CMAKE_BINARY_DIR}/wine_exit_record_i386.so)
foreach(source qemu_mmap_noreplace wine_exit_record)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${source}_i386.so
    COMMAND i686-linux-gnu-gcc -shared -fPIC -O2 -Wall -Wextra -Werror
      -o ${CMAKE_BINARY_DIR}/${source}_i386.so
      ${PROJECT_SOURCE_DIR}/tests/windows/${source}.c -ldl
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/windows/${source}.c)
endforeach()
add_custom_target(wine32_preloads DEPENDS ${QEMU_MMAP_FIX} ${WINE_EXIT_RECORD})

# Each build's runner, made from tests/windows/RUNNER.in: the 64-bit build
# under the 64-bit Wine loader, the 32-bit one under the 32-bit loader.
set(WINE_SUITES wine64:wine64_run.sh:x86_64 wine32:wine32_run.sh:i686)
foreach(suite ${WINE_SUITES})
  string(REPLACE ":" ";" suite "${suite}")
  list(GET suite 1 runner)
  configure_file(${PROJECT_SOURCE_DIR}/tests/windows/${runner}.in
    ${CMAKE_BINARY_DIR}/${runner} @ONLY)
endforeach()

# add_wine_suites(TARGET VARIABLE PROGRAM [ARG...]): TARGET's GoogleTest
# cases again under each Windows build, PREFIX.CASE, with VARIABLE set to
# the runner's command for PROGRAM (a path in that build's folder); ARGN
# goes to gtest_discover_tests (a TEST_FILTER). Called where TARGET is
# defined, as gtest_discover_tests must be.
function(add_wine_suites target variable program)
  foreach(suite ${WINE_SUITES})
    string(REPLACE ":" ";" suite "${suite}")
    list(GET suite 0 prefix)
    list(GET suite 1 runner)
    list(GET suite 2 arch)
    add_dependencies(${target} windows_${arch})
    set(run "sh ${CMAKE_BINARY_DIR}/${runner}")
    gtest_discover_tests(${target} TEST_PREFIX "${prefix}." ${ARGN}
      DISCOVERY_TIMEOUT 30
      PROPERTIES
        ENVIRONMENT "${variable}=${run} ${CMAKE_BINARY_DIR}/windows-${arch}/${program}"
        ENVIRONMENT_MODIFICATION ${IN_WINE_NETWORK}
        FIXTURES_REQUIRED wine
        # One Wine program at a time (which their shared network's port
        # needs as well): a run that started beside another Wine program
        # once ended at once with status 0 and no output.
        RESOURCE_LOCK wine_network
        TIMEOUT 300)
  endforeach()
  add_dependencies(${target} wine32_preloads)
endfunction()
