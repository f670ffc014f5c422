# What the MinGW-w64 toolchain files share: clang and lld (LLVM 16) for MINGW_TRIPLE, over the
# MinGW-w64 runtime and GCC 12's runtime and C++ library (posix thread model, which GoogleTest
# needs). LLVM rather than GCC because only it gives what Windows tools and scanners read: a
# CodeView PDB matched to each binary, Control Flow Guard and CET compatibility. CTest runs the
# resulting programs under Wine (set up by the top-level CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)

set(QEL_LLVM_BIN /usr/lib/llvm-16/bin)
set(CMAKE_C_COMPILER ${QEL_LLVM_BIN}/clang)
set(CMAKE_CXX_COMPILER ${QEL_LLVM_BIN}/clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP ${MINGW_TRIPLE}-objdump)
# What reads the PDBs and the load configuration: the release's checks and the symbolization test.
set(QEL_LLVM_READOBJ ${QEL_LLVM_BIN}/llvm-readobj)
set(QEL_LLVM_PDBUTIL ${QEL_LLVM_BIN}/llvm-pdbutil)
set(QEL_LLVM_SYMBOLIZER ${QEL_LLVM_BIN}/llvm-symbolizer)

# clang finds the GCC beside the runtime by a folder named for its version, lib/gcc/<triple>/12;
# Debian names it 12-posix, which clang does not take for a version. So the build tree gets a
# sysroot of links that names it as clang expects: GCC's crtbegin.o and crtend.o (which register
# the exception tables of 32-bit programs), its libraries and its C++ headers, and the runtime.
file(GLOB QEL_GCC_DIR LIST_DIRECTORIES true /usr/lib/gcc/${MINGW_TRIPLE}/*-posix)
list(SORT QEL_GCC_DIR COMPARE NATURAL ORDER DESCENDING)
list(GET QEL_GCC_DIR 0 QEL_GCC_DIR)
string(REGEX REPLACE "^.*/([0-9]+)-posix$" "\\1" QEL_GCC_VERSION "${QEL_GCC_DIR}")
if(NOT QEL_GCC_VERSION MATCHES "^[0-9]+$")
  message(FATAL_ERROR "no GCC of the posix thread model for ${MINGW_TRIPLE} in /usr/lib/gcc/${MINGW_TRIPLE} "
                      "(package g++-mingw-w64-*-posix; make bootstrap installs it)")
endif()
set(QEL_MINGW_SYSROOT ${CMAKE_BINARY_DIR}/mingw-sysroot)
file(MAKE_DIRECTORY ${QEL_MINGW_SYSROOT}/lib/gcc/${MINGW_TRIPLE})
file(CREATE_LINK ${QEL_GCC_DIR} ${QEL_MINGW_SYSROOT}/lib/gcc/${MINGW_TRIPLE}/${QEL_GCC_VERSION} SYMBOLIC)
file(CREATE_LINK /usr/${MINGW_TRIPLE} ${QEL_MINGW_SYSROOT}/${MINGW_TRIPLE} SYMBOLIC)
set(CMAKE_SYSROOT ${QEL_MINGW_SYSROOT})

# lld 16 (clang takes the first lld on the PATH otherwise). libstdc++ of the posix thread model
# calls winpthreads, which the GCC driver adds by itself; lld takes an archive wherever it stands
# on the line, and links only what is called.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "--ld-path=${QEL_LLVM_BIN}/ld.lld -lpthread")
endforeach()

set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
