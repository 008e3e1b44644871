# The macOS build made on Linux: the project's own CMake build with zig's clang, which carries
# the macOS SDK headers and libSystem stubs, for one architecture per build folder:
#   cmake -S . -B build-macos-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/macos-cross.cmake \
#         -DVESNARO_MACOS_ARCH=arm64
# zig comes from the pinned npm package (scripts/deps.sh installs it); cmake/bundle.cmake drives
# both architectures and merges them into the universal bundle.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT VESNARO_MACOS_ARCH)
  set(VESNARO_MACOS_ARCH arm64)
endif()
if(NOT CMAKE_OSX_DEPLOYMENT_TARGET)
  set(CMAKE_OSX_DEPLOYMENT_TARGET 11.0)
endif()
if(VESNARO_MACOS_ARCH STREQUAL "arm64")
  set(zig_arch aarch64)
elseif(VESNARO_MACOS_ARCH STREQUAL "x86_64")
  set(zig_arch x86_64)
else()
  message(FATAL_ERROR "VESNARO_MACOS_ARCH is arm64 or x86_64, not '${VESNARO_MACOS_ARCH}'")
endif()
set(CMAKE_SYSTEM_PROCESSOR ${VESNARO_MACOS_ARCH})
set(CMAKE_OSX_ARCHITECTURES ${VESNARO_MACOS_ARCH})
# Every compile and link names the same minimum macOS, so LC_BUILD_VERSION says what the bundle's
# Info.plist says (zig's own default would be a newer one).
set(CMAKE_CXX_COMPILER_TARGET ${zig_arch}-macos.${CMAKE_OSX_DEPLOYMENT_TARGET})
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESNARO_MACOS_ARCH CMAKE_OSX_DEPLOYMENT_TARGET)

set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)  # GoogleTest's project() asks for C
set(CMAKE_C_COMPILER_TARGET ${CMAKE_CXX_COMPILER_TARGET})
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "Archive indexer")
# CMake's Darwin platform wants install_name_tool even with nothing to install.
include(${CMAKE_CURRENT_LIST_DIR}/llvm-tool.cmake)
vesnaro_find_llvm_tool(CMAKE_INSTALL_NAME_TOOL llvm-install-name-tool REQUIRED)

# The host's Boost and fmt headers are reached through a folder of their own (CMakeLists.txt),
# never through /usr/include, so no glibc header can stand in for a macOS one.
set(VESNARO_MACOS_CROSS ON)
# zig's driver cannot write a precompiled header ("language 'h' is unsupported").
set(CMAKE_DISABLE_PRECOMPILE_HEADERS ON)
