# The Windows unit tests: the portable unit tests plus the Windows
# implementations behind the platform seam, run under wine by ctest.
include(GoogleTest)
# Debian's googletest package ships its sources: build them for the target.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(_portable_unit
  config_store_test.cpp
  digest_cache_test.cpp
  download_report_test.cpp
  download_resume_test.cpp
  file_fetch_test.cpp
  installation_test.cpp
  instance_lock_test.cpp
  json_test.cpp
  partial_downloads_test.cpp
  windows_path_text_test.cpp
  settings_endpoints_test.cpp
  sync_compare_test.cpp
  sync_hash_test.cpp
  sync_client_test.cpp
  sync_redirect_test.cpp
  text_test.cpp
  util_files_test.cpp)
list(TRANSFORM _portable_unit PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/unit/)
# The sync server's format, with the protocol library alone.
add_executable(velkar_protocol_tests ${CMAKE_CURRENT_SOURCE_DIR}/unit/block_index_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/community_profile_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/layout_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/unit/manifest_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/release_statement_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/unit/statement_test.cpp)
target_include_directories(velkar_protocol_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velkar_protocol_tests PRIVATE velkar_protocol gtest_main)
gtest_discover_tests(velkar_protocol_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)

set(_windows_unit platform_windows_test.cpp shell_windows_test.cpp)
list(TRANSFORM _windows_unit PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/windows/)
add_executable(velkar_unit_tests ${_portable_unit} ${_windows_unit})
target_include_directories(velkar_unit_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(velkar_unit_tests PRIVATE velkar_test_support velkar_app velkar_net gtest_main gmock)
add_dependencies(velkar_unit_tests velkar_test_helper)
# Listed when ctest runs (through wine), not at build time.
gtest_discover_tests(velkar_unit_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120)

# The installer and the zip come out the same from the same programs (the
# programs' own part is checked by the wine test of their headers; two whole
# clean builds: scripts/reproducible-windows-build, on demand).
find_program(_makensis makensis)
if(_makensis)
  add_test(NAME windows_release_reproducible
           COMMAND ${PROJECT_SOURCE_DIR}/scripts/reproducible-windows-build --packaging ${PROJECT_BINARY_DIR})
endif()

# Authenticode signing with a certificate made by the test.
add_test(NAME windows_signed_release
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/signed_release_test.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
set_tests_properties(windows_signed_release PROPERTIES SKIP_REGULAR_EXPRESSION "^SKIP:")
