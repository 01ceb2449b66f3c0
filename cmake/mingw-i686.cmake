# Cross toolchain for the 32-bit Windows build (quorvex.dll, PE32 i686) with
# Debian's mingw-w64 packages (g++-mingw-w64-i686).
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake
#
# Debian ships every mingw compiler in two thread models.  The library starts
# no threads, so the win32 model is the default: its runtime has no
# libwinpthread to drag in.  QUORVEX_MINGW_THREADS=posix selects the other one.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUORVEX_MINGW_TRIPLE i686-w64-mingw32)
if(NOT DEFINED QUORVEX_MINGW_THREADS)
  if(DEFINED ENV{QUORVEX_MINGW_THREADS})
    set(QUORVEX_MINGW_THREADS $ENV{QUORVEX_MINGW_THREADS})
  else()
    set(QUORVEX_MINGW_THREADS win32)
  endif()
endif()
set(QUORVEX_MINGW_THREADS ${QUORVEX_MINGW_THREADS} CACHE STRING
  "Thread model of the mingw-w64 compilers (win32 or posix)")

# Compilers by their full names, so the result does not depend on which model
# update-alternatives currently points the plain names at.
set(_qvx_suffix -${QUORVEX_MINGW_THREADS})
find_program(CMAKE_C_COMPILER NAMES ${QUORVEX_MINGW_TRIPLE}-gcc${_qvx_suffix} ${QUORVEX_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${QUORVEX_MINGW_TRIPLE}-g++${_qvx_suffix} ${QUORVEX_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${QUORVEX_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_AR NAMES ${QUORVEX_MINGW_TRIPLE}-gcc-ar${_qvx_suffix} ${QUORVEX_MINGW_TRIPLE}-ar REQUIRED)
find_program(CMAKE_RANLIB NAMES ${QUORVEX_MINGW_TRIPLE}-gcc-ranlib${_qvx_suffix} ${QUORVEX_MINGW_TRIPLE}-ranlib REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${QUORVEX_MINGW_TRIPLE}-objdump)

# Libraries and headers come from the mingw sysroot only; build tools from the
# build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and DLL of this build must run on a bare Windows (or Wine)
# that has none of the GCC runtime DLLs: libgcc, libstdc++ and, with the posix
# model, winpthread are linked in statically.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++ -static")

# Programs built here can be started on the build machine through Wine.
find_program(QUORVEX_WINE NAMES wine)
if(QUORVEX_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORVEX_WINE})
endif()
