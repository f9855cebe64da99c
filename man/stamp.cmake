# cmake -DPAGE=... -DOUT=... -DVERSION=... -P stamp.cmake
# Writes the manual page PAGE gzipped to OUT, with the project's version
# after "graytools" in its title line, so that the version is set in one
# place (project() in CMakeLists.txt) and no page can fall behind it.
file(READ "${PAGE}" text)
string(REPLACE "\"graytools\" \"User Commands\"" "\"graytools ${VERSION}\" \"User Commands\"" stamped
  "${text}")
if(stamped STREQUAL text)
  message(FATAL_ERROR "${PAGE}: no \"graytools\" in its title line")
endif()
file(WRITE "${OUT}.page" "${stamped}")
execute_process(COMMAND gzip -9n INPUT_FILE "${OUT}.page" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
file(REMOVE "${OUT}.page")
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "gzip failed on ${PAGE}")
endif()
