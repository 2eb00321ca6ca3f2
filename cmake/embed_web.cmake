# Writes a C++ source that embeds every file under WEB_DIR (keys "web/<rel>"),
# except the script's sources in src/ (their bundle APP_JS is embedded as
# "web/app.js"), the language files in LANG_DIR (keys "web/lang/<name>"),
# plus the style sheets served under /vendor/ (keys
# "web/vendor/<name>"). Files that compress well also get a gzip twin under
# "web/.gz/<rel>", which the file server sends to browsers that accept it.
# Run at build time:
#   cmake -DWEB_DIR=... -DOUT=... -DAPP_JS=... [-DLANG_DIR=...] [-DBOOTSTRAP_CSS=... -DTHEME_CSS=...]
#         [-DSTYLE_URL_BASE=... -DSTYLE_URL_THEME=... -DLOGO_URL=...] [-DVERSION=...] -P embed_web.cmake
# "@VELKAR_VERSION@" in an HTML file becomes VERSION, the program's own.
get_filename_component(gen_dir "${OUT}" DIRECTORY)

# Addresses the page files name by default; other values replace them in the
# HTML files when the build settings say so.
set(default_base "/vendor/bootstrap.min.css")
set(default_theme "/vendor/darkly.min.css")
set(default_logo "/logo.svg")
foreach(v STYLE_URL_BASE STYLE_URL_THEME LOGO_URL)
  if(NOT DEFINED ${v})
    set(${v} "")
  endif()
endforeach()
if(STYLE_URL_BASE STREQUAL "")
  set(STYLE_URL_BASE "${default_base}")
endif()
if(STYLE_URL_THEME STREQUAL "")
  set(STYLE_URL_THEME "${default_theme}")
endif()
if(LOGO_URL STREQUAL "")
  set(LOGO_URL "${default_logo}")
endif()

# (key, file) pairs to embed.
set(keys "")
set(paths "")

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)\\." OR rel MATCHES "^src/" OR rel STREQUAL "app.js")
    continue()
  endif()
  set(abs "${WEB_DIR}/${rel}")
  if(rel MATCHES "\\.html$")
    file(READ "${abs}" text)
    set(original "${text}")
    string(REPLACE "\"${default_base}\"" "\"${STYLE_URL_BASE}\"" text "${text}")
    string(REPLACE "\"${default_theme}\"" "\"${STYLE_URL_THEME}\"" text "${text}")
    string(REPLACE "\"${default_logo}\"" "\"${LOGO_URL}\"" text "${text}")
    string(REPLACE "@VELKAR_VERSION@" "${VERSION}" text "${text}")
    if(NOT text STREQUAL original)
      set(abs "${gen_dir}/web_rewritten/${rel}")
      # Written only when it changes, so its time says when it last did.
      set(old "")
      if(EXISTS "${abs}")
        file(READ "${abs}" old)
      endif()
      if(NOT old STREQUAL text)
        file(WRITE "${abs}" "${text}")
      endif()
    endif()
  endif()
  list(APPEND keys "${rel}")
  list(APPEND paths "${abs}")
endforeach()

# The vendor sheets, made self-contained: no web-font import (that would ask a
# third party for fonts) and no source-map reference.
foreach(pair "BOOTSTRAP_CSS|bootstrap.min.css" "THEME_CSS|darkly.min.css")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 var)
  list(GET pair 1 name)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    continue()
  endif()
  if(NOT EXISTS "${${var}}")
    message(WARNING "${${var}} is missing (run scripts/bootstrap); the page will be unstyled")
    continue()
  endif()
  file(READ "${${var}}" css)
  string(REGEX REPLACE "@import url\\([^)]*\\);?" "" css "${css}")
  string(REGEX REPLACE "/\\*# sourceMappingURL=[^*]*\\*/" "" css "${css}")
  set(out "${gen_dir}/web_vendor/${name}")
  set(old "")
  if(EXISTS "${out}")
    file(READ "${out}" old)
  endif()
  if(NOT old STREQUAL css)
    file(WRITE "${out}" "${css}")
  endif()
  list(APPEND keys "vendor/${name}")
  list(APPEND paths "${out}")
endforeach()

