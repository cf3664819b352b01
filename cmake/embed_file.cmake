# Carries files in a program as byte arrays, written into C++ sources at build time.
#
#   include(embed_file)
#   melvark_embed_files(<target> NAMESPACE <c++ namespace> FILES <name> <path> [<name> <path> ...])
#
# Each file becomes one source of <target> defining
#   extern const std::span<const unsigned char> <namespace>::<name>;
# which the code that uses it declares itself. A source is written again only when its file
# changes, one source per file so that large files build in parallel. The arrays end with one
# extra zero byte that the span leaves out, so a text file can also be read as a C string.
#
# Run as a script (the build does this) it writes one source:
#   cmake -DINPUT=<file> -DOUTPUT=<file.cpp> -DNAMESPACE=<ns> -DNAME=<name> -P embed_file.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${INPUT}" hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  # Sixteen bytes a line keeps the written source readable and the compiler's lines short.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])"
    "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  get_filename_component(base "${INPUT}" NAME)
  file(WRITE "${OUTPUT}.tmp"
    "// Written at build time from ${base} by embed_file.cmake; do not edit.\n"
    "#include <cstddef>\n#include <span>\n\n"
    "namespace ${NAMESPACE} {\nnamespace {\nalignas(16) const unsigned char k_${NAME}[] = {\n${bytes}0};\n}  // namespace\n\n"
    "extern const std::span<const unsigned char> ${NAME}(k_${NAME}, ${size});\n\n"
    "}  // namespace ${NAMESPACE}\n")
  file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${OUTPUT}.tmp")
  return()
endif()

set(MELVARK_EMBED_FILE_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(melvark_embed_files target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "NAMESPACE" "FILES")
  if(NOT arg_NAMESPACE)
    message(FATAL_ERROR "melvark_embed_files(${target}): NAMESPACE is missing")
  endif()
  list(LENGTH arg_FILES count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "melvark_embed_files(${target}): FILES takes pairs of a name and a path")
  endif()
  string(REPLACE "::" "_" ns_word "${arg_NAMESPACE}")
  while(arg_FILES)
    list(POP_FRONT arg_FILES name path)
    get_source_file_property(generated "${path}" GENERATED)
    if(NOT EXISTS "${path}" AND NOT generated)
      message(FATAL_ERROR "melvark_embed_files(${target}): ${path} does not exist")
    endif()
    set(source ${CMAKE_CURRENT_BINARY_DIR}/embedded/${ns_word}_${name}.cpp)
    add_custom_command(OUTPUT ${source}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${path} -DOUTPUT=${source} -DNAMESPACE=${arg_NAMESPACE}
        -DNAME=${name} -P ${MELVARK_EMBED_FILE_SCRIPT}
      DEPENDS ${path} ${MELVARK_EMBED_FILE_SCRIPT}
      COMMENT "Embedding ${path}"
      VERBATIM)
    target_sources(${target} PRIVATE ${source})
  endwhile()
endfunction()
