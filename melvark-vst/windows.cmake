# The plug-in for Windows x86-64: a DLL in the bundle layout Windows hosts scan,
# Corvane.vst3/Contents/x86_64-win/Corvane.vst3, exporting GetPluginFactory, InitDll and ExitDll
# (exports.def) and nothing else. The C and C++ runtimes are linked in, so it needs no DLL but
# Windows' own. The editor's window draws through WGL (platform/wgl_surface_windows.cpp) with the
# window program's drawing (melvark-gui: Dear ImGui and its OpenGL 3 renderer).
foreach(linux_only module.cpp view.cpp platform/x11_surface.cpp)
  list(REMOVE_ITEM MELVARK_VST_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/${linux_only})
endforeach()

set(MELVARK_VST_BUNDLE ${CMAKE_BINARY_DIR}/Corvane.vst3 CACHE INTERNAL "the plug-in bundle")
set(MELVARK_VST_MODULE ${MELVARK_VST_BUNDLE}/Contents/x86_64-win/Corvane.vst3 CACHE INTERNAL
  "the plug-in's module inside its bundle")

add_library(melvark-vst MODULE ${MELVARK_VST_SOURCES} ${CMAKE_CURRENT_SOURCE_DIR}/exports.def)
target_link_libraries(melvark-vst PRIVATE melvark-window melvark-gui opengl32 gdi32 user32)
set_target_properties(melvark-vst PROPERTIES
  OUTPUT_NAME Corvane
  PREFIX ""
  SUFFIX ".vst3"
  LIBRARY_OUTPUT_DIRECTORY ${MELVARK_VST_BUNDLE}/Contents/x86_64-win)
# Only the .def file's names are exported (not every symbol of the static libraries).
target_link_options(melvark-vst PRIVATE -Wl,--exclude-all-symbols -Wl,--no-undefined)
# Windows' loader finds no runtime DLL beside a host: the C and C++ runtimes and winpthread go in.
target_link_options(melvark-vst PRIVATE -static -static-libgcc -static-libstdc++)
# oneTBB's (its allocator's too) and RtMidi's objects mark their functions for export even in
# their static libraries, which would export them from the plug-in too (a host's own copy could
# then meet ours). The plug-in links copies of those archives without the marks, ahead of the
# marked ones, so nothing is taken from those.
set(MELVARK_VST_UNEXPORTED)
foreach(lib tbb tbbmalloc rtmidi)
  if(lib STREQUAL tbb)
    set(archive $<TARGET_FILE:TBB::tbb>)
  elseif(lib STREQUAL tbbmalloc)
    set(archive $<TARGET_FILE:TBB::tbbmalloc>)
  else()
    set(archive ${pkgcfg_lib_RTMIDI_rtmidi})
  endif()
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/lib${lib}-unexported.a)
  add_custom_command(OUTPUT ${copy}
    COMMAND ${CMAKE_OBJCOPY} --remove-section=.drectve ${archive} ${copy}
    DEPENDS ${archive} VERBATIM)
  list(APPEND MELVARK_VST_UNEXPORTED ${copy})
endforeach()
add_custom_target(melvark-vst-unexported DEPENDS ${MELVARK_VST_UNEXPORTED})
add_dependencies(melvark-vst melvark-vst-unexported)
# The allocator's copy is not linked whole (its members repeat oneTBB's tracing ones): what
# melvark-core's heap asks of it is named first, so it comes from the copy.
list(FILTER MELVARK_VST_UNEXPORTED EXCLUDE REGEX "tbbmalloc")
target_link_libraries(melvark-vst PRIVATE -Wl,--whole-archive ${MELVARK_VST_UNEXPORTED}
  -Wl,--no-whole-archive -Wl,--undefined=scalable_malloc -Wl,--undefined=scalable_free
  -Wl,--undefined=scalable_aligned_malloc -Wl,--undefined=scalable_aligned_free
  -Wl,--undefined=__TBB_mallocThreadShutdownNotification
  ${CMAKE_CURRENT_BINARY_DIR}/libtbbmalloc-unexported.a)
melvark_ship_stripped(melvark-vst)
