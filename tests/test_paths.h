#pragma once

// Where the tests find the checkout, their data, the built plug-in and the console tool. The
// paths come from a small source the build writes (test_paths.cpp in the build folder), not from
// the compiler's command line: every test source then compiles to the same object in any
// checkout, and a compiler cache filled in one serves another. Each test source sees this header
// through the compiler's -include.

namespace melvark::test_paths {

const char* source_dir();   // the checkout
const char* data_dir();     // tests/data
const char* vst_module();   // the plug-in's module inside its bundle ("" when not built)
const char* cli_program();  // the console tool ("" when not built)

}  // namespace melvark::test_paths

#define MELVARK_SOURCE_DIR (::melvark::test_paths::source_dir())
#define MELVARK_TEST_DATA_DIR (::melvark::test_paths::data_dir())
#define MELVARK_VST_MODULE (::melvark::test_paths::vst_module())
#define MELVARK_CLI_PROGRAM (::melvark::test_paths::cli_program())
