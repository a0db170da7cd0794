# Cross build for Windows x86-64 with Debian's mingw-w64 (posix thread model, for std::thread):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The programs are linked statically, so they run under Wine or on Windows without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUOR_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUOR_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUOR_MINGW_TRIPLE}-windres)

# Libraries and headers from the mingw-w64 tree only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUOR_MINGW_TRIPLE})
# The libraries cross-built by scripts/windeps (-DQUOR_WINDEPS=<folder>, or the environment),
# searched before the mingw-w64 tree; try_compile projects see the same folder.
if(NOT QUOR_WINDEPS AND DEFINED ENV{QUOR_WINDEPS})
  set(QUOR_WINDEPS $ENV{QUOR_WINDEPS})
endif()
if(QUOR_WINDEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUOR_WINDEPS})
  list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUOR_WINDEPS)
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread inside the .exe.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# ctest runs the test programs through Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
