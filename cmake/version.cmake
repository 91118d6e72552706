# Writes the header that names the build's version: the project version, and
# after a "+" what `git describe --always --dirty` says of the source tree.
# Run at every build (cmake -P), it rewrites the header only when the text
# changes, so an unchanged tree rebuilds nothing. Without git or outside a
# work tree (a source tarball) the version is the project version alone.
#   cmake -DSRC=<source dir> -DOUT=<header> -DVERSION=<x.y.z> -P version.cmake
set(describe "")
find_program(GIT git)
if(GIT AND EXISTS "${SRC}/.git")
  # --no-optional-locks: never take the index lock that a concurrent commit
  # in the same tree needs.
  execute_process(COMMAND "${GIT}" --no-optional-locks -C "${SRC}" describe --always --dirty
                  OUTPUT_VARIABLE describe ERROR_QUIET RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    set(describe "")
  endif()
endif()
if(describe STREQUAL "")
  set(full "${VERSION}")
else()
  set(full "${VERSION}+${describe}")
endif()
set(text "// Generated at build time by cmake/version.cmake.\n#pragma once\n#define TARNWICK_VERSION \"${full}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
