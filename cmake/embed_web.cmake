# Writes a C++ source that embeds every file under WEB_DIR (keys "web/<rel>").
# Run at build time: cmake -DWEB_DIR=... -DOUT=... -P embed_web.cmake
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${WEB_DIR}" "${WEB_DIR}/*")
list(SORT files)
set(asm "")
set(decl "")
set(table "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "(^|/)\\.")
    continue()
  endif()
  set(abs "${WEB_DIR}/${rel}")
  string(REPLACE "\\" "\\\\" absq "${abs}")
  string(REPLACE "\"" "\\\"" absq "${absq}")
  string(APPEND asm "    \".balign 16\\n\"\n    \"velkar_web_${i}:\\n\"\n    \".incbin \\\"${absq}\\\"\\n\"\n    \"velkar_web_${i}_end:\\n\"\n")
  string(APPEND decl "extern \"C\" const char velkar_web_${i}[];\nextern \"C\" const char velkar_web_${i}_end[];\n")
  string(REPLACE "\"" "\\\"" relq "${rel}")
  string(APPEND table "        {\"web/${relq}\", std::string_view(velkar_web_${i}, static_cast<std::size_t>(velkar_web_${i}_end - velkar_web_${i}))},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(content "// Generated from web/ at build time; do not edit.
#include \"web_embed/web_assets.hpp\"

asm(\"  .pushsection .rodata\\n\"
${asm}    \"  .popsection\\n\");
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
