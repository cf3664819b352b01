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

# The libraries deps.sh built from an older source than the Linux build links (its FALLBACKS, one
# a line): the programs' version texts repeat them (melvark/version.h).
set(MELVARK_OLDER_LIBRARIES "")
if(EXISTS ${MELVARK_WINDOWS_PREFIX}/FALLBACKS)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${MELVARK_WINDOWS_PREFIX}/FALLBACKS)
  file(STRINGS ${MELVARK_WINDOWS_PREFIX}/FALLBACKS older)
  list(JOIN older " | " MELVARK_OLDER_LIBRARIES)
endif()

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

# The programs ship stripped (their debug information is about 3.5 times the code): it is kept in
# symbols/NAME.debug in the build folder, for reading a crash's stack (gdb's symbol-file, or
# addr2line -e symbols/Corvane.exe.debug ADDRESS), and the program names it by a debug link.
function(melvark_ship_stripped target)
  set(debug ${CMAKE_BINARY_DIR}/symbols/$<TARGET_FILE_NAME:${target}>.debug)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/symbols
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> ${debug}
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug} $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
