# Unity builds: each target's sources are compiled a few to a translation unit, so the headers
# they share (the standard library, GoogleTest, the engine's own) are parsed once per batch
# instead of once per file; on a two-core machine that is a large part of a cold build. A file
# that pulls in a system header full of macros (X11's Status, windows.h's min and max, OpenGL's
# loaders; on Windows also oneTBB's headers, which include windows.h) would leak them into its
# neighbours, so such a file stays a unit of its own; so does the heap's replacement of operator
# new, which must not be inlined into anything.
option(MELVARK_UNITY_BUILD "Compile each target's sources a few to a unit (faster cold builds)" ON)
set(MELVARK_UNITY_BATCH 8 CACHE STRING "Sources per unit of a unity build")

set(melvark_unity_alone_pattern
  "#include [<\"](X11/|windows\\.h|GL/|GLFW/|winsock|shlobj|[^>\"]*_windows\\.h|[^>\"]*gl_window\\.h|[^>\"]*probes\\.h|[^>\"]*fake_host\\.h)")
if(WIN32)
  string(REPLACE "(X11/" "(tbb/|oneapi/|X11/" melvark_unity_alone_pattern "${melvark_unity_alone_pattern}")
endif()

# Every target defined under `dir`, its subfolders included.
function(melvark_targets_under dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    melvark_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(melvark_unity_build)
  if(NOT MELVARK_UNITY_BUILD)
    return()
  endif()
  melvark_targets_under(${PROJECT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity STREQUAL "OFF")
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    foreach(source ${sources})
      if(NOT source MATCHES "\\.(cpp|cc|cxx)$")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} OUTPUT_VARIABLE path)
      if(NOT EXISTS ${path})
        continue()
      endif()
      file(STRINGS ${path} alone REGEX "${melvark_unity_alone_pattern}|operator new")
      if(alone)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target}
          PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${MELVARK_UNITY_BATCH})
    # GCC spares a source's own classes from its warning about members of anonymous-namespace
    # types, but in a unit every source but the unit's file reads as a header.
    target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endforeach()
endfunction()
