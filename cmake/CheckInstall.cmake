# cmake -DBUILD_DIR=<build> -DPREFIX=<scratch prefix> -DBINDIR=<bin> -DDATADIR=<share>
#       -P CheckInstall.cmake
#
# Installs the build into PREFIX and checks that the executable, the desktop
# entry (link handler, Exec at the installed path) and the icon are in place.
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

set(binary "${PREFIX}/${BINDIR}/zelmorant-station")
set(entry "${PREFIX}/${DATADIR}/applications/zelmorant-station.desktop")
set(icon "${PREFIX}/${DATADIR}/icons/hicolor/512x512/apps/zelmorant-station.png")
foreach(f IN ITEMS "${binary}" "${entry}" "${icon}")
  if(NOT EXISTS "${f}")
    message(FATAL_ERROR "not installed: ${f}\n${output}")
  endif()
endforeach()
execute_process(COMMAND test -f "${binary}" -a -x "${binary}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "not an executable file: ${binary}")
endif()

# Read as text, not as a CMake list: the entry's lists end in semicolons.
file(READ "${entry}" text)
function(expect_line want)
  string(FIND "\n${text}" "\n${want}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed desktop entry lacks the line ${want}:\n${text}")
  endif()
endfunction()
expect_line("Type=Application")
expect_line("Exec=\"${binary}\" %u")
expect_line("Icon=zelmorant-station")
expect_line("MimeType=x-scheme-handler/zelmorant-station;")
file(REMOVE_RECURSE "${PREFIX}")
