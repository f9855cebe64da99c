# The Debian package and the tarball: cpack -G DEB (or -G TGZ) in the build
# tree makes graytools_VERSION_ARCH.deb with the programs in /usr/bin, the
# manual pages gzipped in /usr/share/man/man1, and the copyright file and
# changelog in /usr/share/doc/graytools.

set(GRAY_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/graytools)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${GRAY_DOC_DIR})
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND gzip -9n < ${PROJECT_SOURCE_DIR}/packaging/changelog > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(graytools_package_files ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.gz DESTINATION ${GRAY_DOC_DIR})

# The programs are linked statically on purpose (see GRAY_STATIC).
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME graytools)

set(CPACK_PACKAGE_NAME graytools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "graytools developers")
set(CPACK_PACKAGE_CONTACT "graytools developers <graytools@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "image-regression checker for greyscale PGM and PNG images")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/check-tools.cmake)
# CPack puts the summary first and indents every line below it by one space.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "Small command-line programs for greyscale images, made for shells,
scripts and continuous integration, above all for image-regression checks:
.
 - graycmp checks an image against its reference: binary PGM of 8 or 16
   bits and greyscale PNG of every bit depth, with tolerances, gates on
   the number or ratio of differing pixels or on the SSIM, masks and
   ignored regions, every metric (count, ratio, largest difference, MAE,
   RMSE, PSNR, SSIM, bounding box) as a stable JSON result, and
   difference images in PGM or PNG;
 - in tree mode it compares whole folders on every core, in shards across
   machines whose results --merge joins, writes JUnit, GitHub and Markdown
   reports for CI and an HTML report for review, and with --update makes
   the actual images the new baselines;
 - graydelta writes the absolute difference of two 8-bit PGM images and
   counts differing pixels;
 - grayminus, graymax and graymaskmax combine two 8-bit PGM images;
 - graydump lists the samples as rows of decimal numbers.
.
Every output appears whole or not at all.")
set(CPACK_GENERATOR "DEB;TGZ")
# The programs, their pages and the package's files (installed without a
# component); the library (components library and python) is for
# developers, who install it with cmake --install.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};graytools;Unspecified;/")
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
include(CPack)
