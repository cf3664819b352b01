/*
 * Draws the main screen anew each frame and gathers what the user did. draw_main_screen reads the
 * player's clock and keys into a Frame, then hands it from band to band; each one paints its
 * controls, tests them against the pointer and puts requests into ScreenOut. carry_out later
 * applies those requests to the App. A few things take effect while drawing instead: the dropout
 * base, the file's start point and seek, and pedal moves. ScreenState carries what must last
 * between frames, such as the last pedal values sent and whether the pointer holds a piano key.
 * The pedals and the status text come before the information line, which depends on both.
 */
#include "melvark/window/gui/main_screen.h"

#include "melvark/window/gui/sound_panels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <string>

#define IMGUI_DEFINE_MATH_OPERATORS
#include <imgui.h>
#include <imgui_internal.h>

#include "melvark/live/keys.h"
#include "melvark/live/sliders.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/paint.h"
#include "melvark/window/hints.h"
#include "melvark/window/time_text.h"

namespace melvark::gui {

namespace sc = screen_colours;
namespace pal = palette;

namespace {

// ---- Painting helpers ------------------------------------------------------------------------

// ImGui strokes a rectangle half a pixel inside its corners, so a 1-point border covers the
// rectangle's outermost pixels.
void outline(Rect r, Color c, float rounding, float thickness) {
  const float s = pixels_per_point();
  painter()->AddRect(at(r.left, r.top), at(r.right, r.bottom), paint(c), rounding * s, 0,
                     thickness * s);
}
void vline(float x, float top, float bottom, Color c, float thickness) {
  fill({x - thickness / 2, top, x + thickness / 2, bottom}, c);
}
// Paints a text and returns its right edge.
float text(Point p, Anchor a, std::string_view t, Font f, Color c) {
  text_at(painter(), p, a, t, f, c);
  const float w = width(t, f);
  // The right edge depends on the anchor: the full width past p.x for left, half of it for centre,
  // and p.x itself for right. Callers add a gap to it to place the next piece.
  return a == Anchor::left ? p.x + w : a == Anchor::centre ? p.x + w / 2 : p.x;
}
bool mouse_moved() {
  const ImGuiIO& io = ImGui::GetIO();
  return io.MouseDelta.x != 0 || io.MouseDelta.y != 0;
}
float mouse_x() { return ImGui::GetIO().MousePos.x / pixels_per_point(); }

const char kMinus[] = "\u2212";
// The saved-video button: shows the video in its folder with the desktop's file manager.
const char kShowSaved[] = "Show in folder";

// "{} note{}, {:.1} s" of a kept keyboard take: its sounding notes and its length.
std::string take_said(const Take& take) {
  // A NoteOn with velocity 0 means a release in MIDI, so only those with a velocity above 0 count
  // as notes.
  const auto notes = static_cast<std::size_t>(std::count_if(
      take.events.begin(), take.events.end(), [](const auto& e) {
        return e.second.kind() == EventKind::Kind::NoteOn && e.second.velocity() > 0;
      }));
  return live::take_summary(notes, take.length_s);
}

// ---- What is read from the application's background work ----------------------------------------

// The running render's progress in thousandths; none while no render runs.
std::optional<uint32_t> render_progress(const App& app) {
  if (!app.rendering || !app.rendering->progress) return std::nullopt;
  // Relaxed order is enough, as the number is only shown and no other data is read on the strength
  // of it.
  return app.rendering->progress->load(std::memory_order_relaxed);
}
// The video's progress in thousandths; none while no video is made.
std::optional<uint32_t> video_progress(const App& app) {
  if (!app.video) return std::nullopt;
  return app.video->progress().permille.load(std::memory_order_relaxed);
}

// ---- What is read from the player once per frame ----------------------------------------------

struct Frame {
  // One frame's view of the program. The references must outlive it, so it is built and used
  // within draw_main_screen. The time `now` counts in samples: a difference divided by `rate`
  // gives seconds.
  App& app;
  ScreenState& state;
  ScreenOut& out;
  Bands bands;
  KeysNow keys;
  uint64_t now = 0;
  double rate = 48000;
  bool host = false;
};

Frame read_frame(App& app, ScreenState& state, ScreenOut& out, Rect canvas) {
  // Without a player the defaults stand: time 0, a rate of 48000 that is fit to divide by, and no
  // key state. The host flag is taken from the bands, so the controls drawn agree with the layout
  // that was computed.
  Frame f{app, state, out, main_bands(canvas, app.output == OutputMode::Host), {}, 0, 48000, false};
  f.host = f.bands.host;
  if (app.player) {
    f.now = app.player->clock->live();
    f.rate = app.player->clock->rate;
    if (!keys_off()) f.keys = app.player->keys->at(f.now);
  }
  return f;
}

const char* mode_name(OutputMode m) {
  switch (m) {
    case OutputMode::Shared: return "Shared";
    case OutputMode::Exclusive: return "Exclusive";
    case OutputMode::Silent: return "Silent";
    case OutputMode::Host: return "Host";
  }
  return "";
}

// The shortest decimal of a double, as "{}" writes it.
std::string delay_ms_text(double delay_s) { return fmt::format("{} ms", delay_s * 1000); }

// ---- Header bar ------------------------------------------------------------------------------

// A preset step arrow; true on a click that can step.
bool step_button(const char* id, Rect r, bool next, bool possible, const char* tip) {
  // The arrow is sensed even when there is nothing to step to, so its tip still shows; the click
  // is dropped in the return value instead.
  const Sense in = sense(id, r);
  const Color fill_colour = possible ? chooser_fill(in.hovered, in.held) : pal::control;
  fill(r, fill_colour, 4);
  const float m = r.centre_x(), cy = r.centre_y();
  const Color arrow = possible ? pal::text : sc::disabled_arrow;
  // Both triangles list their corners clockwise on the screen, which Dear ImGui's smoothed fills
  // need. Mirroring one without reversing its order would spoil its edges.
  if (next)
    painter()->AddTriangleFilled(at(m - 3, cy - 5), at(m + 3.5f, cy), at(m - 3, cy + 5), paint(arrow));
  else
    painter()->AddTriangleFilled(at(m + 3, cy + 5), at(m - 3.5f, cy), at(m + 3, cy - 5), paint(arrow));
  if (in.hovered) show_tip(tip);
  return in.clicked && possible;
}

void header_bar(Frame& f) {
  App& app = f.app;
  const Rect c = f.bands.canvas;
  // Here x0 and X1 are the canvas edges and cy the row's middle. The left part is laid out by
  // moving x rightwards after each control, the right block by measuring back from X1.
  const float x0 = c.left, X1 = c.right, cy = c.top + 17;
  fill(f.bands.header, sc::header);
  // The icon is a texture of the renderer; without one (headless tests) it is left out.
  if (ImGui::GetIO().BackendRendererName != nullptr)
    painter()->AddImage(icon(), at(x0 + 12, cy - 11), at(x0 + 34, cy + 11));
  float x = text({x0 + 41, cy}, Anchor::left, "Corvane", strong(15), pal::text) + 22;

  std::optional<Action> item;
  // Paints a caption at the current x and returns where its control starts, 6 points after the
  // text. It captures x by reference, so x has to be moved on before the next caption.
  auto label = [&](std::string_view l) {
    return text({x, cy}, Anchor::left, l, proportional(12), pal::dim_text) + 6;
  };
  auto box = [&](float left, float w) { return Rect{left, cy - 11, left + w, cy + 11}; };

  // Preset, with its step arrows.
  {
    const Rect r = box(label("Preset"), 170);
    const std::string shown = app.preset_name + (app.changed() ? " *" : "");
    if (chooser("Preset", r, shown, pal::text)) item = ActionKind::Presets;
    if (step_button("preset previous", {r.right + 4, cy - 11, r.right + 26, cy + 11}, false,
                    app.has_previous, "Previous preset (Alt+Page Up)"))
      item = ActionKind::PreviousPreset;
    if (step_button("preset next", {r.right + 30, cy - 11, r.right + 52, cy + 11}, true,
                    app.has_next, "Next preset (Alt+Page Down)"))
      item = ActionKind::NextPreset;
    // The second arrow ends 52 points after the chooser, so 66 leaves the same 14-point gap that
    // follows the other controls.
    x = r.right + 66;
  }
  // Character: the seed.
  {
    const Rect r = box(label("Character"), 84);
    // Negative values are raised to 0 first, because converting a negative double to an unsigned
    // integer is undefined. The text is padded to nine digits: 42 shows as 000000042.
    const double seed = std::max(0.0, app.params.value(kSeed));
    text({r.left, cy}, Anchor::left, fmt::format("{:09}", static_cast<uint64_t>(seed)), mono(12.5f),
         pal::text);
    x = r.right + 14;
  }
  if (!f.host) {
    {
      const Rect r = box(label("MIDI in"), 140);
      const std::string name = app.midi_input ? app.midi_input->name : std::string("None");
      if (chooser("MIDI in", r, name, pal::text)) item = ActionKind::MidiIn;
      x = r.right + 14;
    }
    {
      const Rect r = box(label("OSC"), 50);
      const bool off = !app.osc;
      const std::string caption = off ? std::string("Off") : std::to_string(app.osc->port());
      if (button("osc", r, caption, pal::control, off ? pal::accent : pal::text))
        item = ActionKind::OscOn;
      x = r.right + 14;
    }
    {
      const float left = label("File");
      const float R = X1 - 8 - 380;
      // The chooser takes the room up to R, between 70 and 200 points, and the lower limit wins.
      // With X1 = 1440 and left = 900, R is 1052 and the width 1052 - 894 - 6 = 152, which ends
      // exactly at R.
      const float w = std::max(70.0f, std::min(200.0f, R - (left - 6) - 6));
      std::string name = "No file";
      if (app.file) name = std::filesystem::path(app.file->path).filename().string();
      if (chooser("File", box(left, w), name, pal::text)) item = ActionKind::OpenFile;
    }
  }

  // The right block.
  std::optional<Action> minus, plus, output, fine;
  const Rect fine_r{X1 - 60, cy - 11, X1 - 8, cy + 11};
  if (button("fine", fine_r, "Fine", app.fine ? pal::blue : pal::control,
             app.fine ? sc::black : pal::dim_text))
    fine = ActionKind::Fine;
  if (!f.host) {
    const Rect out_r{X1 - 170, cy - 11, X1 - 74, cy + 11};
    if (chooser("output", out_r, mode_name(app.output), pal::text)) output = ActionKind::Output;
    // The caption's width decides where the delay buttons go: the plus button ends 14 points left
    // of the caption, and the minus button ends 60 points before the plus, with the delay written
    // between them.
    const float out_label_left = out_r.left - 6 - width("Output", proportional(12));
    text({out_r.left - 6, cy}, Anchor::right, "Output", proportional(12), pal::dim_text);
    const Rect plus_r{out_label_left - 14 - 22, cy - 11, out_label_left - 14, cy + 11};
    const Rect minus_r{plus_r.left - 60 - 22, cy - 11, plus_r.left - 60, cy + 11};
    if (button("delay+", plus_r, "+", pal::control, pal::text)) plus = ActionKind::DelayLonger;
    if (button("delay-", minus_r, kMinus, pal::control, pal::text)) minus = ActionKind::DelayShorter;
    text({(minus_r.right + plus_r.left) / 2, cy}, Anchor::centre, delay_ms_text(app.delay),
         mono(12.5f), pal::text);
    text({minus_r.left - 6, cy}, Anchor::right, "Delay", proportional(12), pal::dim_text);
  }
  // At most one action leaves the header in a frame: the first one set in this order, with the
  // left part's item last.
  for (const auto* a : {&minus, &plus, &output, &fine, &item})
    if (*a) {
      f.out.actions.push_back(**a);
      break;
    }
}

// ---- Statistics line, status pieces, meters ---------------------------------------------------

void statistics(Frame& f) {
  App& app = f.app;
  const Rect c = f.bands.canvas;
  const float x0 = c.left, y = f.bands.stats_y;
  Stats* stats = app.player ? app.player->stats.get() : nullptr;
  const uint64_t dropouts = stats ? stats->underruns.load(std::memory_order_relaxed) : 0;
  // Counts from the base set by the last click. With 7 dropouts and a base of 5 it shows 2; a
  // counter below the base shows 0, where a plain unsigned subtraction would wrap to a huge
  // number.
  const uint64_t shown_dropouts = dropouts > app.dropout_base ? dropouts - app.dropout_base : 0;

  struct Item {
    const char* label;
    std::string value;
    // A fixed width in points for caption and value together, so a value that grows or shrinks
    // does not push the items after it.
    float slot;
  };
  // Without a player the counts read 0. The load is kept in tenths of a percent, so 123 shows as
  // 12.3%.
  const Item items[] = {
      {"load", fmt::format("{:.1f}% of one core", stats ? stats->load.load() / 10.0 : 0.0), 196},
      {"voices", std::to_string(stats ? stats->voices.load() : 0), 96},
      {"dropouts", std::to_string(shown_dropouts), 116},
      {"late notes", std::to_string(stats ? stats->late.load() : 0), 126},
      {"volume", fmt::format("{:+.0f} dB", app.volume), 110},
  };
  float x = x0 + 12;
  for (const Item& it : items) {
    const float vx = text({x, y}, Anchor::left, it.label, proportional(12), pal::dim_text) + 6;
    // Compares pointers, not text: `it` refers into this same array, so only the third entry
    // matches. If the entries are put in another order, the index 2 has to follow the dropouts
    // here and below.
    const bool alarm = it.label == items[2].label && dropouts > app.dropout_base;
    const float right = text({vx, y}, Anchor::left, it.value, mono(12.5f), alarm ? sc::alarm : pal::text);
    if (it.label == items[2].label) {
      const Sense in = sense("dropouts", {vx - 3, y - 9, right + 3, y + 9});
      if (in.hovered) show_tip("Click to set the dropouts back to 0.");
      // Written straight to the App, with no action sent. It uses the count read at the top of
      // this function, so dropouts that arrive while the frame is drawn still show in the next
      // one.
      if (in.clicked) app.dropout_base = dropouts;
    }
    x += it.slot;
  }

  // Volume, mute and dynamic range.
  std::optional<Action> action;
  // The five slots above add up to 644 points; with the 12 at the left they end at 656, just where
  // these buttons start. A wider slot means moving this too.
  const float bx = x0 + 656, top = y - 10, bottom = y + 10;
  const bool vol_down = button("vol-", {bx, top, bx + 26, bottom}, kMinus, pal::control, pal::text);
  const bool vol_up = button("vol+", {bx + 32, top, bx + 58, bottom}, "+", pal::control, pal::text);
  const bool mute = button("mute", {bx + 64, top, bx + 128, bottom}, app.muted ? "MUTED" : "Mute",
                           app.muted ? sc::red : pal::control, app.muted ? pal::white : pal::text);
  const float lx = bx + 64 + 82;
  const float vx = text({lx, y}, Anchor::left, "dynamic range", proportional(12), pal::dim_text) + 6;
  std::optional<double> own_db;
  // The measured range counts only while the parameters it was measured for equal the present
  // ones. After a change the word "own" stands in its place.
  if (app.own_range && app.own_range->first == app.params) own_db = app.own_range->second;
  std::string value = "own";
  Color value_colour = pal::dim_text;
  // A value above 0 is a range the user chose and is shown bright. Otherwise the sound's own range
  // shows dimmed, as a number if one is known for these parameters.
  if (app.dynamics > 0) {
    value = fmt::format("{:.0f} dB", app.dynamics);
    value_colour = pal::text;
  } else if (own_db) {
    value = fmt::format("{:.0f} dB", *own_db);
  }
  const float vr = text({vx, y}, Anchor::left, value, mono(12.5f), value_colour);
  if (sense("dynamic range", {lx - 3, y - 9, vr + 3, y + 9}).hovered)
    show_tip(fmt::format(
        "Dynamic range: how far the softest notes lie under the loudest, for the whole piano, as a "
        "loudness meter reads it. Only each note's level moves; its tone stays. Now: {}.",
        app.dynamics_said()));
  // The buttons stay at a fixed place for short values and move right only when the value's text
  // would come within 8 points of them.
  const float dx = std::max(lx + 132, vr + 8);
  const bool dyn_down = button("dyn-", {dx, top, dx + 26, bottom}, kMinus, pal::control, pal::text);
  const bool dyn_up = button("dyn+", {dx + 32, top, dx + 58, bottom}, "+", pal::control, pal::text);
  // The buttons were all drawn above, so this chain only picks which click counts; testing them
  // inside it would leave out those after a hit. One action at most goes out.
  if (dyn_up) action = ActionKind::DynamicsUp;
  else if (dyn_down) action = ActionKind::DynamicsDown;
  else if (mute) action = ActionKind::Mute;
  else if (vol_up) action = ActionKind::VolumeUp;
  else if (vol_down) action = ActionKind::VolumeDown;
  if (action) f.out.actions.push_back(*action);

  // Status pieces.
  std::vector<std::pair<std::string, Color>> pieces;
  if (app.limit_meter >= 0.1f) pieces.push_back({fmt::format("limiting {:.1f} dB", app.limit_meter), pal::accent});
  if (stats && stats->fading.load() > 0) pieces.push_back({"the sound before ringing out", pal::dim_text});
  if (!app.pending_builds.empty()) pieces.push_back({"updating the sound\u2026", pal::accent});
  if (const std::optional<uint32_t> rendered = render_progress(app))
    pieces.push_back({render_piece(*rendered), pal::accent});
  // Read once, so both tests below see the same state: 1 is armed, 2 is recording. It can only be
  // non-zero when there are stats, which is why the recording piece may use them without a test.
  const uint8_t record = stats ? stats->record.load() : 0;
  if (record == 1) pieces.push_back({"\u25cf record armed: waiting for the first note", sc::alarm});
  if (record == 2)
    pieces.push_back({"\u25cf RECORDING " + live::mmss(stats->captured.load() / f.rate), sc::alarm});
  float px = x0 + 12;
  // Pieces that apply are strung together with 18 points between them, so the later ones move left
  // when an earlier one goes.
  for (const auto& [t, colour] : pieces)
    px = text({px, f.bands.pieces_y}, Anchor::left, t, proportional(12.5f), colour) + 18;

  // Level meters.
  const float mx = c.right - 506;
  // The left channel's meter lies on the statistics row, the right one's on the row of status
  // pieces. The number beside each is the held peak, not the momentary level.
  for (int ch = 0; ch < 2; ++ch) {
    const float my = ch == 0 ? f.bands.stats_y : f.bands.pieces_y;
    const float level = app.meters[ch], hold = app.peak_hold[ch];
    text({mx - 76, my}, Anchor::left, ch == 0 ? "L" : "R", proportional(12), pal::dim_text);
    text({mx - 8, my}, Anchor::right, meter_readout(hold), mono(12), pal::text);
    fill({mx, my - 5, mx + 440, my + 5}, sc::header, 2);
    const MeterSegments s = meter_segments(mx, level);
    // Each colour is filled only where its stretch has a width; a low level therefore paints green
    // alone.
    if (s.green_right > mx) fill({mx, my - 5, s.green_right, my + 5}, pal::green);
    if (s.accent_right > s.accent_left) fill({s.accent_left, my - 5, s.accent_right, my + 5}, pal::accent);
    if (s.red_right > s.red_left) fill({s.red_left, my - 5, s.red_right, my + 5}, sc::red);
    for (int t = 1; t <= 4; ++t) vline(mx + 88.0f * t, my - 5, my + 5, sc::meter_tick, 1);
    // The mark is 2 points wide and centred, so with 439 a fraction of 1 ends exactly at the bar's
    // right edge, 440. Near silence it is left out.
    if (hold > 1e-6f) vline(mx + 439 * meter_fraction(hold), my - 5, my + 5, pal::text, 2);
  }
}

// ---- File row --------------------------------------------------------------------------------

void file_row(Frame& f) {
  App& app = f.app;
  const Rect c = f.bands.canvas;
  const float x0 = c.left, y0 = c.top;
  const bool has_file = app.file.has_value();
  // Null both without a file and with a file that has no transport; the code below then reads
  // length and position as 0.
  const Transport* transport = has_file && app.file->transport ? &*app.file->transport : nullptr;
  const bool playing = transport && !transport->done();
  const Color caption = has_file ? pal::text : pal::dim_text;
  const Color play_fill = !has_file ? sc::no_file_fill : playing ? sc::stop_fill : sc::start_fill;
  // The three buttons are drawn and sensed with or without a file. Its absence only changes the
  // colours here, and what a click then does is up to whoever carries out the action.
  const bool play = button("play", {x0 + 8, y0 + 88, x0 + 100, y0 + 112},
                           playing ? "\u25a0  Stop" : "\u25b6  Play", play_fill, caption);
  const bool render = button("render", {x0 + 106, y0 + 88, x0 + 276, y0 + 112},
                             render_caption(render_progress(app)), pal::control, caption);
  const bool video = button("video", {x0 + 282, y0 + 88, x0 + 452, y0 + 112},
                            video_caption(video_progress(app)), pal::control, caption);

  const Rect box = f.bands.timeline;
  fill(box, sc::header, 4);
  const float xs = x0 + 468, w = box.right - box.left - 8;
  if (!has_file) {
    text({box.centre_x(), box.centre_y()}, Anchor::centre,
         "no file: File at the top (or the key o) chooses one; how much it plays shows here along "
         "its length, and a click sets where to play from",
         proportional(12), pal::dim_text);
  } else {
    const double L = transport ? transport->length() : 0;
    // Kept at a millisecond or more, so that dividing by it in x_of is defined for a file of
    // length 0.
    const double Ls = std::max(L, 0.001);
    const double position = transport ? transport->position() : 0;
    const float tx = text({x0 + 10, y0 + 124}, Anchor::left,
                          live::mmss(position) + " / " + live::mmss(Ls), mono(12.5f), pal::text);
    text({tx + 12, y0 + 124}, Anchor::left,
         app.file->start_s ? "start point " + live::mmss(*app.file->start_s) : "no start point",
         proportional(12), pal::dim_text);
    // Bars are 2 points wide on a pitch of 3 and stand on a common base line at y0 + 130.
    for (const Bar& b : activity_bars(app.file->profile, w))
      fill({xs + 3.0f * b.index, y0 + 130 - b.height, xs + 3.0f * b.index + 2, y0 + 130}, pal::blue);
    // Turns a time into a place along the box. Times outside the file are clamped to its ends, so
    // the marks stay on the timeline.
    auto x_of = [&](double t) { return xs + w * static_cast<float>(std::clamp(t / Ls, 0.0, 1.0)); };
    if (app.file->start_s) vline(x_of(*app.file->start_s), box.top, box.bottom, pal::accent, 2);
    vline(x_of(position), box.top, box.bottom, pal::white, 2);
    const Sense in = sense("timeline", box);
    // Seeks on the press and then only while the pointer moves. Holding it still would otherwise
    // seek to the same place in each frame and keep playback from getting on.
    if (in.held && (in.pressed_now || mouse_moved())) {
      // The inverse of x_of. With w = 800 and the pointer 200 points right of xs, q is 0.25, which
      // in a 60 s file sets the start point to 15 s.
      const double q = std::clamp((mouse_x() - xs) / w, 0.0f, 1.0f);
      const double start = std::min(L, std::max(0.0, q * L));
      app.file->start_s = start;
      if (app.file->transport) app.file->transport->seek(start);
    }
  }
  if (video) f.out.actions.push_back(ActionKind::MakeVideo);
  else if (render) f.out.actions.push_back(ActionKind::Render);
  else if (play) f.out.actions.push_back(ActionKind::PlayStop);
}

// ---- Button row ------------------------------------------------------------------------------

void button_row(Frame& f) {
  App& app = f.app;
  const Rect r = f.bands.button_row;
  Stats* stats = app.player ? app.player->stats.get() : nullptr;
  const uint8_t record = stats ? stats->record.load() : 0;
  std::string record_label = "\u25cf Record";
  Color record_fill = pal::control;
  if (record == 1) {
    record_label = "\u25cf ARMED: play";
    record_fill = sc::stop_fill;
  } else if (record == 2) {
    record_label = "\u25cf REC " + live::mmss(stats->captured.load() / f.rate) + " (stop)";
    record_fill = sc::red;
  }
  // Measured for a recording of one hour, not for the caption of the moment, so the buttons to its
  // right keep their places as the time counts up or the state changes.
  const float record_width =
      width("\u25cf REC " + live::mmss(3600) + " (stop)", proportional(13)) + 22;
  const std::string files_label = files_caption(app.file_level, app.file_ending);
  // A width of 0 means not measured yet. All ten captions are measured once and the widest is kept
  // in the ScreenState, so choosing another level or ending does not shift the row. A new level or
  // ending has to be added to these lists too.
  if (f.state.files_width == 0) {
    float widest = 0;
    for (const char* level : {"-14 LUFS", "-16 LUFS", "-18 LUFS", "peak -1 dB", "engine level"})
      for (const char* ending : {"fade out", "ring out"})
        widest = std::max(widest, width(fmt::format("Files: {}, {}\u2026", level, ending), proportional(13)));
    f.state.files_width = widest + 22;
  }

  struct Entry {
    std::string label;
    ActionKind kind;
    float width = 0;  // 0: the label's
    Color fill = pal::control;
    // False for the entries that are left out when the program runs inside a host.
    bool in_host = true;
  };
  const Entry entries[] = {
      {"Save preset\u2026", ActionKind::SavePreset},
      {"Delete preset", ActionKind::DeletePreset},
      {"Compare\u2026", ActionKind::Compare},
      {"Open MIDI\u2026", ActionKind::OpenFile, 0, pal::control, false},
      {record_label, ActionKind::Record, record_width, record_fill, false},
      {files_label, ActionKind::Files, f.state.files_width, pal::control, false},
      {"All notes off", ActionKind::AllNotesOff},
      {"Vary", ActionKind::Vary},
      {"Randomize", ActionKind::Randomize},
      {"Undo", ActionKind::Undo},
      {"Reset slider", ActionKind::ResetSlider},
      {"Reset sound", ActionKind::ResetSound},
      {"Reset all", ActionKind::ResetAll},
      {"Help", ActionKind::Help},
      {"Quit", ActionKind::Quit, 0, pal::control, false},
  };
  std::optional<Action> clicked;
  float x = r.left;
  int index = 0;
  for (const Entry& e : entries) {
    if (f.host && !e.in_host) continue;
    const float w = e.width > 0 ? e.width : width(e.label, proportional(13)) + 26;
    // The index counts only the buttons drawn, so an identity belongs to a place in the row rather
    // than to an action. Inserting an entry changes the identities of those after it.
    if (button(Id("row", index++), {x, r.top, x + w, r.bottom}, e.label, e.fill, pal::text))
      clicked = e.kind;
    x += w + 6;
  }
  if (clicked) f.out.actions.push_back(*clicked);
}

// ---- Slot strip ------------------------------------------------------------------------------

void slot_strip(Frame& f) {
  App& app = f.app;
  const bool out_on = app.midi_out_on;
  int slots_on = 0;
  // Counts the slots that are on, each bool adding 0 or 1. The whole count is needed before the
  // loop, as it decides whether the room buttons show in any of the slots.
  for (bool on : app.slot_on) slots_on += on;
  std::optional<Action> slots_action;
  const float T = f.bands.slot_strip.top, B = f.bands.slot_strip.bottom;
  static const char* const kLetters[] = {"A", "B", "C", "D"};

  for (int i = 0; i < 4; ++i) {
    const Rect r = slot_rect(f.bands, i);
    const float xi = r.left, S = r.width();
    const bool on = app.slot_on[i];
    // While MIDI out is on, no slot is marked as edited or heard, and the lit colours of the strip
    // are held back, though the slots keep their On and Off captions.
    const bool edited = static_cast<std::size_t>(i) == app.current && !out_on;
    const bool heard = on && !out_on && app.heard(i);

    // The whole slot is sensed before the buttons that lie on it; the chain at the end of the loop
    // settles which click counts.
    const Sense area = sense(Id("slot", i), r);
    fill(r, area.hovered ? sc::slot_hovered : pal::panel, 5);
    if (edited) outline(r, pal::accent, 5, 2);
    else outline(r, on && !out_on ? pal::dim_text : pal::border, 5, 1);

    const Color slot_colour = edited ? pal::accent : on && !out_on ? pal::text : pal::dim_text;
    const Color heard_colour = heard ? pal::text : pal::dim_text;
    text({xi + 12, T + 17}, Anchor::left, kLetters[i], strong(18), slot_colour);
    if (edited) text({xi + S - 28, T + 17}, Anchor::right, "editing", proportional(12), pal::accent);
    // The current slot's name comes from the App's own field, the other slots' names from their
    // stored entries. The second half of the test keeps this true while MIDI out is on and
    // `edited` is false.
    const std::string& name = edited || static_cast<std::size_t>(i) == app.current
                                  ? app.preset_name
                                  : app.slots[i].preset_name;
    words_in({xi + 34, T + 6, xi + S - 78, T + 28},
             name + (app.slot_changed(i) ? " *" : ""), proportional(13.5f), slot_colour);

    // Activity light.
    float b = 0;
    if (f.keys.marks[i] && !out_on && on) {
      // The age of the slot's mark in seconds: now 96000 and a mark at 48000 give 1 s at a rate of
      // 48000. A mark not yet reached counts as age 0, since the unsigned subtraction would wrap.
      const double t = f.now > *f.keys.marks[i] ? (f.now - *f.keys.marks[i]) / f.rate : 0.0;
      b = light_brightness(t, heard);
    }
    const ImVec2 centre = at(xi + S - 15, T + 17);
    const float s = pixels_per_point();
    auto alpha = [](float v) { return static_cast<uint8_t>(std::clamp(v, 0.0f, 255.0f)); };
    if (b > 0) {
      // Three discs, from large and faint to small and stronger, add up to a soft glow around the
      // lamp. Their opacity follows b, which is why they are left out at 0.
      painter()->AddCircleFilled(centre, 11 * s, paint({60, 210, 90, alpha(b * 25.5f)}));
      painter()->AddCircleFilled(centre, 8.5f * s, paint({60, 210, 90, alpha(b * 51)}));
      painter()->AddCircleFilled(centre, 6.5f * s, paint({60, 210, 90, alpha(b * 89.25f)}));
    }
    // Blends from the dark lamp to the lit one. At b = 0 the colour is 22, 52, 32 and at b = 1 it
    // is 120, 255, 140. The green reaches the top of a byte there, so b must not exceed 1.
    auto channel = [](float base, float span, float v) {
      return static_cast<uint8_t>(std::lround(base + span * v));
    };
    painter()->AddCircleFilled(centre, 4.5f * s,
                               paint({channel(22, 98, b), channel(52, 203, b), channel(32, 108, b)}));
    if (b > 0) {
      painter()->AddCircle(centre, 4.5f * s, paint({60, 210, 90, alpha(255 * b)}), 0, 1 * s);
      // A small highlight, set 1.3 points up and left of the centre, fades with the lamp.
      painter()->AddCircleFilled(at(xi + S - 15 - 1.3f, T + 17 - 1.3f), 1.4f * s,
                                 paint({235, 255, 235, alpha(255 * b)}));
    } else {
      painter()->AddCircle(centre, 4.5f * s, paint(pal::border), 0, 1 * s);
    }

    // Control row.
    const float top = B - 28, bottom = B - 8;
    const bool lit_on = on && !out_on;
    const bool on_click = button(Id("on", i), {xi + 10, top, xi + 54, bottom}, on ? "On" : "Off",
                                 lit_on ? sc::start_fill : pal::control, lit_on ? pal::green : pal::dim_text);
    const bool solo = app.slot_solo[i];
    const bool solo_click = button(Id("solo", i), {xi + 60, top, xi + 84, bottom}, "S",
                                   solo ? pal::accent : pal::control, solo ? sc::black : pal::text);
    const bool muted = app.slot_mute[i];
    const bool mute_click = button(Id("mute", i), {xi + 88, top, xi + 112, bottom}, "M",
                                   muted ? sc::mute_fill : pal::control, muted ? sc::black : pal::text);
    bool room_click = false;
    // A choice of room only matters between layers, so the button shows from two slots on, and
    // only in slots that are on.
    const bool has_room = slots_on >= 2 && on;
    if (has_room) {
      const bool is_room = app.room == static_cast<std::size_t>(i);
      const Rect rr{xi + 116, top, xi + 162, bottom};
      room_click = tip_button(
          fmt::format("room {}", i), rr, "room", is_room ? sc::space_blue : pal::control,
          is_room ? sc::black : pal::dim_text,
          is_room ? "Room: the layers play in this slot's room (its Reverb and Space). Click "
                    "another slot's Room to use its room instead."
                  : "Room: click to play the layers in this slot's room (its Reverb and Space) "
                    "instead.");
    }
    const LayerSpec& spec = app.layer_specs[i];
    const std::string summary =
        layer_summary(on, spec.level_db, spec.channels, spec.octave, spec.delay_ms);
    // The summary starts further right when the room button takes its place, and ends before the
    // settings button.
    const Rect sr{xi + (has_room ? 168 : 118), top, xi + S - 88, bottom};
    if (!summary.empty()) {
      // Tries the sizes from large to small and takes the first that fits; if none does, 10 stays.
      // A text too wide even at 10 is the one case where hovering shows the whole summary.
      float size = 10;
      for (float candidate : {12.5f, 12.0f, 11.5f, 11.0f, 10.5f})
        if (width(summary, proportional(candidate)) <= sr.width()) {
          size = candidate;
          break;
        }
      words_in(sr, summary, proportional(size), heard_colour);
      if (width(summary, proportional(10)) > sr.width() && sense(Id("summary", i), sr).hovered)
        show_tip(summary);
    }
    const bool settings = button(Id("settings", i), {xi + S - 82, top, xi + S - 10, bottom},
                                 "Settings\u2026", pal::control, pal::text);

    const auto idx = static_cast<uint64_t>(i);
    // One action per slot, the slot's own click first. As the loop goes on, a later slot would
    // replace an earlier one's action.
    if (area.clicked) slots_action = Action::slot(ActionKind::EditSlot, idx);
    else if (settings) slots_action = Action::slot(ActionKind::LayerSettings, idx);
    else if (room_click) slots_action = Action::slot(ActionKind::UseRoom, idx);
    else if (mute_click) slots_action = Action::slot(ActionKind::MuteSlot, idx);
    else if (solo_click) slots_action = Action::slot(ActionKind::Solo, idx);
    else if (on_click) slots_action = Action::slot(ActionKind::ToggleLayer, idx);
  }

  std::optional<Action> box_action;
  if (!f.host) {
    const Rect r = f.bands.midi_out;
    const float X1 = f.bands.canvas.right;
    const bool has_file = app.file.has_value();
    // Only dims the box. A click on it is still sent as an action.
    const bool unavailable = !app.osc && !has_file;
    const Sense area = sense("midi out box", r);
    fill(r, area.hovered ? sc::slot_hovered : pal::panel, 5);
    if (out_on) outline(r, pal::accent, 5, 2);
    else outline(r, unavailable ? pal::border : pal::dim_text, 5, 1);
    const Color plain = unavailable ? pal::dim_text : pal::text;
    text({X1 - 146, T + 17}, Anchor::left, "MIDI out", strong(13.5f), out_on ? pal::accent : plain);
    std::string state;
    if (out_on) state = has_file ? "On" : "On, live";
    else if (has_file) state = "Off";
    else state = app.osc ? "Off, live" : "No file";
    text({X1 - 18, T + 17}, Anchor::right, state, proportional(12.5f), out_on ? pal::green : plain);
    const bool port = chooser("midi out port", {X1 - 152, B - 28, X1 - 14, B - 7},
                              app.midi_out_port.empty() ? std::string("None") : app.midi_out_port,
                              out_on ? pal::accent : pal::text);
    // The port chooser lies inside the box, so its click is tested first and does not switch MIDI
    // out as well.
    if (port) box_action = ActionKind::MidiOutPort;
    else if (area.clicked) box_action = ActionKind::MidiOut;
  }
  // The strip sends one action at most, and the MIDI out box goes before the slots.
  if (box_action) f.out.actions.push_back(*box_action);
  else if (slots_action) f.out.actions.push_back(*slots_action);
}

// ---- Foot: pedals, information line, status line ---------------------------------------------

const char* const kPedalNames[] = {"Sustain", "Sostenuto", "Soft"};
// Indexed by pedal number in step with kPedalNames; the information line shows the entry that
// pedals() returns.
const char* const kPedalTexts[] = {
    "Sustain pedal: how far it is down. Part-way down, a note you let go of rings for a shorter "
    "time. Click or drag along the bar to set it, and it stays; your keyboard's pedal moves it too.",
    "Sostenuto pedal: holds the notes whose keys were down as it went down, and no others. Click to "
    "put it down or let it up.",
    "Soft pedal: notes play quieter and darker while it is down; the Una corda slider, in Touch & "
    "pedals, sets how much. Click to put it down or let it up."};

// Returns the pedal hovered or dragged, if any.
std::optional<int> pedals(Frame& f) {
  std::optional<int> explained;
  std::optional<PedalChange> change;
  const ImGuiIO& io = ImGui::GetIO();
  // On the frame of a press or release the sustain value may be sent although it equals the last
  // one sent. The player's pedal can have been moved by the keyboard in between, so the last value
  // sent here need not be the one in force.
  const bool edge = ImGui::IsMouseClicked(0) || ImGui::IsMouseReleased(0);
  for (int i = 0; i < 3; ++i) {
    const Rect r = pedal_rect(f.bands, i);
    int value = f.keys.pedals[i];
    const Sense in = sense(Id("pedal", i), r);
    if (i == 0) {
      // Dear ImGui reports a missing pointer as -FLT_MAX; without this test it would be read as
      // the far left and lift the pedal.
      if (in.held && io.MousePos.x > -FLT_MAX / 2) {
        const float q = std::clamp((mouse_x() - r.left) / 112, 0.0f, 1.0f);
        // The lowest 5 % of the 112-point bar snaps to 0, so the pedal is easy to let up fully.
        // Halfway along, 0.5 x 127 = 63.5 rounds to 64.
        const int v = q < 0.05f ? 0 : static_cast<int>(std::lround(q * 127));
        if (v != f.state.pedals_sent[0] || edge) change = PedalChange{0, static_cast<uint8_t>(v)};
        value = v;
      }
    } else if (in.clicked) {
      // The other two pedals are switches: below 64 counts as up, as is usual for MIDI pedals, and
      // a click goes to the opposite end.
      value = value < 64 ? 127 : 0;
      change = PedalChange{i, static_cast<uint8_t>(value)};
    }
    // The sustain bar fills in proportion to its value; the switches show empty or full.
    const float fraction = i == 0 ? value / 127.0f : (value >= 64 ? 1.0f : 0.0f);
    text({r.left, r.top + 7.5f}, Anchor::left, kPedalNames[i], proportional(13),
         fraction > 0 ? pal::text : pal::dim_text);
    const Rect bar{r.left, r.top + 16, r.right, r.top + 27};
    fill(bar, pal::panel, 2);
    if (fraction > 0) fill({bar.left, bar.top, bar.left + 112 * fraction, bar.bottom}, sc::pedal_fill, 2);
    outline(bar, in.hovered || in.held ? pal::dim_text : pal::border, 2, 1);
    if (in.hovered || in.held) explained = i;
  }
  if (change) {
    // Remembered before sending, so that holding the bar still in later frames does not send the
    // same value again.
    f.state.pedals_sent[change->pedal] = change->value;
    send_pedal(f.app, *change);
    f.out.pedal = change;
  }
  return explained;
}

// A status text too long for its place left of the take buttons starts a line higher, over the
// full width, in the information line's second row; lines break between words.
constexpr std::size_t kStatusLines = 2;
// In points, the distance between status lines. information_line and status_line both use it, the
// one to make room and the other to place the lines.
constexpr float kStatusPitch = 18;

std::vector<std::string> status_lines(const Frame& f) {
  const float x0 = f.bands.canvas.left, X1 = f.bands.canvas.right;
  // The room left of the take buttons, which has to match the rectangle status_line uses for its
  // last line: from x0 + 10 to 98 points before the keyboard's centre.
  const float last = f.bands.keyboard.centre_x() - 98 - (x0 + 10);
  return lines_between_words(f.app.status, proportional(13), last, X1 - 8 - (x0 + 10), kStatusLines);
}

void information_line(Frame& f, std::optional<int> pedal, std::size_t status_rows) {
  App& app = f.app;
  std::string line;
  if (pedal) {
    line = kPedalTexts[*pedal];
  } else {
    // The list depends on the sound's parameters, so it can be shorter than when the slider was
    // selected. The index is therefore held to the last entry, after the test for an empty list,
    // where size() - 1 would wrap.
    const std::vector<ParamId> shown = live::visible(app.sliders, live::plays_strings(app.params));
    if (!shown.empty()) {
      const ParamId id = shown[std::min(app.selected, shown.size() - 1)];
      const ParamSpec& spec = kParamTable[id.row];
      const std::string_view help = live::hint_of(id).value_or(spec.help);
      // The value shown is the one in the stored preset, not the slider's present one.
      const double v = app.preset_params.value(id);
      const bool named = live::is_choosing_slider(id);
      line = fmt::format("{}: {}  [{} .. {}], in the preset {}{}", live::label(id), help,
                         info_number(spec.min), info_number(spec.max),
                         named ? live::knob_text(v, spec) : info_number(v),
                         app.changed() ? "  \u00b7  * = changed, not saved" : "");
    }
  }
  if (line.empty()) return;
  // The text starts at the band's top, and each extra status row takes 18 points from its bottom.
  // With two rows the band ends 18 points above the status line.
  Rect r = f.bands.information;
  // Rows the status line took from it.
  if (status_rows > 1) r.bottom = f.bands.status.top - kStatusPitch * static_cast<float>(status_rows - 1);
  // Too little height is left for a line of text, so nothing is painted rather than a sliver.
  if (r.bottom - r.top < 10) return;
  // The text is drawn directly, since it needs both a wrap width and a clip rectangle. No font
  // exists before the first bake, and the line is then skipped.
  const FontUse use = kit().fonts.use(proportional(12));
  if (!use.font) return;
  const ImVec4 clip(at(r.left, r.top).x, at(r.left, r.top).y, at(r.right, r.bottom).x,
                    at(r.right, r.bottom).y);
  painter()->AddText(use.font, use.size_px, at(r.left, r.top), paint(pal::dim_text), line.data(),
                     line.data() + line.size(), f.bands.inner_width * pixels_per_point(), &clip);
}

void status_line(Frame& f, const std::vector<std::string>& said) {
  App& app = f.app;
  const float F = f.bands.status.top;
  const float kc = f.bands.keyboard.centre_x();
  const float x0 = f.bands.canvas.left, X1 = f.bands.canvas.right;
  const bool recording = app.player && app.player->take && app.player->take->recording();
  // A playback without a finished flag counts as playing; one with the flag counts until it is
  // set.
  const bool take_plays = app.take_playback && !(app.take_playback->done && app.take_playback->done->load());
  const bool has_take = app.kept_take != nullptr;
  // The flag is shared and may be absent, which reads as loop off.
  const bool loop = app.take_loop && app.take_loop->load();

  const bool rec = tip_button("take rec", {kc - 86, F - 3, kc - 28, F + 15},
                              recording ? "\u25a0 Stop" : "\u25cf Rec",
                              recording ? sc::stop_fill : pal::control,
                              recording ? pal::white : sc::record,
                              "Records the keys you play here and on your MIDI keyboard (notes and "
                              "pedals, not sound), from the first note until Stop. Again: a new take "
                              "in its place.");
  const bool play = tip_button(
      "take play", {kc - 24, F - 3, kc + 36, F + 15}, take_plays ? "\u25a0 Stop" : "\u25b6 Play",
      take_plays ? sc::stop_fill : has_take ? sc::start_fill : pal::control,
      !has_take && !take_plays ? pal::dim_text : pal::text,
      "Plays the keys recorded, on the slot shown, while you change the sound.");
  const bool loop_click = tip_button("take loop", {kc + 40, F - 3, kc + 86, F + 15}, "Loop",
                                     loop ? pal::blue : pal::control, loop ? sc::black : pal::dim_text,
                                     "Loop on: Play plays the take round and round until Stop. Off: once.");
  // One take action per frame, with loop before play and play before record.
  if (loop_click) f.out.actions.push_back(ActionKind::KeyTakeLoop);
  else if (play) f.out.actions.push_back(ActionKind::KeyTakePlay);
  else if (rec) f.out.actions.push_back(ActionKind::KeyTakeRecord);

  // The right end of whatever stands after the take buttons. It moves on when a take text is
  // painted, and the band levels below use it to keep clear of that text.
  float info_right = kc + 94;
  auto take_information = [&](const std::string& t, Color colour) {
    const float w = width(t, proportional(12));
    words_in({kc + 94, F + 1, kc + 94 + w + 2, F + 19}, t, proportional(12), colour);
    info_right = kc + 94 + w + 2;
  };
  if (recording) take_information("recording keys", sc::record);
  else if (has_take) take_information(take_said(*app.kept_take), pal::dim_text);

  const Rect sr{x0 + 10, F, kc - 98, F + 18};
  for (std::size_t i = 0; i < said.size(); ++i) {
    const float up = kStatusPitch * static_cast<float>(said.size() - 1 - i);
    // The last line takes the usual place left of the take buttons; earlier ones go up by 18
    // points each and span the full width. Of two lines, the first lies at F - 18 and the second
    // at F.
    const Rect r = i + 1 == said.size() ? sr : Rect{sr.left, F - up, X1 - 8, F + 18 - up};
    words_in(r, said[i], proportional(13), pal::accent);
  }
  // Cut short even so: the whole text on hover.
  if (!said.empty() && said.back().ends_with("\u2026")) {
    // The hover area covers all the lines in height but only the width of the last one, so it
    // stays off the take buttons.
    const Rect all{sr.left, F - kStatusPitch * static_cast<float>(said.size() - 1), sr.right, sr.bottom};
    if (sense("status text", all).hovered) show_tip(app.status);
  }

  // The video just made, while the status line still tells of it.
  float levels_right = X1 - 6;
  if (app.saved && app.saved->shown(app.status)) {
    const Rect r{X1 - 176, F - 2, X1 - 6, F + 17};
    if (button("show video", r, kShowSaved, pal::control, pal::text))
      f.out.actions.push_back(ActionKind::ShowSaved);
    // The band levels give way to the button, ending 8 points before it.
    levels_right = r.left - 8;
  }

  // Band levels sent by the composing program.
  if (app.player) {
    std::string levels;
    for (int ch = 0; ch < 16; ++ch) {
      const float db = app.player->stats->channel_levels[ch].load(std::memory_order_relaxed);
      // A level of exactly 0 dB changes nothing and is not listed, so with all channels at 0 the
      // text is left out. Channels are numbered from 1 on the screen.
      if (db == 0) continue;
      if (!levels.empty()) levels += ", ";
      levels += fmt::format("channel {} {:+.1f} dB", ch + 1, db);
    }
    if (!levels.empty()) {
      const std::string t = "Band level from Tarquel: " + levels;
      const float R = levels_right;
      // Set against the right edge, but never starting closer than 12 points to the take text; a
      // longer list gets a narrower box instead.
      const float left = std::max(R - width(t, proportional(12)) - 4, info_right + 12);
      words_in({left, F + 1, R, F + 18}, t, proportional(12), pal::dim_text);
    }
  }
}

}  // namespace

// ---- Pedals sent -----------------------------------------------------------------------------

uint8_t pedal_channel(const App& app) {
  // The edited slot's channel is used when that slot is on; otherwise that of the first slot that
  // is on. With all four off, the edited slot's stays.
  std::size_t layer = app.current;
  if (!app.slot_on[layer]) {
    for (std::size_t i = 0; i < 4; ++i)
      if (app.slot_on[i]) {
        layer = i;
        break;
      }
  }
  return take_channel_of(app.layer_specs[layer].channels);
}

void send_pedal(App& app, PedalChange change) {
  if (!app.player) return;
  // The MIDI controller numbers for sustain, sostenuto and soft, indexed by the pedal's number.
  // The event chosen below must keep the same order.
  static constexpr uint8_t kControllers[] = {64, 66, 67};
  const uint8_t v = std::min<uint8_t>(change.value, 127);
  const EventKind event = change.pedal == 0   ? EventKind::Sustain(v)
                          : change.pedal == 1 ? EventKind::Sostenuto(v)
                                              : EventKind::Soft(v);
  // One time stamp serves both the take and the player, so a recorded pedal move has the time at
  // which it was played.
  const uint64_t t = app.player->stamp();
  if (app.player->take) app.player->take->played(t, event);
  // The take has the move by now. When thru_send answers true the player is not sent the event;
  // 176 is the status byte of a control change on the first MIDI channel.
  if (app.thru_send(Message{176, kControllers[change.pedal], v})) return;
  app.player->events->send({t, pedal_channel(app), event});
}

// ---- Keyboard --------------------------------------------------------------------------------

namespace {

// The screen keys released whose release has not sounded yet; the entries whose time has come
// are dropped from the App's list.
std::bitset<128> released_keys(App& app, uint64_t now) {
  std::erase_if(app.released_screen_keys, [now](const auto& r) { return r.second <= now; });
  std::bitset<128> released;
  // The mask keeps the index below 128, past which bitset::set throws.
  for (const auto& [key, at] : app.released_screen_keys) released.set(key & 127);
  return released;
}

// Plays the keys the pointer presses and paints the keys: the sounding keys less the screen keys
// just released, plus the screen key held, so a screen key lights and goes dark at once although
// the player hears it one delay later. What the pointer does this frame is counted in at once.
void keyboard(ScreenState& state, Rect r, ScreenOut& out, std::bitset<128> sounding,
              std::optional<uint8_t> held, std::bitset<128> released) {
  const KeyboardLayout kb = keyboard_layout(r);
  const Sense in = sense("keyboard", r);
  if (!in.held) {
    // Only a key this keyboard pressed is released, and only once: the flag is cleared below, so
    // later frames without the pointer send nothing.
    if (state.keyboard_pressed) {
      out.keys.push_back({false, held.value_or(0), 0});
      if (held) released.set(*held);
      held.reset();
    }
    state.keyboard_pressed = false;
  } else {
    const ImVec2 m = ImGui::GetIO().MousePos;
    const Point p{m.x / pixels_per_point(), m.y / pixels_per_point()};
    // An empty `held` differs from any key, so the first press is sent; a pointer resting on the
    // same key sends nothing more. When it slides off the keys with the button down, the last key
    // stays held.
    if (const std::optional<int> key = kb.key_at(p); key && held != *key) {
      const auto k = static_cast<uint8_t>(*key);
      out.keys.push_back({true, k, static_cast<uint8_t>(kb.velocity(*key, p.y))});
      // Sliding to another key sends just the new press. The old key is darkened here by hand,
      // because it can still be in the player's sounding set.
      if (held) released.set(*held);
      // The new key may have been released a moment ago; without this it would stay in the set of
      // released keys.
      released.reset(k);
      held = k;
      state.keyboard_pressed = true;
    }
  }

  std::bitset<128> lit = sounding & ~released;
  // Set after the mask, so the held key is lit even before the player reports it as sounding.
  if (held) lit.set(*held);
  // White keys are painted first, in a loop of their own, since the black ones overlap them and
  // must come out on top.
  for (int k = kLowestKey; k <= kHighestKey; ++k) {
    if (!is_white_key(k)) continue;
    const Rect kr = kb.key(k);
    fill(kr, lit[k] ? sc::lit_key : sc::white_key, 2, ImDrawFlags_RoundCornersBottom);
    // Marks each C with its octave: key 60 gives 60 / 12 - 1 = 4.
    if (k % 12 == 0)
      text_at(painter(), {kr.centre_x(), kb.bottom - 8}, Anchor::centre, std::to_string(k / 12 - 1),
              proportional(10), sc::octave_number);
  }
  for (int k = kLowestKey; k <= kHighestKey; ++k) {
    if (is_white_key(k)) continue;
    fill(kb.key(k), lit[k] ? sc::lit_key : sc::black_key, 2, ImDrawFlags_RoundCornersBottom);
  }
}
}  // namespace

ScreenOut draw_main_screen(App& app, ScreenState& state, Rect canvas, ScreenOptions options) {
  ScreenOut out;
  // The Frame and the PanelFrame hold references to `out`, so the bands all add to the one object
  // that is returned.
  Frame f = read_frame(app, state, out, canvas);
  PanelFrame panels{app, state, out, f.bands, options};
  header_bar(f);
  statistics(f);
  if (!f.host) {
    file_row(f);
    sliders_switch(panels, f.bands.sliders_switch);
    button_row(f);
  } else {
    button_row(f);
    sliders_switch(panels, f.bands.sliders_switch);
  }
  slot_strip(f);
  sound_area(panels);
  // Has to run before the information line, which explains the pedal found here in place of the
  // selected slider.
  const std::optional<int> pedal = pedals(f);
  // Broken into lines once and used twice: the number of lines shrinks the information line, and
  // status_line then paints the same lines into the space gained.
  const std::vector<std::string> said = status_lines(f);
  information_line(f, pedal, said.size());
  status_line(f, said);
  // Kept for use outside this function, also when the options leave the keyboard itself undrawn.
  state.keyboard = f.bands.keyboard;
  if (options.keyboard)
    keyboard(state, f.bands.keyboard, out, f.keys.down, app.screen_key, released_keys(app, f.now));
  return out;
}

// To be called with the result of draw_main_screen. Actions run first, so an edit made in the same
// frame applies to the state they leave behind.
void carry_out(App& app, const ScreenOut& out) {
  for (const Action& action : out.actions) app.run_action(action);
  for (const SliderEdit& edit : out.edits) {
    switch (edit.kind) {
      case SliderEdit::Kind::Set:
        app.set_knob_to(edit.id, edit.value, false);
        break;
      case SliderEdit::Kind::SetFine:
        app.set_knob_to(edit.id, edit.value, true);
        break;
      // Nudge and Adjust pass on only an amount and no slider id, so what they change is settled
      // by the App, unlike the cases that name their slider.
      case SliderEdit::Kind::Nudge: app.nudge(edit.value); break;
      case SliderEdit::Kind::Adjust: app.adjust(edit.value); break;
      case SliderEdit::Kind::OpenCurve:
        app.open_curve(edit.id);
        break;
    }
  }
  if (out.touch) app.set_touch(*out.touch);
  // Applied in the order they were recorded, with the velocity worked out from where the key was
  // struck; a release carries velocity 0.
  for (const ScreenKey& key : out.keys) app.hold_key_at(key.hold, key.key, key.velocity);
}

}  // namespace melvark::gui
