# Cross build for 64-bit Windows with Debian's MinGW-w64, POSIX thread model (std::thread and std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(NOX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NOX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NOX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${NOX_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${NOX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Test programs run under Wine (ctest, and GoogleTest's discovery at test time).
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
