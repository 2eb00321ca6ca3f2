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
# Authenticode signing, when both are named: the programs, the uninstaller
# and the installer (osslsigncode; the README says what Windows shows
# without it).
set(VELKAR_SIGN_PKCS12 "" CACHE FILEPATH "PKCS#12 file (certificate and key) that signs the Windows programs")
set(VELKAR_SIGN_PASSWORD_FILE "" CACHE FILEPATH "File holding the password of VELKAR_SIGN_PKCS12")
set(_sign_stage)
set(_sign_nsis)
if(VELKAR_SIGN_PKCS12 OR VELKAR_SIGN_PASSWORD_FILE)
  find_program(OSSLSIGNCODE osslsigncode)
  if(NOT VELKAR_SIGN_PKCS12 OR NOT VELKAR_SIGN_PASSWORD_FILE OR NOT OSSLSIGNCODE)
    message(FATAL_ERROR "signing needs VELKAR_SIGN_PKCS12, VELKAR_SIGN_PASSWORD_FILE and osslsigncode")
  endif()
  set(_sign_script ${PROJECT_SOURCE_DIR}/scripts/sign-windows)
  set(_sign_stage -DSIGN=${_sign_script} -DPKCS12=${VELKAR_SIGN_PKCS12} -DPASSWORD_FILE=${VELKAR_SIGN_PASSWORD_FILE})
  set(_sign_nsis -DSIGN_SCRIPT=${_sign_script} -DSIGN_PKCS12=${VELKAR_SIGN_PKCS12}
                 -DSIGN_PASSWORD_FILE=${VELKAR_SIGN_PASSWORD_FILE})
endif()

# What both ship, copied aside (signed, and with SOURCE_DATE_EPOCH's time
# when set).
set(_stage ${PROJECT_BINARY_DIR}/release-stage)
set(_staged ${_stage}/velkar.exe ${_stage}/velkar.com)
add_custom_command(OUTPUT ${_staged}
  COMMAND ${CMAKE_COMMAND} -DSTAGE=${_stage} "-DFILES=$<TARGET_FILE:velkar>;$<TARGET_FILE:velkar_console>"
          ${_sign_stage} -P ${PROJECT_SOURCE_DIR}/cmake/stage_release.cmake
  DEPENDS velkar velkar_console ${PROJECT_SOURCE_DIR}/cmake/stage_release.cmake
  COMMENT "Staging the programs to ship"
  VERBATIM)
add_custom_command(OUTPUT ${VELKAR_SETUP}
  COMMAND ${MAKENSIS} -V2 -INPUTCHARSET UTF8
    "-DVERSION=${PROJECT_VERSION}" "-DPUBLISHER=${VELKAR_PUBLISHER}"
    "-DSOURCE=${_stage}" "-DICON=${PROJECT_SOURCE_DIR}/packaging/windows/velkar.ico"
    "-DOUTFILE=${VELKAR_SETUP}" ${_sync_key} ${_sign_nsis} ${_nsi}
  DEPENDS ${_nsi} ${_staged} ${PROJECT_SOURCE_DIR}/packaging/windows/velkar.ico
  COMMENT "Windows installer ${VELKAR_SETUP}"
  VERBATIM)
add_custom_command(OUTPUT ${VELKAR_PORTABLE_ZIP}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${VELKAR_PORTABLE_ZIP}
  COMMAND ${ZIP_PROGRAM} -q -j -X ${VELKAR_PORTABLE_ZIP} ${_staged}
  DEPENDS ${_staged}
  COMMENT "Portable zip ${VELKAR_PORTABLE_ZIP}"
  VERBATIM)
add_custom_target(installer ALL DEPENDS ${VELKAR_SETUP} ${VELKAR_PORTABLE_ZIP})
