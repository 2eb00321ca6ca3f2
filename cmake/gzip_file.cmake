# Compresses IN (a file name in the working folder) into OUT with gzip.
#   cmake -DIN=name -DOUT=/path/name.gz -P gzip_file.cmake
file(ARCHIVE_CREATE OUTPUT "${OUT}" PATHS "${IN}" FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)
