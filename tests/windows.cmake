# The tests of the Windows build (cmake/mingw-w64.cmake), run under Wine through CTest's emulator
# and labelled "windows": the shared tests of the console tool's layers that need no device, no
# Linux-only oracle and no POSIX call of their own, and the Windows-only tests of the platform
# layers (*_windows_test.cpp).
#   ctest --test-dir build-windows -L windows
# GoogleTest is built from Debian's sources (package googletest) with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

set(MELVARK_TEST_TMP ${CMAKE_BINARY_DIR}/test-tmp)
file(MAKE_DIRECTORY ${MELVARK_TEST_TMP})

# `video` of the console tool under Wine: two short videos, checked with Linux's ffprobe and ffmpeg
# (not through the emulator: the script starts Wine itself).
add_test(NAME windows_video COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/video_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_SOURCE_DIR}
  ${MELVARK_TEST_TMP}/windows-video)
set_tests_properties(windows_video PROPERTIES LABELS windows TIMEOUT 300
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")

# No thread_local object with a destructor in any object built for Windows: mingw-w64's emulated
# TLS frees a thread's storage before such a destructor runs. The check's own test with the cross
# compiler shows that it sees the Windows objects' call.
add_test(NAME windows_thread_exit COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-thread-exit.sh
  ${CMAKE_NM} ${CMAKE_BINARY_DIR}/melvark-core ${CMAKE_BINARY_DIR}/melvark
  ${CMAKE_BINARY_DIR}/melvark-vst ${CMAKE_BINARY_DIR}/apps ${CMAKE_BINARY_DIR}/tests)
add_test(NAME windows_thread_exit_check COMMAND bash
  ${CMAKE_CURRENT_SOURCE_DIR}/scripts/check_thread_exit_test.sh
  ${PROJECT_SOURCE_DIR}/scripts/check-thread-exit.sh ${CMAKE_CXX_COMPILER} ${CMAKE_NM} ${CMAKE_AR})
set_tests_properties(windows_thread_exit windows_thread_exit_check PROPERTIES LABELS windows
  ENVIRONMENT "TMPDIR=${MELVARK_TEST_TMP}")

# The console tool's version under Wine: the project's release, and every library built from an
# older source than Linux's repeated (cmake/windows.cmake reads the prefix's FALLBACKS).
add_test(NAME windows_version COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/version_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_VERSION}
  ${MELVARK_WINDOWS_PREFIX}/FALLBACKS)
set_tests_properties(windows_version PROPERTIES LABELS windows TIMEOUT 120
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine")
# Ctrl+C and closing the console remove a render's part file (in a tmux pane: Wine's console on a
# terminal).
add_test(NAME windows_interrupt_parts COMMAND bash
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/interrupt_parts_wine_test.sh $<TARGET_FILE:corvane-cli>
  ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_SOURCE_DIR})
