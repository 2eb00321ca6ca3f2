# Installation (cmake --install) and the Debian package (make package).
include(GNUInstallDirs)

install(TARGETS velkar velkar-publish RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/velkar.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/web/logo.svg RENAME velkar.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/tools/nginx/velkar-sync.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/velkar/nginx)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velkar)
set(CPACK_PACKAGE_VENDOR "Velkar")
set(CPACK_PACKAGE_CONTACT "Velkar maintainers <maintainers@velkar.net>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps an Assetto Corsa installation in step with a community's sync server")
set(CPACK_PACKAGE_DESCRIPTION
    "Velkar lives in the tray, serves its user interface as a web page on a loopback address,\n\
analyses a racing series by SHA-256 against the installation and downloads what is missing\n\
or different. velkar-publish writes the static tree that a sync server serves.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION games)
# Run-time libraries as dpkg-shlibdeps finds them in the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx-light, libnginx-mod-http-brotli-static")
include(CPack)
