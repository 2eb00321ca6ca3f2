# Copies the programs to ship into STAGE and, when the environment names
# SOURCE_DATE_EPOCH, gives the copies that time: the installer and the zip
# store the files' times, and with it two builds of the same sources give
# the same bytes.
# With SIGN (the signing script) and its PKCS12 and PASSWORD_FILE, the
# copies are signed first.
#   cmake -DSTAGE=dir -DFILES="a;b" [-DSIGN=... -DPKCS12=... -DPASSWORD_FILE=...] -P stage_release.cmake
file(MAKE_DIRECTORY "${STAGE}")
foreach(f IN LISTS FILES)
  get_filename_component(name "${f}" NAME)
  file(COPY_FILE "${f}" "${STAGE}/${name}")
  if(DEFINED SIGN AND NOT SIGN STREQUAL "")
    execute_process(COMMAND "${SIGN}" "${PKCS12}" "${PASSWORD_FILE}" "${STAGE}/${name}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "signing ${name} failed")
    endif()
  endif()
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
    execute_process(COMMAND touch -d "@$ENV{SOURCE_DATE_EPOCH}" "${STAGE}/${name}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "SOURCE_DATE_EPOCH=$ENV{SOURCE_DATE_EPOCH}: not a time touch takes")
    endif()
  endif()
endforeach()
