# The libcurl wrapper and its compiled-in root certificates.
station_module(lib/curl DEPS common lib/openssl LIBS CURL::libcurl OpenSSL::SSL)

set(ZELMORANT_MOZILLA_CA_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
  "Debian's Mozilla root certificates, embedded at build time")
file(GLOB _zm_root_cas CONFIGURE_DEPENDS "${ZELMORANT_MOZILLA_CA_DIR}/*.crt")
list(SORT _zm_root_cas)
if(NOT _zm_root_cas)
  message(FATAL_ERROR "no root certificates in ${ZELMORANT_MOZILLA_CA_DIR} (install ca-certificates)")
endif()
set(_zm_root_inputs ${_zm_root_cas})
if(ZELMORANT_EXTRA_CA_FILE)
  list(APPEND _zm_root_inputs "${ZELMORANT_EXTRA_CA_FILE}")
endif()
set(_zm_root_list "${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates.list")
set(_zm_root_source "${CMAKE_CURRENT_BINARY_DIR}/generated/root_certificates.cpp")
string(REPLACE ";" "\n" _zm_root_lines "${_zm_root_inputs}")
file(CONFIGURE OUTPUT "${_zm_root_list}" CONTENT "${_zm_root_lines}\n")
add_custom_command(
  OUTPUT "${_zm_root_source}"
  COMMAND ${CMAKE_COMMAND} -DLIST=${_zm_root_list} -DOUTPUT=${_zm_root_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  DEPENDS ${_zm_root_inputs} "${_zm_root_list}" ${CMAKE_CURRENT_LIST_DIR}/embed_roots.cmake
  COMMENT "Embedding the trusted root certificates"
  VERBATIM)
target_sources(zm_lib_curl PRIVATE "${_zm_root_source}")
if(TARGET test_lib_curl)
  # The tests compare the embedded roots with their sources.
  target_compile_definitions(test_lib_curl PRIVATE
    ZELMORANT_MOZILLA_CA_DIR_FOR_TEST="${ZELMORANT_MOZILLA_CA_DIR}"
    ZELMORANT_EXTRA_CA_FILE_FOR_TEST="${ZELMORANT_EXTRA_CA_FILE}")
endif()
