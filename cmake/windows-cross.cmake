# The Windows build made on Linux: the project's own CMake build with Debian's mingw-w64 g++
# (the posix thread model, for std::thread), linked statically so the .exe loads only Windows'
# own DLLs:
#   cmake -S . -B build/windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-cross.cmake
# The tests run under Wine (cmake/wine-run.sh), in a Wine prefix of the build folder's own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(mingw x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER ${mingw}-g++-posix REQUIRED)
find_program(CMAKE_C_COMPILER ${mingw}-gcc-posix REQUIRED)  # GoogleTest's project() asks for C
find_program(CMAKE_RC_COMPILER ${mingw}-windres REQUIRED)
find_program(VESNARO_WINDOWS_OBJDUMP ${mingw}-objdump REQUIRED)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# No libstdc++, libgcc or winpthread DLL beside the .exe: a player has none of them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Boost, fmt and GoogleTest come from the Linux host as for the macOS build
# (cmake/cross-deps.cmake), never through /usr/include.
set(VESNARO_WINDOWS_CROSS ON)
