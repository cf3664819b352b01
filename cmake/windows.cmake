# What the Windows build finds differently (included by the top CMakeLists.txt when WIN32).

# pkg-config sees only the dependency prefix's files, and gives what a static link needs.
if(NOT CMAKE_PREFIX_PATH)
  message(FATAL_ERROR "the Windows build needs the dependency prefix: "
    "-DCMAKE_PREFIX_PATH=$(bash scripts/windows/deps.sh --prefix)")
endif()
list(GET CMAKE_PREFIX_PATH 0 MELVARK_WINDOWS_PREFIX)
set(ENV{PKG_CONFIG_LIBDIR} ${MELVARK_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})

# The header-only libraries come from Debian's -dev packages, as on Linux. Only their own
# folders are put on the include path, never /usr/include with the Linux system's headers.
set(MELVARK_HEADER_ONLY ${CMAKE_BINARY_DIR}/header-only)
foreach(folder nlohmann CLI)
  if(NOT EXISTS /usr/include/${folder})
    message(FATAL_ERROR "/usr/include/${folder} is missing: run scripts/setup.sh")
  endif()
  file(MAKE_DIRECTORY ${MELVARK_HEADER_ONLY})
  file(CREATE_LINK /usr/include/${folder} ${MELVARK_HEADER_ONLY}/${folder} SYMBOLIC)
endforeach()
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${MELVARK_HEADER_ONLY})

# Windows 10 and later: the wide file functions, long paths and the known folders used here.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
  WIN32_LEAN_AND_MEAN)
