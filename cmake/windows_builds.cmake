# Cross builds of echo_server.exe, checked for format and imports; the end-to-end
# suite runs a second time against the 64-bit one under Wine.
include(ExternalProject)

set(WINDOWS_FORMAT_i686 pei-i386)
set(WINDOWS_FORMAT_x86_64 pei-x86-64)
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
endforeach()

# Wine keeps its state in a prefix of the build's own; making it takes many
# seconds on a new machine, so it is made once before the tests that use it.
set(WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
set(WINE_SERVER_EXE ${CMAKE_BINARY_DIR}/windows-x86_64/echo_server.exe)
configure_file(${PROJECT_SOURCE_DIR}/tests/wine_server.sh.in
  ${CMAKE_BINARY_DIR}/wine_server.sh @ONLY)
add_test(NAME wine_prefix
  COMMAND env WINEPREFIX=${WINE_PREFIX} WINEDEBUG=-all wineboot --init)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)

gtest_discover_tests(end_to_end_tests TEST_PREFIX "wine64."
  DISCOVERY_TIMEOUT 30
  PROPERTIES
    ENVIRONMENT "ECHO_SERVER_COMMAND=sh ${CMAKE_BINARY_DIR}/wine_server.sh"
    FIXTURES_REQUIRED wine
    RESOURCE_LOCK port_9001
    TIMEOUT 180)
