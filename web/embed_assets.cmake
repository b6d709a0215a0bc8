# SPDX-License-Identifier: MIT
# Turns the files under PAGE_DIR into a C++ table (OUTPUT): each file's name
# relative to PAGE_DIR and its bytes. Run by the build (cmake -P) whenever a
# file of the page changes.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${PAGE_DIR} ${PAGE_DIR}/*)
list(SORT files)
set(arrays "")
set(rows "")
set(index 0)
foreach(name ${files})
  file(READ ${PAGE_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND rows "    {\"${name}\", kFile${index}, ${size}},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated from web/page/ by web/embed_assets.cmake: do not edit.\n"
  "#include <cstddef>\n"
  "namespace veltrane::web {\n"
  "struct RawFile { const char* path; const unsigned char* bytes; std::size_t size; };\n"
  "namespace {\n${arrays}}  // namespace\n"
  "extern const RawFile kRawFiles[] = {\n${rows}    {\"\", nullptr, 0}};\n"
  "extern const std::size_t kRawFileCount = ${index};\n"
  "}  // namespace veltrane::web\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
