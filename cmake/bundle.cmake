# The application bundle a work ships with: build/Vesnaro.app/Contents/{MacOS/vesnaro-launcher,
# Info.plist}. Placed in an exported work folder, the launcher serves the folder that holds it.
set(VESNARO_BUNDLE_DIR ${CMAKE_BINARY_DIR}/Vesnaro.app)
set(VESNARO_MACOS_MINIMUM 11.0)
if(CMAKE_OSX_DEPLOYMENT_TARGET)
  set(VESNARO_MACOS_MINIMUM ${CMAKE_OSX_DEPLOYMENT_TARGET})
endif()
# The names packaging/Info.plist.in reads; on macOS CMake fills them from the target's properties.
set(MACOSX_BUNDLE_EXECUTABLE_NAME vesnaro-launcher)
set(MACOSX_BUNDLE_GUI_IDENTIFIER com.vesnaro.web-launcher)
set(MACOSX_BUNDLE_BUNDLE_NAME Vesnaro)
set(MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION})
set(MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})

if(APPLE)
  # CMake names a bundle's folder after its executable, so it is staged and then copied under
  # its shipping name.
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
    DEPENDS vesnaro_bundle_app
    COMMENT "Laying out ${VESNARO_BUNDLE_DIR}"
    VERBATIM)
else()
  # The same tree from the plain executable, so the bundle can be built and tried here too.
  set(plist_stage ${CMAKE_BINARY_DIR}/bundle-stage/Info.plist)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/Info.plist.in ${plist_stage})
  set(bundle_executable ${VESNARO_BUNDLE_DIR}/Contents/MacOS/vesnaro-launcher)
  set(bundle_plist ${VESNARO_BUNDLE_DIR}/Contents/Info.plist)
  add_custom_command(
    OUTPUT ${bundle_executable} ${bundle_plist}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${VESNARO_BUNDLE_DIR}/Contents/MacOS
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:vesnaro-launcher> ${bundle_executable}
    COMMAND ${CMAKE_COMMAND} -E copy ${plist_stage} ${bundle_plist}
    DEPENDS vesnaro-launcher ${plist_stage}
    COMMENT "Laying out ${VESNARO_BUNDLE_DIR}"
    VERBATIM)
  add_custom_target(bundle DEPENDS ${bundle_executable} ${bundle_plist})
endif()
