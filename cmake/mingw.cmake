# What the MinGW-w64 toolchain files share: clang and lld (LLVM 16) for MINGW_TRIPLE, over the
# MinGW-w64 runtime and GCC 12's runtime and C++ library (posix thread model, which GoogleTest
# needs). LLVM rather than GCC because only it gives what Windows tools and scanners read: a
# CodeView PDB matched to each binary, Control Flow Guard and CET compatibility. CTest runs the
# resulting programs under Wine (set up by the top-level CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Windows)

set(QEL_LLVM_BIN /usr/lib/llvm-16/bin CACHE PATH "LLVM 16's tools: clang, lld, llvm-readobj, llvm-pdbutil")
set(CMAKE_C_COMPILER ${QEL_LLVM_BIN}/clang)
set(CMAKE_CXX_COMPILER ${QEL_LLVM_BIN}/clang++)
set(CMAKE_C_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${MINGW_TRIPLE})
set(CMAKE_RC_COMPILER ${MINGW_TRIPLE}-windres)
set(CMAKE_DLLTOOL ${MINGW_TRIPLE}-dlltool)
set(CMAKE_OBJDUMP /usr/bin/${MINGW_TRIPLE}-objdump CACHE FILEPATH "The architecture's objdump (GNU binutils)")

# clang finds the GCC beside the runtime by a folder named for its version, lib/gcc/<triple>/12;
# Debian names it 12-posix, which clang does not take for a version. So the sysroot is a folder of
# links that names it as clang expects (GCC's crtbegin.o and crtend.o, which register the exception
# tables of 32-bit programs, its libraries and its C++ headers, and the runtime), made by
# tools/bootstrap.sh at one path on every machine: the PDBs record the runtime's paths.
set(CMAKE_SYSROOT /usr/local/lib/qelaltf/mingw-sysroot/${MINGW_TRIPLE})
if(NOT EXISTS ${CMAKE_SYSROOT}/${MINGW_TRIPLE}/lib OR NOT EXISTS ${QEL_LLVM_BIN}/ld.lld)
  message(FATAL_ERROR "the Windows toolchain is not installed: no ${CMAKE_SYSROOT} or no "
                      "${QEL_LLVM_BIN}/ld.lld. Run tools/bootstrap.sh (every make target does) and configure again.")
endif()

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
