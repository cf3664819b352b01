// The frame step that needs no window system, shared by the window program's GLFW window and the
// plug-in's editor: input events to key handling, the scale, the application's tick, the canvas
// with the main screen and the open box.
#include "melvark/window/gui/window.h"

#include <algorithm>
#include <cstring>
#include <vector>

// Only GLFW's key numbers are used here (the window's events carry them); nothing of GLFW is
// called, so the editor that shares this file links no GLFW.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>

#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_dispatch.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/widgets.h"

namespace melvark::gui {

namespace {

// Repaint delays.
constexpr std::chrono::milliseconds kBusyDelay{33};
constexpr std::chrono::milliseconds kIdleDelay{200};
// A meter peak at or below this is silence.
constexpr float kSilentPeak = 0.0001f;
// The canvas's fill.
constexpr Color kCanvasFill{16, 18, 22};

// The running frame's input, for the screens drawn in it.
const FrameInput* current_input = nullptr;

}  // namespace

// ---- Events ----------------------------------------------------------------------------------

InputEvent InputEvent::typed(char32_t c) {
  InputEvent e;
  e.type = Type::Text;
  e.character = c;
  return e;
}

InputEvent InputEvent::key_press(int glfw_key, uint8_t mods) {
  InputEvent e;
  e.type = Type::Key;
  e.key = glfw_key;
  e.press = true;
  e.mods = mods;
  return e;
}

InputEvent InputEvent::coded(KeyCode code, uint8_t mods) {
  InputEvent e;
  e.type = Type::Code;
  e.code = code;
  e.mods = mods;
  return e;
}

InputEvent InputEvent::paste(std::string text) {
  InputEvent e;
  e.type = Type::Paste;
  e.text = std::move(text);
  return e;
}

InputEvent InputEvent::wheel_turn(float x, float y, WheelUnit unit) {
  InputEvent e;
  e.type = Type::Wheel;
  e.wheel = {x, y, unit};
  return e;
}


std::optional<KeyCode> key_code_of(int glfw_key, uint8_t mods, bool focus) {
  switch (glfw_key) {
    case GLFW_KEY_ENTER:
    case GLFW_KEY_KP_ENTER:
      if (focus) return std::nullopt;
      return key_code(KeyKind::Enter);
    case GLFW_KEY_BACKSPACE: return key_code(KeyKind::Backspace);
    case GLFW_KEY_LEFT: return key_code(KeyKind::Left);
    case GLFW_KEY_RIGHT: return key_code(KeyKind::Right);
    case GLFW_KEY_UP: return key_code(KeyKind::Up);
    case GLFW_KEY_DOWN: return key_code(KeyKind::Down);
    case GLFW_KEY_HOME: return key_code(KeyKind::Home);
    case GLFW_KEY_END: return key_code(KeyKind::End);
    case GLFW_KEY_PAGE_UP: return key_code(KeyKind::PageUp);
    case GLFW_KEY_PAGE_DOWN: return key_code(KeyKind::PageDown);
    case GLFW_KEY_TAB: return key_code(KeyKind::Tab);
    case GLFW_KEY_DELETE: return key_code(KeyKind::Delete);
    case GLFW_KEY_ESCAPE: return key_code(KeyKind::Escape);
    case GLFW_KEY_F1: return function_key(1);
    case GLFW_KEY_F2: return function_key(2);
    case GLFW_KEY_F5: return function_key(5);
    case GLFW_KEY_F6: return function_key(6);
    case GLFW_KEY_Q:
    case GLFW_KEY_R:
    case GLFW_KEY_C:
      if (!(mods & kCtrl)) return std::nullopt;
      return char_key(glfw_key == GLFW_KEY_Q ? U'q' : glfw_key == GLFW_KEY_R ? U'r' : U'c');
    default: return std::nullopt;
  }
}

FrameInput handle_input(App& app, std::span<const InputEvent> events, bool focus, uint8_t mods,
                        const KeyRunner& runner) {
  FrameInput out;
  // Focus counts only while a box other than the video box is open.
  const bool f = focus && app.dialog.has_value() && !video_box_open(app);
  std::vector<WheelDelta> wheel;
  auto press = [&](KeyCode code, uint8_t m) { carry_out(app, key(app, code, m), runner); };
  for (const InputEvent& e : events) {
    switch (e.type) {
      case InputEvent::Type::PointerButton:
        if (e.press) out.pointer_activity = true;
        break;
      case InputEvent::Type::PointerMove:
        if (e.dx != 0 || e.dy != 0) out.pointer_activity = true;
        break;
      case InputEvent::Type::Paste: paste(app, e.text); break;
      case InputEvent::Type::Text:
        if (f && e.character == U' ') break;
        if (is_control(e.character)) break;
        press(char_key(e.character), mods);
        break;
      case InputEvent::Type::Key:
        if (!e.press) break;
        if (std::optional<KeyCode> code = key_code_of(e.key, e.mods, f)) {
          press(*code, e.mods);
        } else if (e.key == GLFW_KEY_A && (e.mods & kCtrl) && app.dialog &&
                   std::holds_alternative<live::TextBox>(*app.dialog)) {
          // Select all, in the one box with a text to select.
          press(char_key(U'a'), e.mods);
        }
        break;
      case InputEvent::Type::Code:
        if (!(f && kind_of(e.code) == KeyKind::Enter)) press(e.code, e.mods);
        break;
      case InputEvent::Type::Wheel: wheel.push_back(e.wheel); break;
    }
  }
  out.wheel_steps = wheel_steps(wheel);
  return out;
}

bool close_guard(App& app, bool close_requested) {
  if (close_requested && !app.quit && app.unsaved()) {
    app.ask_quit();
    close_requested = false;
  }
  return close_requested || app.quit;
}

bool busy(const App& app) {
  if (app.player && app.player->stats && app.player->stats->voices.load(std::memory_order_relaxed) > 0)
    return true;
  if (std::max(app.meters[0], app.meters[1]) > kSilentPeak) return true;
  if (app.file && app.file->transport && !app.file->transport->done()) return true;
  if (!app.pending_builds.empty()) return true;
  // A desktop chooser's answer is taken up by the next frame.
  if (app.video_dialog && app.video_dialog->choosing()) return true;
  return app.rebuild_at.has_value();
}

std::chrono::milliseconds repaint_delay(bool is_busy, bool no_redraw) {
  return is_busy && !no_redraw ? kBusyDelay : kIdleDelay;
}

namespace {

// FNV-1a over 64-bit words: cheap enough for a frame's vertices, and any change shows.
struct Fingerprint {
  uint64_t value = 14695981039346656037ull;
  void add_word(uint64_t w) { value = (value ^ w) * 1099511628211ull; }
  void add_bytes(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, bytes + i, 8);
      add_word(w);
    }
    uint64_t tail = 0;
    if (size > i) std::memcpy(&tail, bytes + i, size - i);
    add_word(tail ^ size);
  }
};

}  // namespace

