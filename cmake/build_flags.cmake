# Every compiler and linker flag of the build, in one place: warnings, the
# sanitizers, the hardening a Debian package is expected to carry, and what
# makes two builds of the same sources give the same programs.

add_compile_options(-Wall -Wextra)
if(ECHO_WERROR)
  add_compile_options(-Werror)
endif()

if(ECHO_SANITIZE)
  # Any report stops the process, so that no test can pass over one.
  set(sanitizers -fsanitize=address,undefined -fno-sanitize-recover=all)
  add_compile_options(${sanitizers} -fno-omit-frame-pointer)
  add_link_options(${sanitizers})
endif()

# What Debian's dpkg-buildflags gives with hardening=+all: -O2, bounds-checked
# C library calls, stack protection, position-independent programs and
# relocations made read-only before the program starts.
option(ECHO_HARDEN "Build with the hardening flags of a Debian package" ON)
if(ECHO_HARDEN AND NOT WIN32)
  include(CheckPIESupported)
  check_pie_supported()
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
  string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")
  add_compile_options(-fstack-protector-strong -fstack-clash-protection)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
    # Debian 12's start files carry no CET marking, so the programs are not
    # marked either; the code is ready for the day they are.
    add_compile_options(-fcf-protection)
  endif()
  # The checked calls need the optimiser (without it the C library warns,
  # and the warning is an error); the sanitizers check the same calls
  # themselves, and better.
  if(NOT ECHO_SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

if(MINGW)
  # Windows loads the .exe at a random address and never runs its data
  # (ASLR and DEP; the 64-bit one with the whole address space for ASLR).
  # Recent linkers mark it so by default: said here so that no default can
  # take it away.
  add_link_options(LINKER:--dynamicbase LINKER:--nxcompat)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    add_link_options(LINKER:--high-entropy-va)
  endif()
  # The link time in the header would make every build a different file.
  add_link_options(LINKER:--no-insert-timestamp)
endif()

# The same sources give the same programs wherever they are built: no path
# of the source or build tree is recorded in them.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
  -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
