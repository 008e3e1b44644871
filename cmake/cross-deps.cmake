# What the macOS and Windows cross builds (cmake/macos-cross.cmake, cmake/windows-cross.cmake) take
# from the Linux host: the header-only Boost and fmt, and GoogleTest compiled from its sources,
# since no build of it for either system exists here. The headers sit in a folder of their own:
# -I/usr/include would let glibc's headers answer for the target's. VESNARO_BOOST_INCLUDE_DIR,
# when the outer build passes one, names other Boost headers than the host's (a Mac's Homebrew
# ships the newest release); VESNARO_HOST_FMT_DIR (cache) points the build at another fmt.
if(VESNARO_BOOST_INCLUDE_DIR)
  set(VESNARO_HOST_BOOST_DIR ${VESNARO_BOOST_INCLUDE_DIR})
else()
  find_path(VESNARO_HOST_BOOST_DIR boost/version.hpp PATHS /usr/include NO_DEFAULT_PATH
            NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endif()
find_path(VESNARO_HOST_FMT_DIR fmt/format.h PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(Boost_INCLUDE_DIRS ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${Boost_INCLUDE_DIRS})
file(REMOVE ${Boost_INCLUDE_DIRS}/boost)  # a link left by an earlier configure
file(CREATE_LINK ${VESNARO_HOST_BOOST_DIR}/boost ${Boost_INCLUDE_DIRS}/boost SYMBOLIC)
file(CREATE_LINK ${VESNARO_HOST_FMT_DIR}/fmt ${Boost_INCLUDE_DIRS}/fmt SYMBOLIC)

add_library(fmt::fmt-header-only INTERFACE IMPORTED)
set_target_properties(fmt::fmt-header-only PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${Boost_INCLUDE_DIRS}
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)

# GoogleTest from Debian's source package, built by the cross compiler in this build folder.
function(vesnaro_cross_gtest)
  find_path(VESNARO_GTEST_SOURCE_DIR CMakeLists.txt PATHS /usr/src/googletest/googletest
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${VESNARO_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()
