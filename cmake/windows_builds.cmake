# Cross builds of echo_server.exe and echo_bench.exe, checked for format and
# imports, and run under Wine.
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
    BUILD_BYPRODUCTS ${dir}/echo_server.exe ${dir}/echo_bench/echo_bench.exe)
  add_dependencies(end_to_end_tests windows_${arch})
  add_dependencies(echo_bench_tests windows_${arch})
  add_test(NAME windows_exe_${arch}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/check_windows_exe.sh
      ${arch}-w64-mingw32-objdump ${WINDOWS_FORMAT_${arch}}
      ${dir}/echo_server.exe ${dir}/echo_bench/echo_bench.exe)
  add_test(NAME windows_zip_${arch}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/windows_zip_test.sh ${dir}
      ${WINDOWS_ZIP_${arch}} ${PROJECT_VERSION})
  set_tests_properties(windows_zip_${arch} PROPERTIES TIMEOUT 60)
endforeach()

# Wine keeps its state in a prefix of the build's own, shared by the 64-bit
# and the 32-bit runs; making it takes many seconds on a new machine, so it
# is made once before the tests that use it. Wine's server makes the
# sockets of every program of the prefix in the network it started in, so
# every Wine run joins one network namespace, held from the first of these
# tests to the last, one run at a time.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(WINE_NETWORK ${CMAKE_BINARY_DIR}/wine_network.pid)
set(IN_WINE_NETWORK "ECHO_NETWORK_HOLDER=set:${WINE_NETWORK}")
add_test(NAME wine_network
  COMMAND ${PROJECT_SOURCE_DIR}/tests/shared_network.sh start ${WINE_NETWORK})
add_test(NAME wine_prefix
  COMMAND ${OWN_NETWORK} ${PROJECT_SOURCE_DIR}/tests/wine_prefix.sh ${WINE_PREFIX})
set_tests_properties(wine_network PROPERTIES FIXTURES_SETUP wine TIMEOUT 30)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300
  DEPENDS wine_network ENVIRONMENT_MODIFICATION ${IN_WINE_NETWORK})
add_test(NAME wine_prefix_stop
  COMMAND ${PROJECT_SOURCE_DIR}/tests/wine_prefix_stop.sh ${WINE_PREFIX})
add_test(NAME wine_network_stop
  COMMAND ${PROJECT_SOURCE_DIR}/tests/shared_network.sh stop ${WINE_NETWORK})
set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP wine
  TIMEOUT 180)
set_tests_properties(wine_network_stop PROPERTIES FIXTURES_CLEANUP wine
  TIMEOUT 30 DEPENDS wine_prefix_stop)

# Each Windows build under Wine, by the runner made from tests/RUNNER.in:
# the end-to-end suite against its echo_server.exe; its echo_bench.exe
# against the Linux server and against its own server, and in the cases
# of echo_bench's own suite that make sense there: faulty servers (the
# silent one among them, and the run that waits for its cause), a failure
# in the warm-up, a message larger than the socket buffers, set-up
# failures, a --cpu-pid it cannot read, the calibration against servers
# of known behaviour (with Wine's bounds; not the processor times, which
# are read from /proc), the capacity search against the hold server, the
# report's word that its round trips end at the read, an IPv6 server, and a connect with no answer ended
# at the connect time-out (on the host's loopback: Wine's own server, which
# makes the sockets, outlives any namespace a test would make), the
# interval logs, and --processes (copies started by CreateProcess). Every pattern must select a test (the check below).
set(WINE_BENCH_CASES
  "*FaultyServer*/none_*:*FaultyServer*/flip_*:*FaultyServer*/drop_pingpong:*FaultyServer*/close_stream:*FaultyServer*/stall_pingpong:EchoBench.ARunWithNothingEchoedWaitsForTheCauseAndSaysIt:EchoBench.AFailureInTheWarmUpSaysSoAndClaimsNoRate:EchoBench.ASetUpThatFailsEndsWithStatus2:EchoBench.AMessageLargerThanTheSocketBuffersGoesOutWhole:EchoBench.AProcessWhoseTimeCannotBeReadIsRefusedBeforeConnecting:Calibration.AClosedLoopReadsTheHoldTime:Calibration.AFixedRateUnderCapacityIsKept:Calibration.AboveCapacityTheRateIsTheServers:Calibration.TheLadderIsTheHistogramFilesAtThosePercentiles:Capacity.TheHoldServersCapacityIsFound:ArrivalTimes.TheReportSaysWhereRoundTripsEnd:Hlog.*:Processes.*:BenchConnect.AnIPv6ServerIsServedAndNamed:BenchConnect.AConnectWithNoAnswerEndsAtTheConnectTimeOut")
add_test(NAME wine_bench_cases_name_tests
  COMMAND ${PROJECT_SOURCE_DIR}/tests/filter_names_tests.sh
    $<TARGET_FILE:echo_bench_tests> ${WINE_BENCH_CASES})
