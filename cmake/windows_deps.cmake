# Dependencies of the Windows build. mingw-w64 brings zlib and the Win32
# libraries; Boost (headers, JSON header-only) and fmt (header-only) come
# from the build host's headers. /usr/include itself must not reach the cross
# compiler (its glibc headers would shadow mingw's), so a folder that holds
# only links to those two libraries stands in for it.
set(_host_include ${CMAKE_BINARY_DIR}/host-include)
file(MAKE_DIRECTORY ${_host_include})
foreach(_lib boost fmt)
  if(NOT EXISTS /usr/include/${_lib})
    message(FATAL_ERROR "/usr/include/${_lib} is missing: run scripts/bootstrap")
  endif()
  if(NOT EXISTS ${_host_include}/${_lib})
    file(CREATE_LINK /usr/include/${_lib} ${_host_include}/${_lib} SYMBOLIC)
  endif()
endforeach()

add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_include}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_include}
  INTERFACE_COMPILE_DEFINITIONS "BOOST_ALL_NO_LIB"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock;bcrypt")

# Boost.JSON's sources compiled in exactly one file.
add_library(velkar_boost_json STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_json_src.cpp)
target_link_libraries(velkar_boost_json PUBLIC Boost::headers)
add_library(Boost::json ALIAS velkar_boost_json)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_include}
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${_host_include}
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY")

# libz.a, not the import library of zlib1.dll.
find_library(ZLIB_LIBRARY NAMES libz.a REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

# Win32 headers: the wide-character API, no min/max macros, Windows 10 API level.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00 WINVER=0x0A00
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)  # localtime_r, gmtime_r

# GCC 12 links a static C++23 program built at -O0 with duplicate symbols;
# optimised builds don't hit it, so the Windows build is always optimised.
if(NOT CMAKE_BUILD_TYPE OR CMAKE_BUILD_TYPE STREQUAL "Debug")
  message(FATAL_ERROR "The Windows build needs an optimised build type (Release, RelWithDebInfo, MinSizeRel)")
endif()

# Tests and their discovery run through wine, in a prefix of the build's own.
find_program(VELKAR_WINE NAMES wine)
if(VELKAR_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
endif()
