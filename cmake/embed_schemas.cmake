# Writes OUT: a C++ source defining vellicord::protocol::embedded_schemas(),
# one entry per SCHEMA_DIR/*.json, keyed by file stem, in file-name order.
file(GLOB files ${SCHEMA_DIR}/*.json)
list(SORT files)
set(body "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  get_filename_component(stem ${f} NAME_WE)
  file(READ ${f} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND body "static const unsigned char schema_${i}[] = {${hex}0x00};\n")
  string(APPEND table "    {\"${stem}\", std::string_view(reinterpret_cast<const char*>(schema_${i}), sizeof(schema_${i}) - 1)},\n")
  math(EXPR i "${i} + 1")
endforeach()
file(WRITE ${OUT}.tmp
"// Generated from schemas/*.json at build time. Do not edit.
#include \"protocol/embedded_schemas.h\"

namespace vellicord::protocol {
${body}
std::span<const EmbeddedSchema> embedded_schemas() {
  static const EmbeddedSchema table[] = {
${table}    {\"\", std::string_view()},
  };
  return std::span<const EmbeddedSchema>(table, sizeof(table) / sizeof(table[0]) - 1);
}
}  // namespace vellicord::protocol
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
