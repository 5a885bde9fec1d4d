# Precompiled headers: the standard headers (and, for the tests, GoogleTest and
# GoogleMock) are compiled once for all libraries and once for all test
# programs instead of once per source file, which is a large part of each
# file's compile time. Only headers that are not ours go in, so a change to a
# project header rebuilds what it did before. The base library (which every
# other links) compiles the libraries' header, and the targets declared after
# it reuse that; the assets, declared first, have one source file and go
# without. The tests' header is made by a target of its own, as each test
# program names its own test data folder in a macro, and g++ uses a header
# only where the macros it was made with are the same. Only
# g++ is asked to: clang refuses a header whose macros differ from the
# command line's, and the fuzz build is its only user here.
option(ORVINTA_PCH "Precompile the standard and test-framework headers" ON)
set(ORVINTA_PCH_HEADERS
  <algorithm> <array> <atomic> <bit> <charconv> <chrono> <cmath> <cstddef> <cstdint>
  <cstdio> <cstdlib> <cstring> <deque> <expected> <functional> <limits> <map> <memory>
  <mutex> <optional> <set> <span> <string> <string_view> <tuple> <type_traits>
  <unordered_map> <unordered_set> <utility> <variant> <vector>)

# orvinta_precompile_headers(<target> <first target of the kind> [<header> ...])
#
# The first target compiles the header; a later one reuses it; one declared
# before the first gets none.
function(orvinta_precompile_headers target first)
  if(NOT ORVINTA_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(target STREQUAL first)
    target_precompile_headers(${target} PRIVATE ${ORVINTA_PCH_HEADERS} ${ARGN})
  elseif(TARGET ${first})
    target_precompile_headers(${target} REUSE_FROM ${first})
  endif()
endfunction()

# orvinta_add_library(<name> LEVEL <n> SOURCES ... [DEPS <package> ...] [LIBS <target> ...])
#
# Declares the static library orvinta_<name> for src/<name>/. LEVEL is the
# subsystem the package belongs to (0 for the base layer). A package may link
# only packages of its own or a lower level that are already declared, so the
# graph is acyclic and calls go only downward; a violation stops configuration.
function(orvinta_add_library name)
  cmake_parse_arguments(ARG "" "LEVEL" "SOURCES;DEPS;LIBS" ${ARGN})
  if(NOT DEFINED ARG_LEVEL)
    message(FATAL_ERROR "orvinta_add_library(${name}): LEVEL is required")
  endif()
  set(target orvinta_${name})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(${target} PUBLIC cxx_std_23)
  orvinta_precompile_headers(${target} orvinta_base)
  set_property(GLOBAL PROPERTY ORVINTA_LEVEL_${name} ${ARG_LEVEL})
  foreach(dep IN LISTS ARG_DEPS)
    get_property(dep_level GLOBAL PROPERTY ORVINTA_LEVEL_${dep})
    if(NOT TARGET orvinta_${dep} OR "${dep_level}" STREQUAL "")
      message(FATAL_ERROR "orvinta_${name} depends on orvinta_${dep}, which is not declared before it")
    endif()
    if(dep_level GREATER ARG_LEVEL)
      message(FATAL_ERROR "orvinta_${name} (subsystem ${ARG_LEVEL}) may not depend on orvinta_${dep} (subsystem ${dep_level})")
    endif()
    target_link_libraries(${target} PUBLIC orvinta_${dep})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${target} PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# orvinta_add_test(<package> SOURCES ... [DEPS <package> ...])
#
# One GoogleTest executable per package, tests/<package>/, registered with CTest.
function(orvinta_add_test package)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  set(target orvinta_${package}_test)
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE orvinta_${package} GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${target} PRIVATE orvinta_${dep})
  endforeach()
  if(ARG_LIBS)
    target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  endif()
  target_compile_definitions(${target} PRIVATE ORVINTA_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  # The shared test pieces are included as "support/...".
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Cases are written as designated initializers that name only what differs.
  target_compile_options(${target} PRIVATE -Wno-missing-field-initializers)
  if(NOT TARGET orvinta_test_pch)
    set(source ${CMAKE_BINARY_DIR}/orvinta_test_pch.cc)
    file(CONFIGURE OUTPUT ${source} CONTENT "")
    add_library(orvinta_test_pch OBJECT ${source})
    target_link_libraries(orvinta_test_pch PRIVATE orvinta_base GTest::gtest GTest::gmock)
    target_compile_options(orvinta_test_pch PRIVATE -Wno-missing-field-initializers)
    orvinta_precompile_headers(orvinta_test_pch orvinta_test_pch <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  orvinta_precompile_headers(${target} orvinta_test_pch)
  add_test(NAME ${package} COMMAND ${target})
endfunction()
