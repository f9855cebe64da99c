# The library as it is installed, and the Python module.
#
# graytools_compare_archive is one static archive, libgraytools_compare.a,
# of every layer the library needs (the PGM module, the images, the
# passes, the comparison and the library's own calls), compiled again
# position-independent so that it links into shared objects too (the
# Python module): the layers' own archives are built for the programs,
# -fPIE where they are linked -static-pie. One archive, because a consumer
# then links one name and needs to know nothing of the layers; static,
# because the layers' names stand in the global namespace and a shared
# library would export them all, or need a version script and an ABI kept
# from version to version. It needs libpng and the threads library, which
# the package config and graytools.pc name.
set(gray_library_layers pgm grayimage graypasses grayssim graynoise graycomparison
  graytools_compare)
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
