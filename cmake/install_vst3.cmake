# Run by `cmake --install`: copies the plug-in bundle MELVARK_VST_BUNDLE to where VST3 hosts on
# Linux look for it. Hosts scan ~/.vst3, /usr/local/lib/vst3 and /usr/lib/vst3, so:
#   MELVARK_VST3_DIR set          -> that folder
#   prefix inside $HOME           -> ~/.vst3 (a per-user install, e.g. --prefix ~/.local, whose
#                                    lib/vst3 no host would scan)
#   any other prefix              -> PREFIX/lib/vst3 (/usr/local/lib/vst3 for the default one)
set(vst3_dir "${MELVARK_VST3_DIR}")
if(NOT vst3_dir)
  set(home "$ENV{HOME}")
  set(vst3_dir "${CMAKE_INSTALL_PREFIX}/lib/vst3")
  if(home AND NOT home STREQUAL "/")
    string(FIND "${CMAKE_INSTALL_PREFIX}/" "${home}/" at)
    if(at EQUAL 0)
      set(vst3_dir "${home}/.vst3")
    endif()
  endif()
endif()
if(NOT EXISTS "${MELVARK_VST_BUNDLE}/Contents/x86_64-linux/Corvane.so")
  message(FATAL_ERROR "the plug-in is not built: ${MELVARK_VST_BUNDLE} (cmake --build first)")
endif()
# A bundle installed before may hold files this build no longer makes.
file(REMOVE_RECURSE "$ENV{DESTDIR}${vst3_dir}/Corvane.vst3")
file(INSTALL "${MELVARK_VST_BUNDLE}" DESTINATION "${vst3_dir}" USE_SOURCE_PERMISSIONS)
