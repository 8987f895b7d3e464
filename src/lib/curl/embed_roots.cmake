# cmake -DLIST=<file listing PEM files> -DOUTPUT=<source> -P embed_roots.cmake
# Writes a C++ source defining zelmorant::curl::root_certificates() as the
# concatenation of the listed certificates.
file(STRINGS "${LIST}" _files ENCODING UTF-8)
set(_all "")
set(_count 0)
foreach(_file IN LISTS _files)
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "trusted certificate file not found: ${_file}")
  endif()
  file(READ "${_file}" _pem)
  if(NOT _pem MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "not a PEM certificate file: ${_file}")
  endif()
  string(APPEND _all "${_pem}\n")
  math(EXPR _count "${_count} + 1")
endforeach()
file(WRITE "${OUTPUT}.pem" "${_all}")
file(READ "${OUTPUT}.pem" _hex HEX)
file(REMOVE "${OUTPUT}.pem")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _hex "${_hex}")
string(REGEX REPLACE "((0x..,){32})" "\\1\n" _hex "${_hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${_count} certificate files; do not edit.
#include \"lib/curl/root_certificates.hpp\"

namespace zelmorant::curl {
namespace {
const unsigned char kRoots[] = {
${_hex}
};
}  // namespace

std::string_view root_certificates() {
    return {reinterpret_cast<const char*>(kRoots), sizeof kRoots};
}

}  // namespace zelmorant::curl
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
