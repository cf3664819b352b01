#!/usr/bin/env bash
# The layering check passes on a tree whose arrows point one way and fails on each kind of wrong
# include planted in it, naming the file and line.
set -uo pipefail
check=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT

plant() {  # plant FILE LINE: writes a source file holding one include line
  mkdir -p "$tree/$(dirname "$1")"
  printf '%s\n' "$2" >"$tree/$1"
}

# A tree that is right: each layer includes only what lies below it; platform folders use the OS.
plant melvark-core/model/model.cpp '#include "melvark-core/base/params.h"'
plant melvark-core/formats/midi.cpp '#include "melvark-core/base/numtext.h"'
plant melvark-core/render/batch.cpp '#include "melvark-core/model/model.h"'
plant melvark-core/model/voicing.cpp '#include "melvark-core/data/builtin_tables.h"'
plant melvark-core/model/residual.cpp '#include "melvark-core/signal/fft.h"'
plant melvark-core/model/regulate.cpp '#include "melvark-core/note.h"'
plant melvark-core/stream/synth.cpp '#include "melvark-core/render/quality.h"'
plant melvark-core/platform/fileio.cpp '#include <sys/stat.h>'
plant melvark/presets.cpp '#include "melvark-core/formats/json.h"'
plant melvark/platform/process.cpp '#include <spawn.h>'
plant melvark/live/player.cpp '#include "melvark/presets.h"'
plant melvark/window/app.cpp '#include "melvark/live/player.h"'
plant melvark/window/gui/screen.cpp '#include "melvark/window/app.h"'
plant melvark/cli/play_cmd.cpp '#include "melvark/live/player.h"'
plant melvark-vst/plugin.cpp '#include "melvark/window/gui/screen.h"'
plant apps/corvane/main.cpp '#include "melvark/window/gui/screen.h"'
plant apps/corvane-cli/main.cpp '#include "apps/corvane-cli/video_loader.h"'
# Outside libraries where their layer may use them, the standard library anywhere.
plant melvark-core/render/batch.cpp '#include <tbb/parallel_for.h>'
plant melvark-core/signal/fft.cpp '#include <cmath>'
plant melvark-core/base/numtext.cpp '#include <locale.h>'
plant melvark/video/encoder.cpp '#include <libavcodec/avcodec.h>'
plant melvark/window/gui/fonts.cpp '#include <imgui.h>'
plant melvark/cli/compare_terminal.cpp '#include <curses.h>'
plant melvark/platform/midi_ports.cpp '#include <rtmidi/RtMidi.h>'
if ! out=$(bash "$check" "$tree"); then
  echo "a right tree was refused:"; echo "$out"; exit 1
fi

failures=0
# file | wrong line | what the report must name
while IFS='|' read -r file line expect; do
  plant "$file" "$line"
  if out=$(bash "$check" "$tree"); then
    echo "not caught: $file: $line"; failures=$((failures + 1))
  elif [[ "$out" != *"$file:1: "*"$expect"* ]]; then
    echo "caught without naming it: $file: $line"; echo "$out"; failures=$((failures + 1))
  fi
  rm -f "$tree/$file"
done <<'CASES'
melvark-core/stream/engine.cpp|#include "melvark/presets.h"|app layer
melvark-core/render/batch.cpp|#include "melvark/live/player.h"|live layer
melvark-core/formats/midi.cpp|#include "melvark-core/model/model.h"|formats folder includes melvark-core/model/model.h (model)
melvark-core/model/model.cpp|#include "melvark-core/stream/engine.h"|model folder includes melvark-core/stream/engine.h (stream)
melvark-core/model/hammer.cpp|#include "melvark-core/render/quality.h"|model folder includes melvark-core/render/quality.h (render)
melvark-core/signal/eq.cpp|#include "melvark-core/model/voicing.h"|signal folder includes melvark-core/model/voicing.h (model)
melvark-core/model_note.cpp|#include "melvark-core/model/model.h"|melvark-core/model_note.cpp lies loose in the engine library's root
melvark-core/stream/synth.cpp|#include "melvark-core/voicing.h"|melvark-core/voicing.h lies loose in the engine library's root
melvark-core/tables/ring.cpp|#include "melvark-core/base/params.h"|melvark-core/tables/ring.cpp lies in no folder of the engine library
melvark-core/base/params.cpp|#include "melvark-core/signal/dsp.h"|base folder includes melvark-core/signal/dsp.h (signal)
melvark-core/signal/dsp.cpp|#include "melvark-core/render/render.h"|signal folder includes melvark-core/render/render.h (render)
melvark/sound.cpp|#include "melvark/live/player.h"|live layer
melvark/sound.cpp|#include "melvark/cli/cli.h"|cli layer
melvark/live/renderer.cpp|#include "melvark/window/gui/screen.h"|gui layer
melvark/live/renderer.cpp|#include "melvark/cli/render_cmd.h"|cli layer
melvark/video/painter.cpp|#include "melvark/window/gui/screen.h"|gui layer
melvark/cli/render_cmd.cpp|#include "melvark/window/gui/widgets.h"|gui layer
melvark/cli/render_cmd.cpp|#include "melvark/window/app.h"|window layer
melvark/live/player.cpp|#include "melvark/window/settings.h"|window layer
melvark/window/app.cpp|#include "melvark/window/gui/window.h"|gui layer
melvark/window/app.cpp|#include "melvark/cli/render_cmd.h"|cli layer
melvark-core/stream/layers.cpp|#include <pthread.h>|operating-system header
melvark/files.cpp|  #  include <unistd.h>|operating-system header
melvark/live/device.cpp|#include <alsa/asoundlib.h>|operating-system header
melvark/window/gui/window.cpp|#include <X11/Xlib.h>|operating-system header
melvark/live/player.cpp|#include <link.h>|operating-system header
melvark-core/base/fatal.cpp|#include <execinfo.h>|operating-system header
melvark/cli/send_cmd.cpp|#include <pty.h>|operating-system header
melvark/video/encoder.cpp|#include "../live/player.h"|not written from the root
melvark/window/gui/dialog_render.cpp|#include "widgets.h"|not written from the root
apps/corvane-cli/main.cpp|#include "video_loader.h"|not written from the root
melvark/cli/render_cmd.cpp|#include <tbb/global_control.h>|tbb, not one of its libraries
melvark/live/renderer.cpp|#include <libavcodec/avcodec.h>|ffmpeg, not one of its libraries
melvark/live/renderer.cpp|#include <GLFW/glfw3.h>|glfw, not one of its libraries
melvark-core/model/model.cpp|#include <rtmidi/RtMidi.h>|neither a standard header nor a library
CASES

# The real tree passes.
if ! out=$(bash "$check"); then
  echo "the tree has wrong includes:"; echo "$out"; failures=$((failures + 1))
fi
exit $((failures > 0))
