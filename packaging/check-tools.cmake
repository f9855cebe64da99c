# Read by cpack for each generator it runs (CPACK_PROJECT_CONFIG_FILE).
# The Debian package's Depends come from dpkg-shlibdeps (graycmp takes the
# shared libpng and zlib): without it CPack would make a package that
# depends on nothing, so the package build stops instead.
cmake_policy(SET CMP0109 NEW)  # a program must be executable to be found
if(CPACK_GENERATOR STREQUAL "DEB")
  find_program(GRAY_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT GRAY_DPKG_SHLIBDEPS)
    message(FATAL_ERROR "dpkg-shlibdeps not found (apt-get install dpkg-dev): it works out the "
      "package's Depends, libpng and zlib for graycmp among them; without it the package would "
      "depend on nothing")
  endif()
endif()
