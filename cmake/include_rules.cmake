# cmake -DROOT=folder -P include_rules.cmake: fails, naming each offence, when a source of the
# tree under ROOT walks around the layers (cmake/layers.cmake) by an include the compiler
# resolves beside the including file instead of through a layer's include folder:
# - a relative include ("../platform/posix/fd.h", "./x.h"), anywhere;
# - a bare one ("fd.h") outside tests/, whose helpers sit beside the tests that use them.
# The tree's folders are those with a CMakeLists.txt; a build folder inside it has none.
cmake_minimum_required(VERSION 3.25)  # the policies of the tree's own build
if(NOT ROOT)
  message(FATAL_ERROR "usage: cmake -DROOT=folder -P include_rules.cmake")
endif()

set(offences "")
file(GLOB folders LIST_DIRECTORIES true ${ROOT}/*)
foreach(folder IN LISTS folders)
  if(NOT EXISTS ${folder}/CMakeLists.txt)
    continue()
  endif()
  get_filename_component(area ${folder} NAME)
  file(GLOB_RECURSE sources ${folder}/*.cpp ${folder}/*.h)
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH shown ${ROOT} ${source})
    foreach(include IN LISTS includes)
      if(include MATCHES "\"\\.\\.?/")
        list(APPEND offences "${shown}: a relative include: ${include}")
      elseif(NOT area STREQUAL "tests" AND NOT include MATCHES "\"[^\"]+/[^\"]+\"")
        list(APPEND offences "${shown}: a bare include: ${include}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(offences)
  list(JOIN offences "\n  " shown)
  message(FATAL_ERROR "includes that walk around the layers; name a header by its path in the "
    "tree, through a layer the target uses:\n  ${shown}")
endif()
