# The unit suites of the Windows build, run under Wine by ctest (the toolchain's emulator,
# cmake/wine-run.sh). Each program is one ctest entry and starts once: Wine's start-up costs
# about a second, so one start per test, as gtest_discover_tests makes, would take many minutes.
# A test file that needs Unix calls or the Unix-only fixtures (its includes say so) is left out
# here and listed at configure time; NAME_windows_test.cpp is Windows' own. wine_e2e.py (beside
# this file) drives the .exe end to end.
set(unix_only [[#include <(sys/|unistd|poll|netinet|arpa|signal|csignal|spawn|fcntl|dirent)|tests/support/(os|process|socket_pair|temp_file|launched_service)\.hpp]])

function(vesnaro_windows_sources var)
  set(kept "")
  foreach(file IN LISTS ${var})
    file(READ ${file} text)
    if(text MATCHES "${unix_only}" AND NOT file MATCHES "_windows_test\\.cpp$")
      file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${file})
      message(STATUS "Windows build leaves out ${shown} (Unix calls or fixtures)")
    else()
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

set(support_sources ${CMAKE_CURRENT_SOURCE_DIR}/support/loopback.cpp
                    ${CMAKE_CURRENT_SOURCE_DIR}/support/masked_date.cpp
                    ${CMAKE_CURRENT_SOURCE_DIR}/support/recording_writer.cpp
                    ${CMAKE_CURRENT_SOURCE_DIR}/support/temp_tree.cpp)
add_library(vesnaro_test_support STATIC ${support_sources})
target_link_libraries(vesnaro_test_support PUBLIC vesnaro_core vesnaro_fs vesnaro_net vesnaro_http
                                                  GTest::gtest
                                           PRIVATE vesnaro_warnings)
target_include_directories(vesnaro_test_support PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(vesnaro_test_support PUBLIC
  VESNARO_LAUNCHER_PATH="$<TARGET_FILE:vesnaro-launcher>"
  VESNARO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

function(vesnaro_windows_test_program name dir)
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  vesnaro_windows_sources(sources)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} vesnaro_test_support GTest::gtest_main
                                        vesnaro_warnings)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS unit)
endfunction()

vesnaro_windows_test_program(test_core lib vesnaro_core)
vesnaro_windows_test_program(test_net lib/net vesnaro_net)
vesnaro_windows_test_program(test_http lib/http vesnaro_http)
vesnaro_windows_test_program(test_mime lib/mime vesnaro_mime)
vesnaro_windows_test_program(test_fs lib/fs vesnaro_fs)
vesnaro_windows_test_program(test_serve lib/serve vesnaro_serve)
vesnaro_windows_test_program(test_launcher src vesnaro_launcher_parts)

# Wine makes no links for a Windows program, so the rooted open's link cases read a tree made
# here beforehand, through Wine's Z: drive.
set(link_tree ${CMAKE_BINARY_DIR}/link-tree)
add_test(NAME link_tree COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/make_link_tree.sh ${link_tree})
set_tests_properties(link_tree PROPERTIES FIXTURES_SETUP windows_links LABELS unit)
set_tests_properties(test_fs PROPERTIES FIXTURES_REQUIRED windows_links)
target_compile_definitions(test_fs PRIVATE VESNARO_LINK_TREE="Z:${link_tree}")
