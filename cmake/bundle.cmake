# The application bundle a work ships with: build/Vesnaro.app/Contents/{MacOS/vesnaro-launcher,
# Info.plist}. Placed in an exported work folder, the launcher serves the folder that holds it.
# On a Mac it is this build's own universal launcher; on Linux the two macOS cross builds
# (cmake/macos-cross.cmake), one per architecture, merged by llvm-lipo.
set(VESNARO_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Vesnaro.app)
# The names packaging/Info.plist.in reads; on macOS CMake fills them from the target's properties.
set(MACOSX_BUNDLE_EXECUTABLE_NAME vesnaro-launcher)
set(MACOSX_BUNDLE_GUI_IDENTIFIER com.vesnaro.web-launcher)
set(MACOSX_BUNDLE_BUNDLE_NAME Vesnaro)
set(MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
set(MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
# Half the cores, at most 8, for each of the two cross builds.
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR jobs "${cores} / 2")
if(jobs LESS 1)
  set(jobs 1)
elseif(jobs GREATER 8)
  set(jobs 8)
endif()
set(VESNARO_MACOS_JOBS ${jobs} CACHE STRING "Parallel compiles of the macOS bundle's build")

if(APPLE)
  # CMake names a bundle's folder after its executable, so it is staged and then copied under
  # its shipping name. The linker's ad-hoc signature on arm64 is kept: nothing strips after it.
  add_executable(vesnaro_bundle_app MACOSX_BUNDLE EXCLUDE_FROM_ALL src/entry.cpp)
  target_link_libraries(vesnaro_bundle_app PRIVATE vesnaro_launcher_parts vesnaro_warnings)
  set_target_properties(vesnaro_bundle_app PROPERTIES
    OUTPUT_NAME ${MACOSX_BUNDLE_EXECUTABLE_NAME}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bundle-stage
    MACOSX_BUNDLE_INFO_PLIST ${CMAKE_SOURCE_DIR}/packaging/Info.plist.in
    MACOSX_BUNDLE_GUI_IDENTIFIER ${MACOSX_BUNDLE_GUI_IDENTIFIER}
    MACOSX_BUNDLE_BUNDLE_NAME ${MACOSX_BUNDLE_BUNDLE_NAME}
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${MACOSX_BUNDLE_SHORT_VERSION_STRING}
    MACOSX_BUNDLE_BUNDLE_VERSION ${MACOSX_BUNDLE_BUNDLE_VERSION})
  add_custom_target(bundle
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${VESNARO_BUNDLE_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_directory $<TARGET_BUNDLE_DIR:vesnaro_bundle_app>
            ${VESNARO_BUNDLE_DIR}
    COMMENT "Laying out ${VESNARO_BUNDLE_DIR}"
    VERBATIM)
  add_dependencies(bundle vesnaro_bundle_app)
  return()
endif()

# The cross builds live in this build folder, one per architecture, and are reused from run to
# run. `macos` builds both (lib/, src/, the launcher and the tests meant for a Mac); a compile
# error or warning in either fails it.
set(VESNARO_MACOS_ARCHS arm64 x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/llvm-tool.cmake)
vesnaro_find_llvm_tool(VESNARO_LIPO llvm-lipo)
set(macos_launchers "")
foreach(arch IN LISTS VESNARO_MACOS_ARCHS)
  set(dir ${CMAKE_BINARY_DIR}/macos-${arch})
  # Configured on every run (quick once the cache exists), so a changed deployment target or
  # build type reaches it; the outer make's job server is not the inner one's.
  add_custom_target(macos_${arch}
    COMMAND ${CMAKE_COMMAND} -S ${CMAKE_SOURCE_DIR} -B ${dir}
            -DCMAKE_TOOLCHAIN_FILE=${CMAKE_SOURCE_DIR}/cmake/macos-cross.cmake
            -DVESNARO_MACOS_ARCH=${arch}
            -DCMAKE_OSX_DEPLOYMENT_TARGET=${CMAKE_OSX_DEPLOYMENT_TARGET}
            -DCMAKE_BUILD_TYPE=Release -DVESNARO_TESTS=ON --log-level=WARNING
            -DVESNARO_BOOST_INCLUDE_DIR=${VESNARO_CROSS_BOOST_INCLUDE_DIR}
    COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS --unset=MFLAGS --unset=MAKELEVEL
            ${CMAKE_COMMAND} --build ${dir} -j ${VESNARO_MACOS_JOBS}
    COMMENT "macOS ${arch} cross build in ${dir}"
    VERBATIM)
  list(APPEND macos_launchers ${dir}/vesnaro-launcher)
endforeach()
add_custom_target(macos)
foreach(arch IN LISTS VESNARO_MACOS_ARCHS)
  add_dependencies(macos macos_${arch})
endforeach()

set(plist_stage ${CMAKE_BINARY_DIR}/bundle-stage/Info.plist)
configure_file(${CMAKE_SOURCE_DIR}/packaging/Info.plist.in ${plist_stage})
set(bundle_executable ${VESNARO_BUNDLE_DIR}/Contents/MacOS/vesnaro-launcher)
add_custom_target(bundle
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${VESNARO_BUNDLE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VESNARO_BUNDLE_DIR}/Contents/MacOS
  # lipo copies each slice whole, so the arm64 slice keeps the linker's ad-hoc signature.
  COMMAND ${VESNARO_LIPO} -create ${macos_launchers} -output ${bundle_executable}
  COMMAND ${CMAKE_COMMAND} -E copy ${plist_stage} ${VESNARO_BUNDLE_DIR}/Contents/Info.plist
  COMMENT "Laying out ${VESNARO_BUNDLE_DIR} (universal macOS launcher)"
  VERBATIM)
add_dependencies(bundle macos)