set_tests_properties(windows_interrupt_parts PROPERTIES LABELS windows TIMEOUT 300
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")

# The runner of the GoogleTest programs below ends with its program.
add_test(NAME windows_wine_run COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run_test.sh)
set_tests_properties(windows_wine_run PROPERTIES LABELS windows TIMEOUT 180)

# Test file (under tests/) and the library it links.
set(MELVARK_WINDOWS_TESTS
  melvark-core/foundation_test.cpp melvark-core
  melvark-core/formats/utf8_test.cpp melvark-core
  melvark-core/base/portable_math_test.cpp melvark-core
  melvark-core/signal/fft_test.cpp melvark-core
  melvark-core/base/params_test.cpp melvark-core
  melvark-core/render/selections_test.cpp melvark-core
  melvark-core/model/hammer_test.cpp melvark-core
  melvark-core/model/strands_test.cpp melvark-core
  melvark-core/model/sympathetic_test.cpp melvark-core
  melvark-core/model/ring_test.cpp melvark-core
  melvark-core/model/ping_test.cpp melvark-core
  melvark-core/model/tonematch_test.cpp melvark-core
  melvark-core/model/voice_test.cpp melvark-core
  melvark-core/signal/eq_test.cpp melvark-core
  melvark-core/signal/reverb_test.cpp melvark-core
  melvark-core/render/batch_test.cpp melvark-core
  melvark-core/render/render_test.cpp melvark-core
  melvark-core/model/residual_test.cpp melvark-core
  melvark-core/data/builtin_tables_test.cpp melvark-core
  melvark-core/data/table_neighbours_test.cpp melvark-core
  melvark-core/stream/engine_test.cpp melvark-core
  melvark-core/stream/mics_test.cpp melvark-core
  melvark-core/stream/offline_test.cpp melvark-core
  melvark-core/stream/phasors_test.cpp melvark-core
  melvark-core/stream/room_test.cpp melvark-core
  melvark-core/stream/sound_thread_test.cpp melvark-core
  melvark-core/platform/env_test.cpp melvark-core
  melvark-core/platform/fileio_test.cpp melvark-core
  melvark-core/platform/spill_blocks_test.cpp melvark-core
  melvark-core/platform/thread_test.cpp melvark-core
  melvark-core/platform/address_wait_test.cpp melvark-core
  melvark-core/platform/paths_windows_test.cpp melvark-core
  melvark-core/platform/x87_windows_test.cpp melvark-core
  melvark/recipe_test.cpp melvark
  melvark/sound_test.cpp melvark
  melvark/platform/desktop_windows_test.cpp melvark
  melvark/platform/udp_windows_test.cpp melvark
  melvark/platform/threads_windows_test.cpp melvark
  melvark/platform/midi_ports_windows_test.cpp melvark
  melvark/platform/install_folder_windows_test.cpp melvark
  melvark/live/device_words_windows_test.cpp melvark-live
  melvark/live/player_state_test.cpp melvark-live
  melvark/live/device_queue_test.cpp melvark-live
  melvark/cli/cli_test.cpp melvark-cli
  melvark/cli/compare_screen_test.cpp melvark-cli
  melvark/cli/console_input_windows_test.cpp melvark-cli
  melvark/window/gui/system_fonts_test.cpp melvark-gui
  melvark/window/window_args_test.cpp melvark-window
)
add_custom_target(melvark-windows-tests)
# The GoogleTest programs run under Wine through tests/windows/wine_run.sh, which ends with the
# program even when Wine's own processes started beside it keep its output open.
set(MELVARK_WINE_RUN bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_run.sh
  ${CMAKE_CROSSCOMPILING_EMULATOR})
# The cases of one folder share a program as on Linux (tests/CMakeLists.txt), so a few links and
# a few Wine start-ups to list the cases serve them all.
while(MELVARK_WINDOWS_TESTS)
  list(POP_FRONT MELVARK_WINDOWS_TESTS src lib)
  melvark_test_program(${CMAKE_CURRENT_SOURCE_DIR}/${src} name)
  if(TARGET ${name})
    target_sources(${name} PRIVATE ${src})
    continue()
  endif()
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE ${lib} GTest::gtest GTest::gtest_main GTest::gmock
    TBB::tbb PkgConfig::FFTW3)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows_compat.h)
  target_compile_definitions(${name} PRIVATE MELVARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MELVARK_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/data")
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${MELVARK_WINE_RUN}")
  add_dependencies(melvark-windows-tests ${name})
  # Listed when CTest runs (under Wine), not at build time.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS windows TIMEOUT 300 ENVIRONMENT "TMP=${MELVARK_TEST_TMP};WINEDEBUG=-all"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endwhile()

# The console tool under Wine, driven from Linux's own tools (not through the emulator: the
# script starts Wine itself). The three that play in real time run alone: beside other tests on
# a small machine they hear its load, not the program.
add_test(NAME windows_play_osc COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/play_osc_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR})
set_tests_properties(windows_play_osc PROPERTIES LABELS windows RUN_SERIAL TRUE TIMEOUT 120
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")
add_test(NAME windows_play_pulse COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/play_pulse_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_SOURCE_DIR})
set_tests_properties(windows_play_pulse PROPERTIES LABELS windows RUN_SERIAL TRUE TIMEOUT 180
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")
add_test(NAME windows_server_restart COMMAND bash
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/server_restart_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_SOURCE_DIR})
set_tests_properties(windows_server_restart PROPERTIES LABELS windows RUN_SERIAL TRUE TIMEOUT 180
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")
add_test(NAME windows_compare COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/compare_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_SOURCE_DIR})
set_tests_properties(windows_compare PROPERTIES LABELS windows TIMEOUT 180
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")
add_test(NAME windows_send COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/send_wine_test.sh
  $<TARGET_FILE:corvane-cli> ${CMAKE_CROSSCOMPILING_EMULATOR} ${PROJECT_SOURCE_DIR})
set_tests_properties(windows_send PROPERTIES LABELS windows TIMEOUT 120
  ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine" SKIP_REGULAR_EXPRESSION "SKIPPED:")
# The plug-in's module loaded by our small host, as a Windows host loads it (LoadLibraryW,
# InitDll, GetPluginFactory); and the chord program scripts/windows/plugin-compare.sh runs.
if(TARGET melvark-vst)
  add_executable(melvark-vst_tests melvark-vst/module_test.cpp melvark-vst/process_test.cpp
    melvark-vst/state_test.cpp melvark-vst/controller_test.cpp melvark-vst/view_windows_test.cpp
    ${PROJECT_SOURCE_DIR}/melvark-vst/platform/wgl_surface_windows.cpp)
  add_executable(vst_chord melvark-vst/vst_chord.cpp)
  foreach(name melvark-vst_tests vst_chord)
    target_link_libraries(${name} PRIVATE melvark-core)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    target_compile_options(${name} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows_compat.h)
    target_compile_definitions(${name} PRIVATE MELVARK_VST_MODULE="Z:${MELVARK_VST_MODULE}")
    add_dependencies(${name} melvark-vst)
    add_dependencies(melvark-windows-tests ${name})
  endforeach()
  # The editor window's key and character decoding is tested directly: its WGL layer is built
  # into the test too.
  # stb writes the editor's pictures read back from its window.
  pkg_check_modules(STB_FOR_TESTS REQUIRED IMPORTED_TARGET stb)
  target_link_libraries(melvark-vst_tests PRIVATE GTest::gtest GTest::gtest_main GTest::gmock fmt::fmt
    PkgConfig::STB_FOR_TESTS opengl32 gdi32)
  set_target_properties(melvark-vst_tests PROPERTIES CROSSCOMPILING_EMULATOR "${MELVARK_WINE_RUN}")
  gtest_discover_tests(melvark-vst_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS windows TIMEOUT 300 ENVIRONMENT "TMP=${MELVARK_TEST_TMP};WINEDEBUG=-all"
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  # The editor's window on a virtual display of its own; without one its cases skip in the run
  # above. Its Wine prefix is its own too: Wine's desktop belongs to the prefix's server, and one
  # started without a display by a test running beside it would refuse this test's windows.
  add_test(NAME windows_vst_editor COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${PROJECT_SOURCE_DIR}/tests/windows/wine_on_display.sh ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:melvark-vst_tests> --gtest_filter=EditorWindow.*)
  set_tests_properties(windows_vst_editor PROPERTIES LABELS windows TIMEOUT 180
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-display;TMP=${MELVARK_TEST_TMP};WINEDEBUG=-all;XDG_CACHE_HOME=${MELVARK_TEST_TMP}/cache"
    SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()

# The window program under Wine on a virtual display (Wine's OpenGL goes to Mesa there): it
# starts, draws its main screen and closes on request with 0; a close with unsaved changes asks
# first, Esc keeps the window and Enter closes it (the Linux test, driven through
# tests/windows/corvane_wine.sh); keys and clicks reach it; a start-up failure is shown in a
# message box. Each starts Wine with a window program:
# 20 to 60 s apiece. Their prefix is their own (Wine's desktop belongs to the prefix's server, bound
# to the display of whichever program started it), and each ends its server before its display.
if(TARGET Corvane)
  add_dependencies(melvark-windows-tests Corvane)
  # The programs as they ship: stripped, each naming its symbols file kept in symbols/, and the
  # window program with its icon and manifest among its resources (read from the PE files).
  set(MELVARK_SHIPPED $<TARGET_FILE:corvane-cli>)
  if(TARGET melvark-vst)
    list(APPEND MELVARK_SHIPPED $<TARGET_FILE:melvark-vst>)
  endif()
  add_test(NAME windows_shipped_programs COMMAND python3
    ${CMAKE_CURRENT_SOURCE_DIR}/windows/shipped_programs_test.py ${CMAKE_BINARY_DIR}/symbols
    $<TARGET_FILE:Corvane> ${MELVARK_SHIPPED})
  set_tests_properties(windows_shipped_programs PROPERTIES LABELS windows)
  set(MELVARK_WINDOW_TESTS ${CMAKE_CURRENT_SOURCE_DIR}/melvark/window/gui)
  add_test(NAME windows_corvane_start_and_close COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_on_display.sh bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/corvane_start_wine_test.sh ${MELVARK_WINDOW_TESTS}/close_window.py)
  add_test(NAME windows_corvane_unsaved_close COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_on_display.sh bash ${MELVARK_WINDOW_TESTS}/corvane_unsaved_close_test.sh ${CMAKE_CURRENT_SOURCE_DIR}/windows/corvane_wine.sh
    ${MELVARK_WINDOW_TESTS}/close_window.py)
  add_test(NAME windows_corvane_input COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_on_display.sh bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/corvane_input_wine_test.sh)
  add_test(NAME windows_corvane_message_box COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_on_display.sh bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/corvane_box_wine_test.sh)
  add_test(NAME windows_corvane_texts_box COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_on_display.sh bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/corvane_texts_box_wine_test.sh)
  # Ctrl+Q right after Vary, while the new sound is measured, fifty times over.
  add_test(NAME windows_corvane_vary_quit COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/with-xvfb.sh
    bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/wine_on_display.sh bash ${CMAKE_CURRENT_SOURCE_DIR}/windows/corvane_vary_quit_wine_test.sh 5)
  set_tests_properties(windows_corvane_start_and_close windows_corvane_unsaved_close windows_corvane_input
    windows_corvane_message_box windows_corvane_texts_box windows_corvane_vary_quit PROPERTIES
    LABELS "windows;slow" TIMEOUT 300 RUN_SERIAL TRUE SKIP_RETURN_CODE 77
    ENVIRONMENT "WINEPREFIX=${CMAKE_BINARY_DIR}/wine-window;CORVANE_EXE=$<TARGET_FILE:Corvane>;CORVANE_WINE=${CMAKE_CROSSCOMPILING_EMULATOR};TMPDIR=${MELVARK_TEST_TMP};XDG_CACHE_HOME=${MELVARK_TEST_TMP}/cache")
  # Five rounds in the suite (each a start of the window program under Wine, 10 to 50 s): the heap
  # fault it guards against is caught every time by ResidualRender's threads-that-end test; the
  # script's default of fifty rounds is for a run by hand.
  set_tests_properties(windows_corvane_vary_quit PROPERTIES TIMEOUT 900)
endif()
