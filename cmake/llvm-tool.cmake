# An LLVM tool under its plain name, or else the newest of the versioned ones Debian installs
# (llvm-lipo-19, /usr/lib/llvm-19/bin/llvm-lipo): its llvm package links plain names for only
# some tools, and which release it brings differs from system to system.
function(vesnaro_find_llvm_tool var tool)
  file(GLOB versioned /usr/bin/${tool}-[0-9]*)
  set(names ${tool})
  list(SORT versioned COMPARE NATURAL ORDER DESCENDING)
  foreach(path IN LISTS versioned)
    get_filename_component(name ${path} NAME)
    list(APPEND names ${name})
  endforeach()
  file(GLOB folders LIST_DIRECTORIES true /usr/lib/llvm-[0-9]*/bin)
  list(SORT folders COMPARE NATURAL ORDER DESCENDING)
  find_program(${var} NAMES ${names} HINTS ${folders} ${ARGN})
endfunction()