if(DEFINED APP_JS AND NOT APP_JS STREQUAL "")
  list(APPEND keys "app.js")
  list(APPEND paths "${APP_JS}")
endif()
# The page's language files (all but English, which the bundle holds).
if(DEFINED LANG_DIR AND NOT LANG_DIR STREQUAL "")
  file(GLOB lang_files LIST_DIRECTORIES false RELATIVE "${LANG_DIR}" "${LANG_DIR}/*.json")
  list(SORT lang_files)
  foreach(rel IN LISTS lang_files)
    list(APPEND keys "lang/${rel}")
    list(APPEND paths "${LANG_DIR}/${rel}")
  endforeach()
endif()

# gzip twins, made once here rather than on every request. Small files and
# files that hardly shrink (the icon holds a PNG) are left as they are.
set(gz_keys "")
set(gz_paths "")
set(i 0)
foreach(rel IN LISTS keys)
  list(GET paths ${i} abs)
  math(EXPR i "${i} + 1")
  file(SIZE "${abs}" size)
  if(size LESS 1024 OR NOT rel MATCHES "\\.(html|js|css|svg|ico|json|txt)$")
    continue()
  endif()
  get_filename_component(name "${abs}" NAME)
  set(gz "${gen_dir}/web_gz/${rel}.gz")
  get_filename_component(gz_dir "${gz}" DIRECTORY)
  file(MAKE_DIRECTORY "${gz_dir}")
  if(NOT EXISTS "${gz}" OR "${abs}" IS_NEWER_THAN "${gz}")
    get_filename_component(src_dir "${abs}" DIRECTORY)
    # The raw format writes the one file as a bare gzip stream.
    execute_process(COMMAND ${CMAKE_COMMAND} -E chdir "${src_dir}" ${CMAKE_COMMAND} -DIN=${name} -DOUT=${gz}
                            -P "${CMAKE_CURRENT_LIST_DIR}/gzip_file.cmake"
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "could not compress ${abs}")
    endif()
  endif()
  # Only twins that save a tenth or more are worth a second copy.
  file(SIZE "${gz}" gz_size)
  math(EXPR gz_tenths "${gz_size} * 10")
  math(EXPR size_nine_tenths "${size} * 9")
  if(NOT gz_tenths LESS size_nine_tenths)
    continue()
  endif()
  list(APPEND gz_keys ".gz/${rel}")
  list(APPEND gz_paths "${gz}")
endforeach()
list(APPEND keys ${gz_keys})
list(APPEND paths ${gz_paths})

set(asm "")
set(decl "")
set(table "")
set(i 0)
foreach(rel IN LISTS keys)
  list(GET paths ${i} abs)
  string(REPLACE "\\" "\\\\" absq "${abs}")
  string(REPLACE "\"" "\\\"" absq "${absq}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"velkar_web_${i}:\\n\"\n    \".incbin \\\"${absq}\\\"\\n\"\n    \"velkar_web_${i}_end:\\n\"\n")
  string(APPEND decl "extern \"C\" const char velkar_web_${i}[];\nextern \"C\" const char velkar_web_${i}_end[];\n")
  string(REPLACE "\"" "\\\"" relq "${rel}")
  string(APPEND table "        {\"web/${relq}\", std::string_view(velkar_web_${i}, static_cast<std::size_t>(velkar_web_${i}_end - velkar_web_${i}))},\n")
  math(EXPR i "${i} + 1")
endforeach()
# Windows objects (COFF) know no section stack: switch to read-only data and
# back to the code section the compiler expects after the block.
if(COFF)
  set(asm_begin "\"  .section .rdata,\\\"dr\\\"\\n\"")
  set(asm_end "\"  .text\\n\"")
else()
  set(asm_begin "\"  .pushsection .rodata\\n\"")
  set(asm_end "\"  .popsection\\n\"")
endif()
set(content "// Generated from web/ at build time; do not edit.
#include \"web_embed/web_assets.hpp\"

asm(${asm_begin}
${asm}    ${asm_end});
${decl}
namespace velkar::web {
const util::FileTree& embeddedFiles() {
    static const util::FileTree tree({
${table}    });
    return tree;
}
}  // namespace velkar::web
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${content}")
