# The library as it is installed, and the Python module.
#
# graytools_compare_archive is one static archive, libgraytools_compare.a,
# of every layer the library needs (the PGM module, the images, the
# passes, the comparison, the tree, the merge and their reporters, and the
# library's own calls), compiled again
# position-independent so that it links into shared objects too (the
# Python module): the layers' own archives are built for the programs,
# -fPIE where they are linked -static-pie. One archive, because a consumer
# then links one name and needs to know nothing of the layers; static,
# because the layers' names stand in the global namespace and a shared
# library would export them all, or need a version script and an ABI kept
# from version to version. It needs libpng and the threads library, which
# the package config and graytools.pc name.
set(gray_library_layers graytools_pgm graytools_image graytools_passes graytools_ssim graytools_noise graytools_comparison graytools_tree
  graytools_merge graytools_reporters graytools_compare)
set(gray_library_sources)
foreach(layer IN LISTS gray_library_layers)
  list(APPEND gray_library_sources ${GRAY_${layer}_SOURCES})
endforeach()
add_library(graytools_compare_archive STATIC ${gray_library_sources})
set_target_properties(graytools_compare_archive PROPERTIES OUTPUT_NAME graytools_compare
  ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/library EXPORT_NAME compare
  POSITION_INDEPENDENT_CODE ON)
# After the directory's -fPIE, so that it wins.
target_compile_options(graytools_compare_archive PRIVATE -fPIC)
foreach(layer IN LISTS gray_library_layers)
  target_include_directories(graytools_compare_archive PRIVATE
    $<TARGET_PROPERTY:${layer},INCLUDE_DIRECTORIES>)
  target_compile_definitions(graytools_compare_archive PRIVATE
    $<TARGET_PROPERTY:${layer},COMPILE_DEFINITIONS>)
endforeach()
target_include_directories(graytools_compare_archive PUBLIC
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(graytools_compare_archive PUBLIC cxx_std_17)
target_link_libraries(graytools_compare_archive PUBLIC PNG::PNG Threads::Threads)
add_library(graytools::compare ALIAS graytools_compare_archive)

if(GRAY_INSTALL)
  include(CMakePackageConfigHelpers)
  set(gray_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/graytools)
  install(TARGETS graytools_compare_archive EXPORT graytools_targets COMPONENT library
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/include/graytools/compare.h COMPONENT library
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/graytools)
  install(EXPORT graytools_targets NAMESPACE graytools:: FILE graytools-targets.cmake
    DESTINATION ${gray_cmake_dir} COMPONENT library)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/library/graytools-config.cmake.in
    ${PROJECT_BINARY_DIR}/library/graytools-config.cmake INSTALL_DESTINATION ${gray_cmake_dir})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/library/graytools-config-version.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/library/graytools-config.cmake
    ${PROJECT_BINARY_DIR}/library/graytools-config-version.cmake
    DESTINATION ${gray_cmake_dir} COMPONENT library)
  # The prefix from where graytools.pc lies, so that an install under
  # another prefix (cmake --install --prefix) finds its files.
  file(RELATIVE_PATH gray_pc_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  configure_file(${PROJECT_SOURCE_DIR}/library/graytools.pc.in
    ${PROJECT_BINARY_DIR}/library/graytools.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/library/graytools.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT library)
  install(FILES ${PROJECT_SOURCE_DIR}/man/graytools-compare.3 COMPONENT library
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)
endif()

# The Python module graytools (python/): built where pybind11 and Python's
# headers are found, importable from build/python, installed into Python's
# dist-packages (GRAY_PYTHON_DIR, below the prefix).
if(NOT GRAY_FUZZ)
  if(EXISTS /usr/bin/python3 AND NOT Python_EXECUTABLE)
    set(Python_EXECUTABLE /usr/bin/python3)
  endif()
  set(PYBIND11_FINDPYTHON ON)
  find_package(Python COMPONENTS Interpreter Development.Module QUIET)
  if(Python_Development.Module_FOUND)
    find_package(pybind11 CONFIG QUIET)
  endif()
  if(gray_sanitized)
    # Python itself is not built with them, and their runtime must be
    # loaded before anything else.
    message(STATUS "The Python module graytools is left out: the sanitizers' runtime cannot load into Python")
  elseif(NOT Python_Development.Module_FOUND)
    message(STATUS "The Python module graytools is left out: no Python headers (apt-get install python3-dev)")
  elseif(NOT pybind11_FOUND)
    message(STATUS "The Python module graytools is left out: no pybind11 (apt-get install pybind11-dev)")
  else()
    pybind11_add_module(graytools_python MODULE ${PROJECT_SOURCE_DIR}/python/core.cpp)
    target_link_libraries(graytools_python PRIVATE graytools_compare_archive)
    set_target_properties(graytools_python PROPERTIES OUTPUT_NAME _core
      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/python/graytools)
    foreach(part __init__.py dask.py)
      configure_file(${PROJECT_SOURCE_DIR}/python/graytools/${part}
        ${PROJECT_BINARY_DIR}/python/graytools/${part} COPYONLY)
    endforeach()
    set(GRAY_PYTHON_BUILT ON)
    if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
      set(gray_python_default lib/python3/dist-packages)
    else()
      set(gray_python_default lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages)
    endif()
    set(GRAY_PYTHON_DIR ${gray_python_default} CACHE STRING
      "Where the Python module is installed, below the prefix")
    if(GRAY_INSTALL)
      install(TARGETS graytools_python LIBRARY DESTINATION ${GRAY_PYTHON_DIR}/graytools
        COMPONENT python)
      install(FILES ${PROJECT_SOURCE_DIR}/python/graytools/__init__.py
        ${PROJECT_SOURCE_DIR}/python/graytools/dask.py DESTINATION ${GRAY_PYTHON_DIR}/graytools COMPONENT python)
    endif()
  endif()
endif()
