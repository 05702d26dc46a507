# The desktop's half of the application, laid out in the build tree as it is
# installed: the launcher entry share/applications/<id>.desktop, the mark in
# the hicolor theme (share/icons/hicolor: the scalable SVG and PNGs from 16 to
# 512 px, drawn from it by rsvg-convert), the AppStream metainfo
# share/metainfo/<id>.metainfo.xml, and its screenshot in share/quillmar/.
#
# The version is the one the application reports (src/main/app_config.cpp).
# The entry is started by its Exec: the application owns its identifier on
# the session bus (a second start hands over to the first) but offers no D-Bus
# activation (no service file, GApplication's own options are not passed on),
# so it is not DBusActivatable.

set(QUILLMAR_ID com.solvanloom.quillmar)
set(QUILLMAR_RELEASE_DATE 2026-12-17)
set(QUILLMAR_DESKTOP_SOURCE_DIR ${CMAKE_SOURCE_DIR}/desktop)
# AppStream wants a web address for a screenshot: where a release publishes
# the copy kept in share/quillmar/screenshots/.
set(QUILLMAR_SCREENSHOT_URL https://updates.solvanloom.com/quillmar/screenshots/workspace.png)
set(QUILLMAR_ICON_SIZES 16 24 32 48 64 128 256 512)

file(STRINGS ${CMAKE_SOURCE_DIR}/src/main/app_config.cpp version_line REGEX "version_text = \"[^\"]+\"")
string(REGEX REPLACE ".*version_text = \"([^\"]+)\".*" "\\1" QUILLMAR_VERSION_TEXT "${version_line}")
if(NOT QUILLMAR_VERSION_TEXT MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+")
  message(FATAL_ERROR "no version found in src/main/app_config.cpp")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/main/app_config.cpp)

set(share ${CMAKE_BINARY_DIR}/share)
# The build tree's entry starts the build tree's executable; the installed one
# is written at install time with the installed path.
set(QUILLMAR_EXEC ${CMAKE_BINARY_DIR}/bin/quillmar)
configure_file(${QUILLMAR_DESKTOP_SOURCE_DIR}/${QUILLMAR_ID}.desktop.in ${share}/applications/${QUILLMAR_ID}.desktop @ONLY)
configure_file(${QUILLMAR_DESKTOP_SOURCE_DIR}/${QUILLMAR_ID}.metainfo.xml.in ${share}/metainfo/${QUILLMAR_ID}.metainfo.xml @ONLY)
configure_file(${QUILLMAR_DESKTOP_SOURCE_DIR}/${QUILLMAR_ID}.svg ${share}/icons/hicolor/scalable/apps/${QUILLMAR_ID}.svg COPYONLY)
configure_file(${QUILLMAR_DESKTOP_SOURCE_DIR}/screenshots/workspace.png ${share}/quillmar/screenshots/workspace.png COPYONLY)

find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icons)
foreach(size ${QUILLMAR_ICON_SIZES})
  set(png ${share}/icons/hicolor/${size}x${size}/apps/${QUILLMAR_ID}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${share}/icons/hicolor/${size}x${size}/apps
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${QUILLMAR_DESKTOP_SOURCE_DIR}/${QUILLMAR_ID}.svg
    DEPENDS ${QUILLMAR_DESKTOP_SOURCE_DIR}/${QUILLMAR_ID}.svg
    VERBATIM)
  list(APPEND icons ${png})
endforeach()
add_custom_target(quillmar_icons ALL DEPENDS ${icons})

install(FILES ${share}/metainfo/${QUILLMAR_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${share}/icons/ DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
# Exec names the executable where it is installed: the prefix is the one of
# the install (a package's, or --prefix), the file lands under DESTDIR.
install(CODE "
  set(QUILLMAR_ID ${QUILLMAR_ID})
  set(QUILLMAR_EXEC \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quillmar\")
  set(entry \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications/${QUILLMAR_ID}.desktop\")
  message(STATUS \"Installing: \${entry}\")
  configure_file(${QUILLMAR_DESKTOP_SOURCE_DIR}/${QUILLMAR_ID}.desktop.in \${entry} @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \${entry})
")
