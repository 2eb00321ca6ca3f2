# Installation (cmake --install) and the Debian package (make package).
include(GNUInstallDirs)

set(_pkg ${PROJECT_SOURCE_DIR}/packaging)
set(_gen ${PROJECT_BINARY_DIR}/packaging)
set(VELKAR_APP_ID net.velkar.Velkar)

# The latest changelog entry dates the release: the manual pages carry its
# date instead of the build's, so a rebuild gives the same files.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_pkg}/debian/changelog)
execute_process(COMMAND dpkg-parsechangelog -l ${_pkg}/debian/changelog -S Timestamp
                OUTPUT_VARIABLE _release_epoch OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Manual pages: scdoc sources turned into roff, compressed as Debian wants them.
find_program(SCDOC_EXECUTABLE scdoc REQUIRED)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
set(_man_pages "")
foreach(_page velkar.1 velkar-publish.1)
  add_custom_command(
    OUTPUT ${_gen}/man/${_page} ${_gen}/man/${_page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}/man
    COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${_release_epoch}
            sh -c "\"$0\" <\"$1\" >\"$2\"" ${SCDOC_EXECUTABLE} ${_pkg}/man/${_page}.scd ${_gen}/man/${_page}
    COMMAND ${GZIP_EXECUTABLE} -9nf -k ${_gen}/man/${_page}
    DEPENDS ${_pkg}/man/${_page}.scd
    COMMENT "Manual page ${_page}"
    VERBATIM)
  list(APPEND _man_pages ${_gen}/man/${_page}.gz)
endforeach()

# The changelog as Debian keeps it for a package without a Debian revision.
add_custom_command(
  OUTPUT ${_gen}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_gen}
  COMMAND sh -c "\"$0\" -9nc <\"$1\" >\"$2\"" ${GZIP_EXECUTABLE} ${_pkg}/debian/changelog ${_gen}/changelog.gz
  DEPENDS ${_pkg}/debian/changelog
  VERBATIM)
add_custom_target(velkar_docs ALL DEPENDS ${_man_pages} ${_gen}/changelog.gz)

configure_file(${_pkg}/${VELKAR_APP_ID}.metainfo.xml.in ${_gen}/${VELKAR_APP_ID}.metainfo.xml @ONLY)

install(TARGETS velkar velkar-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_pkg}/${VELKAR_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${_gen}/${VELKAR_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/web/logo.svg RENAME velkar.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/tools/nginx/velkar-sync.conf ${PROJECT_SOURCE_DIR}/tools/nginx/velkar-edge.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/velkar/nginx)
install(FILES ${_pkg}/debian/copyright ${_gen}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkar)
set(CPACK_PACKAGE_VENDOR "Velkar")
set(CPACK_PACKAGE_CONTACT "Velkar maintainers <maintainers@velkar.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps an Assetto Corsa installation in step with a community's sync server")
# Debian wraps the long description itself; lines stay under 80 columns.
set(CPACK_PACKAGE_DESCRIPTION
    "Velkar lives in the tray, serves its user interface as a web page on a\n\
loopback address, analyses a racing series by SHA-256 against the\n\
installation and downloads what is missing or different. velkar-publish\n\
writes the static tree that a sync server serves.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Run-time libraries as dpkg-shlibdeps finds them in the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light, libnginx-mod-http-brotli-static")
include(CPack)
