# Compresses IN (a file name in the working folder) into OUT with gzip,
# with no name and no time in its header, so the same input always gives
# the same bytes.
#   cmake -DIN=name -DOUT=/path/name.gz -P gzip_file.cmake
find_program(GZIP_PROGRAM gzip)
if(GZIP_PROGRAM)
  execute_process(COMMAND ${GZIP_PROGRAM} -9 -n -c "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip ${IN} failed")
  endif()
else()
  # (This one writes the file's time into the header.)
  file(ARCHIVE_CREATE OUTPUT "${OUT}" PATHS "${IN}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
endif()
