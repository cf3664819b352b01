# What `cmake --install build [--prefix P]` puts where:
#   P/bin/corvane-cli, P/bin/corvane-cli-video.so   the console tool and its video module, which
#                                                   it loads from beside itself
#   P/bin/Corvane                                   the window program
#   P/bin/help/index.html                           the user guide, where each program's Help looks
#   Corvane.vst3/                                   the plug-in bundle, where VST3 hosts look for
#                                                   it (see install_vst3.cmake)
# The default prefix is /usr/local (needs root); `--prefix ~/.local` installs for one user.
include(GNUInstallDirs)

install(TARGETS corvane-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Windows build links the video maker into the program itself.
if(TARGET corvane-cli-video)
  install(TARGETS corvane-cli-video LIBRARY DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET Corvane)
  install(TARGETS Corvane RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${MELVARK_GUIDE} DESTINATION ${CMAKE_INSTALL_BINDIR}/help)
# The licence and the notices of what the programs carry, beside them, where the About box says.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/THIRD-PARTY-NOTICES.txt
  DESTINATION ${CMAKE_INSTALL_BINDIR})

if(TARGET melvark-vst AND NOT WIN32)
  # Empty: chosen at install time from the prefix; a path: always there.
  set(MELVARK_VST3_DIR "" CACHE PATH
    "Folder the plug-in bundle is installed into (empty: ~/.vst3 for a prefix inside the home folder, else PREFIX/lib/vst3)")
  install(CODE "set(MELVARK_VST_BUNDLE \"${MELVARK_VST_BUNDLE}\")
set(MELVARK_VST3_DIR \"${MELVARK_VST3_DIR}\")")
  install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_vst3.cmake)
endif()