uint64_t picture_key(const ImDrawData& draw, int width_px, int height_px, uint64_t texture_uploads) {
  Fingerprint f;
  f.add_word(texture_uploads);
  f.add_word(static_cast<uint64_t>(static_cast<uint32_t>(width_px)) << 32 |
             static_cast<uint32_t>(height_px));
  f.add_bytes(&draw.DisplayPos, sizeof draw.DisplayPos);
  f.add_bytes(&draw.DisplaySize, sizeof draw.DisplaySize);
  f.add_bytes(&draw.FramebufferScale, sizeof draw.FramebufferScale);
  for (int n = 0; n < draw.CmdListsCount; ++n) {
    const ImDrawList& list = *draw.CmdLists[n];
    f.add_word(static_cast<uint64_t>(list.VtxBuffer.Size) << 32 | static_cast<uint32_t>(list.IdxBuffer.Size));
    f.add_bytes(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
    f.add_bytes(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
      f.add_bytes(&cmd.ClipRect, sizeof cmd.ClipRect);
      f.add_word(reinterpret_cast<uintptr_t>(cmd.TextureId));
      f.add_word(static_cast<uint64_t>(cmd.VtxOffset) << 32 | cmd.IdxOffset);
      f.add_word(cmd.ElemCount);
      f.add_word(reinterpret_cast<uintptr_t>(cmd.UserCallback));
    }
  }
  return f.value;
}

void shut_down(App& app) {
  // A take being recorded is stopped, finished and saved before the program ends.
  app.collect_takes(true);
}


const FrameInput& frame_input() {
  static const FrameInput none;
  return current_input ? *current_input : none;
}

// ---- One frame -------------------------------------------------------------------------------

void begin_frame(Kit& kit, Surface surface) {
  // A minimised window has no pixels: its scale stays as it was.
  if (surface.width_px > 0 && surface.height_px > 0) {
    if (std::optional<float> change =
            scale_change(pixels_per_point(), canvas_scale(float(surface.width_px),
                                                          float(surface.height_px), surface.host)))
      set_pixels_per_point(*change);
  }
  if (kit.fonts.stale()) {
    rebuild_fonts();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    ++kit.texture_uploads;
  }
  ImGui_ImplOpenGL3_NewFrame();
}

void run_frame(Kit& kit, App& app, std::span<const InputEvent> events, uint8_t held_mods,
               const DrawScreen& draw, const KeyRunner& runner, const DrawScreen& draw_dialog,
               FrameInput& input) {
  ImGui::NewFrame();

  // Input in arrival order.
  input = handle_input(app, events, ImGui::GetIO().WantTextInput, held_mods, runner);
  current_input = &input;

  // The application polls its background work.
  ++app.frames;
  app.tick();

  // The canvas: the main screen, disabled and faded while a modal box is open; the curve editor
  // and the compare box leave it and its keys live.
  const ImGuiIO& io = ImGui::GetIO();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(io.DisplaySize);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg,
                        IM_COL32(kCanvasFill.r, kCanvasFill.g, kCanvasFill.b, 255));
  ImGui::Begin("canvas", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::BeginDisabled(app.dialog.has_value() && is_modal(*app.dialog));
  if (draw) draw(kit, app);
  ImGui::EndDisabled();
  ImGui::End();
  // The open box, last.
  if (app.dialog && draw_dialog) draw_dialog(kit, app);
  ImGui::Render();
  current_input = nullptr;
}

}  // namespace melvark::gui
