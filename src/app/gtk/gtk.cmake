# The desktop shell: GTK 3 window with WebKitGTK, AppIndicator tray, the
# embedded page, and the zelmorant-station executable. The core library does
# not link any of it.

pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xtst)
find_program(NODE_EXECUTABLE node REQUIRED)
find_program(NPM_EXECUTABLE npm REQUIRED)

set(ZELMORANT_PAGE_DIR ${CMAKE_SOURCE_DIR}/page)
set(ZELMORANT_PAGE_OUT ${CMAKE_BINARY_DIR}/page)
set(ZELMORANT_PAGE_DIST ${ZELMORANT_PAGE_OUT}/dist)
set(ZELMORANT_ICON ${CMAKE_SOURCE_DIR}/data/icons/zelmorant-station.png)

# The names of the page's three files, shared with Vite, the page tests and
# the shell's tests.
configure_file(${ZELMORANT_PAGE_DIR}/assets.json ${ZELMORANT_PAGE_OUT}/assets.json COPYONLY)
file(READ ${ZELMORANT_PAGE_DIR}/assets.json _page_asset_names)
foreach(role IN ITEMS page script style)
  string(JSON ZELMORANT_PAGE_${role} GET "${_page_asset_names}" ${role})
endforeach()
set(ZELMORANT_PAGE_ASSETS
  ${ZELMORANT_PAGE_DIST}/${ZELMORANT_PAGE_page}
  ${ZELMORANT_PAGE_DIST}/${ZELMORANT_PAGE_script}
  ${ZELMORANT_PAGE_DIST}/${ZELMORANT_PAGE_style})

# The page is built in the build tree: its sources are copied from page/ to
# ${ZELMORANT_PAGE_OUT}, where npm installs its packages and Vite writes
# dist/. The checkout is only read.
configure_file(${ZELMORANT_PAGE_DIR}/package.json ${ZELMORANT_PAGE_OUT}/package.json COPYONLY)
configure_file(${ZELMORANT_PAGE_DIR}/package-lock.json ${ZELMORANT_PAGE_OUT}/package-lock.json COPYONLY)

# The page's packages, installed from the lock file when it changes or when
# they are missing (npm keeps its own record of an install in node_modules).
set(ZELMORANT_PAGE_INSTALLED ${ZELMORANT_PAGE_OUT}/node_modules/.package-lock.json)
add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_INSTALLED}
  COMMAND ${NPM_EXECUTABLE} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${ZELMORANT_PAGE_OUT}
  DEPENDS ${ZELMORANT_PAGE_OUT}/package.json ${ZELMORANT_PAGE_OUT}/package-lock.json
  COMMENT "Installing the page's npm packages"
  VERBATIM)

