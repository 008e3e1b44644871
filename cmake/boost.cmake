# Boost, header-only (Asio and Beast): the system's, 1.81 or newer, or the headers in the folder
# VESNARO_BOOST_INCLUDE_DIR names, which make test points at the newest release Debian ships so
# the project is built against two. Sets Boost_INCLUDE_DIRS.
set(VESNARO_BOOST_INCLUDE_DIR "" CACHE PATH "Compile against the Boost headers in this folder")
if(VESNARO_BOOST_INCLUDE_DIR)
  set(version_header ${VESNARO_BOOST_INCLUDE_DIR}/boost/version.hpp)
  if(NOT EXISTS ${version_header})
    message(FATAL_ERROR "VESNARO_BOOST_INCLUDE_DIR: no boost/version.hpp in ${VESNARO_BOOST_INCLUDE_DIR}")
  endif()
  file(STRINGS ${version_header} version_line REGEX "^#define BOOST_VERSION [0-9]+$")
  string(REGEX REPLACE ".* " "" version ${version_line})
  if(version LESS 108100)
    message(FATAL_ERROR "Boost ${version} in ${VESNARO_BOOST_INCLUDE_DIR}: 1.81 or newer is needed")
  endif()
  math(EXPR minor "${version} / 100 % 1000")
  message(STATUS "Boost 1.${minor} headers from ${VESNARO_BOOST_INCLUDE_DIR}")
  set(Boost_INCLUDE_DIRS ${VESNARO_BOOST_INCLUDE_DIR})
else()
  # CMake 3.30 and later find Boost through its own package file; older ones through FindBoost.
  if(POLICY CMP0167)
    cmake_policy(SET CMP0167 NEW)
  endif()
  find_package(Boost 1.81 REQUIRED)
endif()
