# Cross-compiling for 64-bit Windows with the mingw-w64 toolchain (the POSIX
# thread flavour, so that std::thread and std::mutex are there).
#
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# Libraries built for Windows (SDL2, libpng, GoogleTest) are looked for below
# the prefix named by the environment variable TBQ_WIN_PREFIX, by default
# $HOME/.cache/tbq-win/prefix (tools/build-windows.sh fills it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TBQ_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TBQ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TBQ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TBQ_MINGW_TRIPLE}-windres)

if(DEFINED ENV{TBQ_WIN_PREFIX})
  set(TBQ_WIN_PREFIX $ENV{TBQ_WIN_PREFIX})
else()
  set(TBQ_WIN_PREFIX $ENV{HOME}/.cache/tbq-win/prefix)
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${TBQ_MINGW_TRIPLE} ${TBQ_WIN_PREFIX})
set(CMAKE_PREFIX_PATH ${TBQ_WIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes and the thread library are linked in, so that a
# program needs no DLL of the toolchain beside it (SDL2.dll is the only one).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs run under wine when it is installed.
find_program(TBQ_WINE NAMES wine)
if(TBQ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TBQ_WINE})
endif()

# zlib from Debian's mingw-w64 package, linked in.
set(ZLIB_LIBRARY /usr/${TBQ_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "zlib for Windows, static")
set(ZLIB_INCLUDE_DIR /usr/${TBQ_MINGW_TRIPLE}/include CACHE PATH "zlib headers for Windows")

# g++ on Linux always sees the POSIX maths constants (M_PI ...); mingw's
# headers hide them in strict ISO mode unless asked.
set(CMAKE_CXX_FLAGS_INIT "-D_USE_MATH_DEFINES")
