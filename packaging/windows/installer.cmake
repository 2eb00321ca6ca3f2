# The installer (NSIS; makensis runs on the build host) and the portable
# zip: build/windows/velkar-setup-<version>.exe and velkar-<version>-portable.zip.
find_program(MAKENSIS makensis)
find_program(ZIP_PROGRAM zip)
if(NOT MAKENSIS OR NOT ZIP_PROGRAM)
  message(STATUS "makensis or zip not found: no Windows installer (scripts/bootstrap installs them)")
  return()
endif()

set(VELKAR_SETUP ${PROJECT_BINARY_DIR}/velkar-setup-${PROJECT_VERSION}.exe)
set(VELKAR_PORTABLE_ZIP ${PROJECT_BINARY_DIR}/velkar-${PROJECT_VERSION}-portable.zip)
set(_nsi ${CMAKE_CURRENT_LIST_DIR}/installer.nsi)
# A community's own installer can carry its sync server's public key.
set(VELKAR_SYNC_KEY "" CACHE STRING "Public key (130 hex digits) the installer stores as sync_server_key")
set(_sync_key)
if(VELKAR_SYNC_KEY)
  set(_sync_key "-DSYNC_KEY=${VELKAR_SYNC_KEY}")
endif()
add_custom_command(OUTPUT ${VELKAR_SETUP}
  COMMAND ${MAKENSIS} -V2 -INPUTCHARSET UTF8
    "-DVERSION=${PROJECT_VERSION}" "-DPUBLISHER=${VELKAR_PUBLISHER}"
    "-DSOURCE=${PROJECT_BINARY_DIR}" "-DICON=${PROJECT_SOURCE_DIR}/web/favicon.ico"
    "-DOUTFILE=${VELKAR_SETUP}" ${_sync_key} ${_nsi}
  DEPENDS ${_nsi} velkar velkar_console ${PROJECT_SOURCE_DIR}/web/favicon.ico
  COMMENT "Windows installer ${VELKAR_SETUP}"
  VERBATIM)
add_custom_command(OUTPUT ${VELKAR_PORTABLE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VELKAR_PORTABLE_ZIP}
  COMMAND ${ZIP_PROGRAM} -q -j -X ${VELKAR_PORTABLE_ZIP} $<TARGET_FILE:velkar> $<TARGET_FILE:velkar_console>
  DEPENDS velkar velkar_console
  COMMENT "Portable zip ${VELKAR_PORTABLE_ZIP}"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${VELKAR_SETUP} ${VELKAR_PORTABLE_ZIP})
