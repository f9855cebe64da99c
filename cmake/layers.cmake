# graycmp's layers, bottom first. A layer links only those before it, so
# that a higher layer's folder is never on a lower one's include path and an
# include upward fails to compile; configuring fails on a link that goes up
# or round (CMake itself lets static libraries link in a circle).
#
# The tree, the merge and the reporters stand side by side on the
# comparison: the tree and the merge drive the reporters only through the
# interface in comparison/reporter.h, and the reporters, last of the three,
# use neither of them. graycmp's own sources (its options, modes and
# overlap checks) are the program's, over all three. graytools_compare is
# the library of include/graytools/compare.h, over the comparison (and,
# privately, the tree, the merge and the JSON Lines reporter for
# compare_trees and merge_trees).
# graytools_tool is what the programs' mains share, used by none of the
# layers.
# Each is named graytools_..., as every target of the project is, so that a
# project taking this one in with add_subdirectory() keeps its own names.
set(GRAY_LAYERS graytools_pgm graytools_samples graytools_image graytools_passes graytools_ssim
  graytools_noise graytools_comparison graytools_tree graytools_merge graytools_reporters
  graytools_compare graytools_tool)

# gray_layer(NAME [FOLDERS folder...] [SOURCES file...] [HEADERS file...]
#            [USES layer...] [PRIVATE_USES layer...])
# Makes the static library NAME of SOURCES (paths from the top of the
# project), with FOLDERS as its public include folders, linking USES publicly
# (the layers its headers include) and PRIVATE_USES privately; without
# SOURCES, an interface library of HEADERS, the only headers of FOLDERS that
# are its own. Targets not in GRAY_LAYERS (PNG::PNG, Threads::Threads) may
# be used by any layer. Sets GRAY_<NAME>_SOURCES, the sources with their
# full paths, for the fuzz build's twins.
#
# Each layer is also a line of the global property GRAY_LAYER_TABLE,
# "layer|NAME|FOLDERS|USES|PRIVATE_USES|SOURCES|HEADERS" (lists
# comma-separated), from which tests/check-layers learns which folder may
# include which.
function(gray_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "FOLDERS;SOURCES;HEADERS;USES;PRIVATE_USES")
  if(L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "gray_layer(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
  endif()
  list(FIND GRAY_LAYERS ${name} own)
  if(own EQUAL -1)
    message(FATAL_ERROR "${name} is not one of GRAY_LAYERS")
  endif()
  foreach(used IN LISTS L_USES L_PRIVATE_USES)
    list(FIND GRAY_LAYERS ${used} at)
    if(at GREATER_EQUAL own)
      message(FATAL_ERROR "${name} may not use ${used}: a layer uses only those below it")
    endif()
  endforeach()
  set(row layer ${name})
  foreach(field FOLDERS USES PRIVATE_USES SOURCES HEADERS)
    string(REPLACE ";" "," items "${L_${field}}")
    list(APPEND row "${items}")
  endforeach()
  string(REPLACE ";" "|" row "${row}")
  set_property(GLOBAL APPEND PROPERTY GRAY_LAYER_TABLE "${row}")
  list(TRANSFORM L_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  list(TRANSFORM L_FOLDERS PREPEND ${PROJECT_SOURCE_DIR}/)
  if(NOT L_SOURCES)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${L_FOLDERS})
    target_link_libraries(${name} INTERFACE ${L_USES})
    return()
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  if(L_FOLDERS)
    target_include_directories(${name} PUBLIC ${L_FOLDERS})
  endif()
  target_link_libraries(${name} PUBLIC ${L_USES} PRIVATE ${L_PRIVATE_USES})
  set(GRAY_${name}_SOURCES ${L_SOURCES} PARENT_SCOPE)
endfunction()
