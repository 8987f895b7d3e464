# station_module(<name> [DEPS <module>...] [LIBS <target>...] [WRAPPER <script>]
#                [TIMEOUT <seconds>])
#
# A module is the folder src/<name> (its own files only; a subfolder such as
# transport/usb is a module of its own). Its sources form the static library
# zm_<name> (slashes become underscores), linked to the libraries of DEPS.
# The sources in tests/<name> form the GoogleTest executable test_<name>,
# run by ctest, through WRAPPER when given (e.g. a private D-Bus session),
# when ZELMORANT_BUILD_TESTS is on, each within TIMEOUT (default 120 s).
function(station_module name)
  cmake_parse_arguments(ARG "" "WRAPPER;TIMEOUT" "DEPS;LIBS" ${ARGN})
  string(REPLACE "/" "_" id "${name}")
  file(GLOB _srcs CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  set(_deps)
  foreach(d IN LISTS ARG_DEPS)
    string(REPLACE "/" "_" did "${d}")
    list(APPEND _deps zm_${did})
  endforeach()
  if(_srcs)
    add_library(zm_${id} STATIC ${_srcs})
    target_compile_options(zm_${id} PRIVATE ${ZELMORANT_WARNINGS})
    target_link_libraries(zm_${id} PUBLIC zelmorant_base ${_deps} ${ARG_LIBS})
  else()
    add_library(zm_${id} INTERFACE)
    target_link_libraries(zm_${id} INTERFACE zelmorant_base ${_deps} ${ARG_LIBS})
  endif()
  list(JOIN ARG_DEPS "," _dep_names)
  set_property(GLOBAL APPEND PROPERTY ZELMORANT_MODULES "${name}:${_dep_names}")

  if(NOT ZELMORANT_BUILD_TESTS)
    return()
  endif()
  station_tests(${id} tests/${name} LIBS zm_${id} WRAPPER "${ARG_WRAPPER}" TIMEOUT "${ARG_TIMEOUT}")
endfunction()

# station_tests(<id> <dir> [LIBS <target>...] [WRAPPER <script>] [TIMEOUT <seconds>])
#
# The sources in <dir> (relative to the source root) form the GoogleTest
# executable test_<id>, linked to LIBS and the test support, run by ctest
# through WRAPPER when given, each test within TIMEOUT (default 120 s): a
# deadline against a hang, for a loaded two-core machine.
function(station_tests id dir)
  cmake_parse_arguments(ARG "" "WRAPPER;TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _tests)
    return()
  endif()
  add_executable(test_${id} ${_tests})
  target_compile_options(test_${id} PRIVATE ${ZELMORANT_WARNINGS})
  target_link_libraries(test_${id} PRIVATE
    ${ARG_LIBS} zelmorant_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  if(ZELMORANT_SANITIZE)
    target_sources(test_${id} PRIVATE ${CMAKE_SOURCE_DIR}/tests/sanitize/openssl_at_exit.cpp)
  endif()
  if(ARG_WRAPPER)
    set_target_properties(test_${id} PROPERTIES
      CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/${ARG_WRAPPER})
  endif()
  gtest_discover_tests(test_${id} NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# A test that each module's DEPS are exactly the modules its sources include.
function(station_module_dependency_test)
  get_property(_modules GLOBAL PROPERTY ZELMORANT_MODULES)
  string(REPLACE ";" "\n" _lines "${_modules}")
  string(REPLACE ":" "=" _lines "${_lines}")
  set(_list ${CMAKE_BINARY_DIR}/module_dependencies.list)
  file(CONFIGURE OUTPUT ${_list} CONTENT "${_lines}\n")
  add_test(NAME module_dependencies
    COMMAND ${CMAKE_COMMAND} -DLIST=${_list} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}/src
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckModuleDependencies.cmake)
endfunction()