file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS ${ZELMORANT_PAGE_DIR}/src/* ${ZELMORANT_PAGE_DIR}/test/*)
set(ZELMORANT_PAGE_COPIED ${ZELMORANT_PAGE_OUT}/sources.stamp)
add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_COPIED}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ZELMORANT_PAGE_OUT}/src ${ZELMORANT_PAGE_OUT}/test
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${ZELMORANT_PAGE_DIR}/src ${ZELMORANT_PAGE_OUT}/src
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${ZELMORANT_PAGE_DIR}/test ${ZELMORANT_PAGE_OUT}/test
  COMMAND ${CMAKE_COMMAND} -E copy ${ZELMORANT_PAGE_DIR}/index.html ${ZELMORANT_PAGE_DIR}/vite.config.js
          ${ZELMORANT_PAGE_OUT}
  COMMAND ${CMAKE_COMMAND} -E touch ${ZELMORANT_PAGE_COPIED}
  DEPENDS ${_page_sources} ${ZELMORANT_PAGE_DIR}/index.html ${ZELMORANT_PAGE_DIR}/vite.config.js
  COMMENT "Copying the station page's sources"
  VERBATIM)

add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_ASSETS}
  COMMAND ${NODE_EXECUTABLE} node_modules/vite/bin/vite.js build
          --outDir ${ZELMORANT_PAGE_DIST} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${ZELMORANT_PAGE_OUT}
  DEPENDS ${ZELMORANT_PAGE_INSTALLED} ${ZELMORANT_PAGE_COPIED} ${ZELMORANT_PAGE_OUT}/assets.json
  COMMENT "Building the station page"
  VERBATIM)
# The page built with its test files in place: scripts/test runs `npm test`
# in ${ZELMORANT_PAGE_OUT}.
add_custom_target(page ALL DEPENDS ${ZELMORANT_PAGE_ASSETS})

add_executable(zelmorant_embed_assets src/app/gtk/embed/embed_assets.cpp)
target_compile_options(zelmorant_embed_assets PRIVATE ${ZELMORANT_WARNINGS})
target_link_libraries(zelmorant_embed_assets PRIVATE zm_common zm_lib_openssl PkgConfig::BROTLI stb)

add_custom_command(
  OUTPUT ${ZELMORANT_PAGE_OUT}/embedded_assets.cpp
  COMMAND zelmorant_embed_assets ${ZELMORANT_PAGE_OUT}/embedded_assets.cpp ${ZELMORANT_PAGE_DIST} ${ZELMORANT_ICON}
          ${ZELMORANT_PAGE_page} ${ZELMORANT_PAGE_script} ${ZELMORANT_PAGE_style}
  DEPENDS zelmorant_embed_assets ${ZELMORANT_PAGE_ASSETS} ${ZELMORANT_ICON}
  COMMENT "Embedding the station page and icon"
  VERBATIM)

# The window tests find a hang themselves (a wait without progress ends them
# within a minute); their ctest deadline only bounds a run, and the memory
# test's 13,000 page calls took over ten minutes on two cores beside a build.
station_module(app/gtk DEPS common config db lib/gio lib/openssl/random lib/posix lib/spawn physical app
  LIBS PkgConfig::WEBKITGTK PkgConfig::GTK3 PkgConfig::APPINDICATOR PkgConfig::BROTLI
  WRAPPER tests/app/gtk/with-display TIMEOUT 1800)
target_sources(zm_app_gtk PRIVATE ${ZELMORANT_PAGE_OUT}/embedded_assets.cpp)

add_executable(zelmorant-station src/main.cpp)
target_compile_options(zelmorant-station PRIVATE ${ZELMORANT_WARNINGS})
target_link_libraries(zelmorant-station PRIVATE zm_app_gtk)
set_target_properties(zelmorant-station PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

if(TARGET test_app_gtk)
  target_link_libraries(test_app_gtk PRIVATE PkgConfig::X11)
  target_compile_definitions(test_app_gtk PRIVATE
    ZELMORANT_STATION_BINARY="$<TARGET_FILE:zelmorant-station>"
    ZELMORANT_PAGE_DIST="${ZELMORANT_PAGE_DIST}"
    ZELMORANT_PAGE_ASSET_PAGE="${ZELMORANT_PAGE_page}"
    ZELMORANT_PAGE_ASSET_SCRIPT="${ZELMORANT_PAGE_script}"
    ZELMORANT_PAGE_ASSET_STYLE="${ZELMORANT_PAGE_style}"
    ZELMORANT_DESKTOP_ENTRY="${CMAKE_SOURCE_DIR}/data/zelmorant-station.desktop")
  add_dependencies(test_app_gtk zelmorant-station)
endif()

# Installed: the executable, its desktop entry (the handler of
# zelmorant-station: links, started by its installed path) and the icon.
install(TARGETS zelmorant-station RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(CODE "
  set(ZELMORANT_DESKTOP_ENTRY_SOURCE \"${CMAKE_SOURCE_DIR}/data/zelmorant-station.desktop\")
  set(ZELMORANT_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(ZELMORANT_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/InstallDesktopEntry.cmake\")")
install(FILES ${ZELMORANT_ICON} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps)

if(ZELMORANT_BUILD_TESTS)
  # `cmake --install` into a scratch prefix puts the three files in place.
  add_test(NAME install_layout
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${CMAKE_BINARY_DIR}/install-check
            -DBINDIR=${CMAKE_INSTALL_BINDIR} -DDATADIR=${CMAKE_INSTALL_DATADIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckInstall.cmake)
endif()
