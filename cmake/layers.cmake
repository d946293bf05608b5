# Layers as build targets. A layer's headers are seen by another target only through the
# layer's own include folder in the build tree, which holds links to just the headers the layer
# lists, under their paths in the source tree ("platform/dos.h"). There is no include path to
# the source tree itself, so a file can include only the headers of the layers its target
# uses: a wrong include is a compile error.
#
# add_layer(NAME STATIC|OBJECT|INTERFACE [SOURCES file...] [HEADERS file...] [USES target...])
#   HEADERS are the layer's headers, relative to the current folder; USES the layers (and
#   libraries) it builds on, passed on to whatever uses this one.
function(add_layer name kind)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;HEADERS;USES")
  set(include_root ${PROJECT_BINARY_DIR}/layers/${name})
  file(REMOVE_RECURSE ${include_root})  # no link left to a header the layer no longer lists
  foreach(header IN LISTS arg_HEADERS)
    set(source ${CMAKE_CURRENT_SOURCE_DIR}/${header})
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "${name}: no header ${header}")
    endif()
    file(RELATIVE_PATH path ${PROJECT_SOURCE_DIR} ${source})
    get_filename_component(folder ${include_root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${source} ${include_root}/${path} SYMBOLIC)
  endforeach()

  if(kind STREQUAL "INTERFACE")
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  else()
    add_library(${name} ${kind} ${arg_SOURCES})
    set(scope PUBLIC)
  endif()
  if(arg_HEADERS)
    target_include_directories(${name} ${scope} ${include_root})
  endif()
  if(arg_USES)
    target_link_libraries(${name} ${scope} ${arg_USES})
  endif()
endfunction()

# add_program(NAME ABOUT file USES layer...): a program on the virtual PC. Its ABOUT source,
# what it tells the start-up for --help, is compiled apart, seeing only program_about.h and the
# shared help texts; the program's code (USES) and the host's start-up are linked with it.
function(add_program name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "ABOUT" "USES")
  add_library(${name}_about OBJECT ${arg_ABOUT})
  target_link_libraries(${name}_about PRIVATE pc_program_about help_texts)
  add_executable(${name} $<TARGET_OBJECTS:${name}_about>)
  target_link_libraries(${name} PRIVATE ${arg_USES} help_texts pc_host_start)
endfunction()

# compile_for_size(file...): code that runs once, at start-up, at the end or on a failure,
# compiled for size rather than speed (not in a Debug build). A running program's code is
# resident nearly whole, since the kernel maps the file's pages around each one it touches, so
# the code's size is resident memory; the code a program runs for every byte keeps the build's
# own optimisation.
function(compile_for_size)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    PROPERTIES COMPILE_OPTIONS $<$<NOT:$<CONFIG:Debug>>:-Os>)
endfunction()

# Every build checks that no source walks around the layers by a relative or bare include,
# which the compiler resolves beside the including file (cmake/include_rules.cmake).
add_custom_target(include_rules ALL
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/include_rules.cmake
  COMMENT "Checking that every include goes through a layer"
  VERBATIM)
