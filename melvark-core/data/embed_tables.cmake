# Writes a C++ source that carries the measured table texts as byte arrays, one string_view per
# table in melvark::builtin_text. Run at build time:
#   cmake -DFOLDER=<texts> -DNAMES=<name,name,...> -DOUTPUT=<file.cpp> -P embed_tables.cmake
# A table <name> comes from <FOLDER>/<name>.json and is named melvark::builtin_text::<name>.
string(REPLACE "," ";" names "${NAMES}")
set(body "// Written at build time by embed_tables.cmake from melvark-core/data/tables/; do not edit.\n")
string(APPEND body "#include <string_view>\n\nnamespace melvark::builtin_text {\nnamespace {\n")
set(views "")
foreach(name ${names})
  file(READ "${FOLDER}/${name}.json" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const char k_${name}[] = {${bytes}0};\n")
  string(APPEND views "extern const std::string_view ${name}(k_${name}, ${size});\n")
endforeach()
string(APPEND body "}  // namespace\n\n${views}\n}  // namespace melvark::builtin_text\n")
file(WRITE "${OUTPUT}.tmp" "${body}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
