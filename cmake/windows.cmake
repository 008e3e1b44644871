# The Windows launcher made on Linux: build/windows/vesnaro-launcher.exe, cross-built by
# cmake/windows-cross.cmake in a folder of its own, kept from run to run. `windows` builds it
# (lib/, src/ and the launcher, warnings as errors) and lays it at build/windows.
set(VESNARO_WINDOWS_DIR ${CMAKE_BINARY_DIR}/windows)
set(VESNARO_WINDOWS_EXE ${VESNARO_WINDOWS_DIR}/vesnaro-launcher.exe)
set(VESNARO_WINDOWS_JOBS ${VESNARO_MACOS_JOBS} CACHE STRING
    "Parallel compiles of the Windows cross build")
# Configured on every run (quick once the cache exists); the outer make's job server is not the
# inner one's.
add_custom_target(windows
  COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${VESNARO_WINDOWS_DIR}
          -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/windows-cross.cmake
          -DCMAKE_BUILD_TYPE=Release -DVESNARO_TESTS=ON --log-level=WARNING
          -DVESNARO_BOOST_INCLUDE_DIR=${VESNARO_CROSS_BOOST_INCLUDE_DIR}
  COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
          ${CMAKE_COMMAND} --build ${VESNARO_WINDOWS_DIR} -j ${VESNARO_WINDOWS_JOBS}
          --target vesnaro-launcher
  COMMENT "Windows cross build in ${VESNARO_WINDOWS_DIR}"
  VERBATIM)
# The Windows build's own tests, beside the launcher, for ctest (tests/windows).
add_custom_target(windows_tests
  COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
          ${CMAKE_COMMAND} --build ${VESNARO_WINDOWS_DIR} -j ${VESNARO_WINDOWS_JOBS}
  COMMENT "Windows cross build's tests in ${VESNARO_WINDOWS_DIR}"
  VERBATIM)
add_dependencies(windows_tests windows)
