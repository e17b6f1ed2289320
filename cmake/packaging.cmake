# Packages through CPack: a .deb on Linux, a .zip with the .exe and a short
# text on Windows. The version is the project's.
set(CPACK_PACKAGE_NAME echo-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "echo_server developers")
set(ECHO_MAINTAINER "echo_server developers <maintainers@echo-server.invalid>"
  CACHE STRING "The packages' maintainer, as a name and address")
set(CPACK_PACKAGE_CONTACT ${ECHO_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "console TCP echo server on port 9001, with a verifying load generator")
set(CPACK_PACKAGE_DESCRIPTION
  "echo_server listens on TCP port 9001 of every IPv4 interface and sends
back, unchanged, every byte its clients send, serving up to 63 clients from
one thread. Each block received is shown on the console (in Spanish) with
the client's socket value.
.
echo_bench drives any TCP echo server with many connections, in ping-pong
or streaming mode, checks every echoed byte, and reports messages and
megabytes per second, round-trip latency and, optionally, the server's own
processor time per unit of work. echo_bench_plot draws its latency
percentiles and its figures over time as pictures (with python3-matplotlib).")

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
    set(ECHO_WINDOWS_FLAVOUR "64-bit")
    set(ECHO_WINDOWS_FLAVOUR_ES "64 bits")
  else()
    set(CPACK_SYSTEM_NAME win32)
    set(ECHO_WINDOWS_FLAVOUR "32-bit")
    set(ECHO_WINDOWS_FLAVOUR_ES "32 bits")
  endif()
  # Beside the .exe, as text files Windows opens: CR LF line ends. The
  # Spanish one, LEAME.txt, is UTF-8 with a byte-order mark, by which every
  # Notepad knows its accents.
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows-readme.txt
    ${CMAKE_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows-leame.txt
    ${CMAKE_BINARY_DIR}/LEAME.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/LICENSE.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt ${CMAKE_BINARY_DIR}/LEAME.txt
    ${CMAKE_BINARY_DIR}/LICENSE.txt DESTINATION .)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION net)
  # The shared libraries' packages, from the binaries themselves, and
  # the plotter's interpreter; its matplotlib is only recommended, since
  # nothing else needs it and the plotter says what to install.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS python3)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS python3-matplotlib)

  # What Debian expects beside the programs: the copyright in its
  # machine-readable form, a changelog and manual pages, compressed as
  # Debian compresses them (no name or time stamp, so that the same sources
  # give the same package); the service unit, which nothing enables.
  set(doc share/doc/echo-server)
  set(generated ${CMAKE_BINARY_DIR}/packaging)
  function(add_gzipped source destination)
    file(RELATIVE_PATH relative ${generated} ${source})
    string(MAKE_C_IDENTIFIER ${relative} target)
    add_custom_command(OUTPUT ${source}.gz
      COMMAND gzip -9nc ${source} > ${source}.gz
      DEPENDS ${source} VERBATIM)
    add_custom_target(${target}_gz ALL DEPENDS ${source}.gz)
    install(FILES ${source}.gz DESTINATION ${destination})
  endfunction()
  # The manual pages in English, and in Spanish, the console's language,
  # where man finds them under a Spanish locale (UTF-8, as Debian installs
  # translated pages).
  foreach(page echo_server.1 echo_bench.1 echo_bench_plot.1)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/${page}.in
      ${generated}/${page} @ONLY)
    add_gzipped(${generated}/${page} share/man/man1)
    configure_file(${PROJECT_SOURCE_DIR}/packaging/es/${page}.in
      ${generated}/es/${page} @ONLY)
    add_gzipped(${generated}/es/${page} share/man/es/man1)
  endforeach()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
    ${generated}/changelog @ONLY)
  add_gzipped(${generated}/changelog ${doc})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/echo-server.service
    DESTINATION lib/systemd/system)
endif()
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
include(CPack)
