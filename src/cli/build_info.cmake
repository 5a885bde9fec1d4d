# Writes the build's version and commit into OUT from IN; the file is
# rewritten only when they change, so that an unchanged commit rebuilds
# nothing. Run with: cmake -DSRC=<repo> -DIN=<template> -DOUT=<file>
# -DORVINTA_VERSION=<version> -P build_info.cmake
set(ORVINTA_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${SRC}
                  OUTPUT_VARIABLE ORVINTA_COMMIT
                  OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    set(ORVINTA_COMMIT "")
  endif()
endif()
configure_file(${IN} ${OUT}.tmp @ONLY)
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