function(add_wine_suites prefix runner arch)
  configure_file(${PROJECT_SOURCE_DIR}/tests/${runner}.in
    ${CMAKE_BINARY_DIR}/${runner} @ONLY)
  set(run "sh ${CMAKE_BINARY_DIR}/${runner}")
  set(dir ${CMAKE_BINARY_DIR}/windows-${arch})
  gtest_discover_tests(end_to_end_tests TEST_PREFIX "${prefix}."
    DISCOVERY_TIMEOUT 30
    PROPERTIES
      ENVIRONMENT "ECHO_SERVER_COMMAND=${run} ${dir}/echo_server.exe"
      ENVIRONMENT_MODIFICATION ${IN_WINE_NETWORK}
      FIXTURES_REQUIRED wine
      RESOURCE_LOCK wine_network
      TIMEOUT 300)
  gtest_discover_tests(echo_bench_tests TEST_PREFIX "${prefix}."
    TEST_FILTER ${WINE_BENCH_CASES}
    DISCOVERY_TIMEOUT 30
    PROPERTIES
      ENVIRONMENT "ECHO_BENCH_COMMAND=${run} ${dir}/echo_bench/echo_bench.exe"
      ENVIRONMENT_MODIFICATION ${IN_WINE_NETWORK}
      FIXTURES_REQUIRED wine
      # One Wine program at a time, as for the suite above (which their
      # shared network's port needs as well): a run that started beside
      # another Wine program once ended at once with status 0 and no output.
      RESOURCE_LOCK wine_network
      TIMEOUT 300)
  add_test(NAME ${prefix}.echo_bench_against_linux_server
    COMMAND ${OWN_NETWORK} ${PROJECT_SOURCE_DIR}/tests/bench_against_server.sh
      "${run} ${dir}/echo_bench/echo_bench.exe" $<TARGET_FILE:echo_server>)
  add_test(NAME ${prefix}.echo_bench_against_its_server
    COMMAND ${OWN_NETWORK} ${PROJECT_SOURCE_DIR}/tests/bench_against_server.sh
      "${run} ${dir}/echo_bench/echo_bench.exe" "${run} ${dir}/echo_server.exe")
  set_tests_properties(${prefix}.echo_bench_against_linux_server
    ${prefix}.echo_bench_against_its_server PROPERTIES
    ENVIRONMENT_MODIFICATION ${IN_WINE_NETWORK}
    FIXTURES_REQUIRED wine RESOURCE_LOCK wine_network TIMEOUT 300)
endfunction()

# The 64-bit build under the 64-bit Wine loader.
add_wine_suites(wine64 wine64_run.sh x86_64)

# The 32-bit build, the primary target, under the 32-bit Wine loader, which
# qemu emulates (tests/wine32_run.sh.in says why and how). The helpers it
# preloads are i386 libraries, built with Debian's i686 cross compiler (gcc's
# 32-bit multilib would do as well, but Debian will not install it beside
# the arm64 cross compiler). Emulated, the whole suite still takes under a
# minute: every case runs as it does natively.
set(QEMU_MMAP_FIX ${CMAKE_BINARY_DIR}/qemu_mmap_noreplace_i386.so)
set(WINE_EXIT_RECORD ${CMAKE_BINARY_DIR}/wine_exit_record_i386.so)
foreach(source qemu_mmap_noreplace wine_exit_record)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/${source}_i386.so
    COMMAND i686-linux-gnu-gcc -shared -fPIC -O2 -Wall -Wextra -Werror
      -o ${CMAKE_BINARY_DIR}/${source}_i386.so
      ${PROJECT_SOURCE_DIR}/tests/${source}.c -ldl
    DEPENDS ${PROJECT_SOURCE_DIR}/tests/${source}.c)
endforeach()
add_custom_target(wine32_preloads DEPENDS ${QEMU_MMAP_FIX} ${WINE_EXIT_RECORD})
add_dependencies(end_to_end_tests wine32_preloads)
add_wine_suites(wine32 wine32_run.sh i686)
add_test(NAME wine32.exit_status_kept_through_a_late_kill
  COMMAND ${OWN_NETWORK} ${PROJECT_SOURCE_DIR}/tests/wine_exit_status_test.sh
    ${CMAKE_BINARY_DIR}/wine32_run.sh
    ${CMAKE_BINARY_DIR}/windows-i686/echo_bench/echo_bench.exe ${WINE_PREFIX})
# 23 s on a quiet machine.
set_tests_properties(wine32.exit_status_kept_through_a_late_kill PROPERTIES
  ENVIRONMENT_MODIFICATION ${IN_WINE_NETWORK}
  FIXTURES_REQUIRED wine RESOURCE_LOCK wine_network TIMEOUT 300)
