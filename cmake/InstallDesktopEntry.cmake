# Run by `cmake --install`: writes the desktop entry with Exec set to the
# installed executable, so that links open the installed station whether or
# not its folder is on PATH. Expects ZELMORANT_DESKTOP_ENTRY_SOURCE,
# ZELMORANT_BINDIR and ZELMORANT_DATADIR (relative to the install prefix).
set(_binary "${CMAKE_INSTALL_PREFIX}/${ZELMORANT_BINDIR}/zelmorant-station")
# Desktop-entry quoting: the path in double quotes with \ " ` $ escaped by a
# backslash, % doubled (field codes), then every backslash doubled for the
# entry's string escapes.
string(REPLACE "\\" "\\\\" _quoted "${_binary}")
foreach(c "\"" "`" "$")
  string(REPLACE "${c}" "\\${c}" _quoted "${_quoted}")
endforeach()
string(REPLACE "%" "%%" _quoted "${_quoted}")
string(REPLACE "\\" "\\\\" _quoted "${_quoted}")

file(READ "${ZELMORANT_DESKTOP_ENTRY_SOURCE}" _entry)
# Read as text, not as a CMake list: the entry's lists end in semicolons.
string(REGEX MATCH "\nExec=[^\n]*" _exec "\n${_entry}")
string(REPLACE "${_exec}" "\nExec=\"${_quoted}\" %u" _entry "\n${_entry}")
string(SUBSTRING "${_entry}" 1 -1 _entry)

if(IS_ABSOLUTE "${ZELMORANT_DATADIR}")
  set(_dir "$ENV{DESTDIR}${ZELMORANT_DATADIR}/applications")
else()
  set(_dir "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${ZELMORANT_DATADIR}/applications")
endif()
set(_file "${_dir}/zelmorant-station.desktop")
message(STATUS "Installing: ${_file}")
file(MAKE_DIRECTORY "${_dir}")
file(WRITE "${_file}" "${_entry}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${_file}")
