#include "melvark/window/gui/window.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <utility>

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include "melvark/desktop.h"
#include "melvark/platform/system.h"
#include "melvark/window/app.h"
#include "melvark/window/gui/dialog_frame.h"
#include "melvark/window/gui/widgets.h"

namespace melvark::gui {

namespace {

constexpr const char* kTitle = "Corvane";
// The start-up note's words.
const Font kNoteFont = proportional(18);
// The clear colour, hidden under the canvas.
constexpr float kClearGrey = 0.106f, kClearAlpha = 180.0f / 255.0f;
// With MELVARK_TEST_FRAME_PNG set, this frame is also written to that file (fonts and scale
// have settled by then).
constexpr uint64_t kPictureFrame = 8;

bool env_is(const char* name, std::string_view value) {
  const char* v = std::getenv(name);
  return v && value == v;
}

}  // namespace

void note_time(std::string_view what) {
  static std::vector<std::string> noted;
  const char* path = std::getenv("MELVARK_TEST_TIMES_FILE");
  if (!path || !*path) return;
  if (std::find(noted.begin(), noted.end(), what) != noted.end()) return;
  noted.emplace_back(what);
  const double epoch_s =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The process's CPU seconds so far beside the moment: start-up's cost, not only its wait.
  const double cpu_s = platform::process_cpu_seconds().value_or(0.0);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%.*s %.3f %.3f\n", static_cast<int>(what.size()), what.data(), epoch_s, cpu_s);
    std::fclose(f);
  }
}

uint8_t mods_of_glfw(int glfw_mods) {
  uint8_t m = 0;
  if (glfw_mods & GLFW_MOD_SHIFT) m |= kShift;
  if (glfw_mods & GLFW_MOD_CONTROL) m |= kCtrl;
  if (glfw_mods & GLFW_MOD_ALT) m |= kAlt;
  return m;
}

// ---- The window ------------------------------------------------------------------------------

struct Window::State {
  GLFWwindow* window = nullptr;
  ImGuiContext* context = nullptr;
  Kit kit;
  bool host = false;
  std::vector<InputEvent> events;
  double pointer_x = 0, pointer_y = 0;
  bool started = false;
  std::optional<std::string> last_title;
  std::optional<std::string> picture;  // MELVARK_TEST_FRAME_PNG
  // MELVARK_TEST_STATUS_FILE: each new status line is appended to it, for end-to-end tests.
  std::optional<std::string> status_file;
  std::string last_status;
  uint64_t frames = 0;
  // The fingerprint of the last painted frame; an exposed window, which lost its pixels, is
  // painted whatever the fingerprint.
  uint64_t painted_key = 0;
  bool exposed = true;

  static State& of(GLFWwindow* w) { return *static_cast<State*>(glfwGetWindowUserPointer(w)); }
};

namespace {

void on_key(GLFWwindow* w, int key, int, int action, int mods) {
  if (action != GLFW_PRESS && action != GLFW_REPEAT) return;
  Window::State& s = Window::State::of(w);
  const uint8_t m = mods_of_glfw(mods);
  // GLFW has no paste event: Ctrl+V brings the clipboard's text.
  if (key == GLFW_KEY_V && (m & kCtrl)) {
    const char* clip = glfwGetClipboardString(w);
    if (clip) s.events.push_back(InputEvent::paste(clip));
    return;
  }
  s.events.push_back(InputEvent::key_press(key, m));
}

void on_char(GLFWwindow* w, unsigned int c) {
  Window::State::of(w).events.push_back(InputEvent::typed(static_cast<char32_t>(c)));
}

void on_scroll(GLFWwindow* w, double x, double y) {
  // GLFW reports wheel notches as lines (touchpads in fractions of one).
  Window::State::of(w).events.push_back(
      InputEvent::wheel_turn(static_cast<float>(x), static_cast<float>(y), WheelUnit::Lines));
}

void on_button(GLFWwindow* w, int, int action, int) {
  InputEvent e;
  e.type = InputEvent::Type::PointerButton;
  e.press = action == GLFW_PRESS;
  Window::State::of(w).events.push_back(e);
}

void on_pointer(GLFWwindow* w, double x, double y) {
  Window::State& s = Window::State::of(w);
  InputEvent e;
  e.type = InputEvent::Type::PointerMove;
  e.dx = static_cast<float>(x - s.pointer_x);
  e.dy = static_cast<float>(y - s.pointer_y);
  s.pointer_x = x;
  s.pointer_y = y;
  s.events.push_back(e);
}

void on_refresh(GLFWwindow* w) { Window::State::of(w).exposed = true; }

std::string glfw_error() {
  const char* text = nullptr;
  glfwGetError(&text);
  return text ? text : "GLFW failed";
}

uint8_t held_mods(GLFWwindow* w) {
  auto down = [&](int a, int b) {
    return glfwGetKey(w, a) == GLFW_PRESS || glfwGetKey(w, b) == GLFW_PRESS;
  };
  uint8_t m = 0;
  if (down(GLFW_KEY_LEFT_SHIFT, GLFW_KEY_RIGHT_SHIFT)) m |= kShift;
  if (down(GLFW_KEY_LEFT_CONTROL, GLFW_KEY_RIGHT_CONTROL)) m |= kCtrl;
  if (down(GLFW_KEY_LEFT_ALT, GLFW_KEY_RIGHT_ALT)) m |= kAlt;
  return m;
}

void save_picture(const std::string& path, int width, int height) {
  std::vector<unsigned char> rgba(static_cast<std::size_t>(width) * height * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadBuffer(GL_BACK);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // OpenGL's rows run bottom to top.
  stbi_flip_vertically_on_write(1);
  // Written beside and renamed into place: whoever sees the file may stop the program at once,
  // and must never find half a picture.
  const std::string part = path + ".part";
  const bool written = stbi_write_png(part.c_str(), width, height, 4, rgba.data(), width * 4) != 0;
  stbi_flip_vertically_on_write(0);
  if (!written) return;
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) {  // a system that will not rename over a file
    std::filesystem::remove(path, ec);
    std::filesystem::rename(part, path, ec);
  }
}

}  // namespace


Window::Window(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<Window>> Window::open(bool host) {
  if (!glfwInit()) return fail(glfw_error());
  auto state = std::make_unique<State>();
  state->host = host;

  // The work area and the desktop's scale decide the restored size and place.
  std::optional<WorkArea> area;
  float dpi = 96;
  if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
    WorkArea a;
    glfwGetMonitorWorkarea(monitor, &a.x, &a.y, &a.width, &a.height);
    if (a.width > 0 && a.height > 0) area = a;
    float sx = 1, sy = 1;
    glfwGetMonitorContentScale(monitor, &sx, &sy);
    dpi = 96 * sx;
  }
  const WindowPlace place = fit_window(area, dpi);
  const float scale = desktop_scale(dpi);

  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHintString(GLFW_X11_CLASS_NAME, kTitle);
  glfwWindowHintString(GLFW_X11_INSTANCE_NAME, kTitle);
  GLFWwindow* w = glfwCreateWindow(static_cast<int>(std::lround(place.width * scale)),
                                   static_cast<int>(std::lround(place.height * scale)), kTitle,
                                   nullptr, nullptr);
  if (!w) {
    std::string why = glfw_error();
    glfwTerminate();
    return fail(why);
  }
  state->window = w;
  state->last_title = kTitle;
  if (place.position)
    glfwSetWindowPos(w, static_cast<int>(std::lround(place.position->first * scale)),
                     static_cast<int>(std::lround(place.position->second * scale)));
  const Image icon = decode_png(icon_png());
  if (icon.width > 1) {
    GLFWimage image{icon.width, icon.height, const_cast<unsigned char*>(icon.rgba.data())};
    glfwSetWindowIcon(w, 1, &image);
  }
  glfwMakeContextCurrent(w);
  glfwSwapInterval(1);
  // Copies go to GLFW's clipboard: the window owns the CLIPBOARD selection and hands the text to
  // other programs while it waits for events. Copies come from the window thread only.
  desktop::set_clipboard_writer([w](std::string_view text) -> Status {
    glfwGetError(nullptr);
    glfwSetClipboardString(w, std::string(text).c_str());
    const char* why = nullptr;
    if (glfwGetError(&why) != GLFW_NO_ERROR)
      return fail(fmt::format("the clipboard: {}", why ? why : "GLFW failed"));
    return {};
  });

  // Ours first: ImGui's back end chains to the callbacks it finds installed.
  glfwSetWindowUserPointer(w, state.get());
  glfwSetKeyCallback(w, on_key);
  glfwSetCharCallback(w, on_char);
  glfwSetScrollCallback(w, on_scroll);
  glfwSetMouseButtonCallback(w, on_button);
  glfwSetCursorPosCallback(w, on_pointer);
  glfwSetWindowRefreshCallback(w, on_refresh);

  state->context = ImGui::CreateContext();
  // The first frames only say that the sound is being built: the kit's own sizes are baked once
  // the screen shows (the window's maximising rebakes them then anyway).
  state->kit.fonts.want_only({kNoteFont});
  prepare(state->kit);
  // The toolkit's own keyboard navigation stays off: keys are ours.
  ImGui::GetIO().ConfigFlags &= ~ImGuiConfigFlags_NavEnableKeyboard;
  ImGui_ImplGlfw_InitForOpenGL(w, true);
  ImGui_ImplOpenGL3_Init("#version 330 core");
  if (const char* p = std::getenv("MELVARK_TEST_FRAME_PNG"); p && *p) state->picture = p;
  if (const char* p = std::getenv("MELVARK_TEST_STATUS_FILE"); p && *p) state->status_file = p;
  return std::unique_ptr<Window>(new Window(std::move(state)));
}

Window::~Window() {
  if (!state_) return;
  desktop::set_clipboard_writer({});
  drop_textures();
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  ImGui::DestroyContext(state_->context);
  glfwDestroyWindow(state_->window);
  glfwTerminate();
}

void Window::show_note(std::string_view text) {
  State& s = *state_;
  GLFWwindow* w = s.window;
  glfwPollEvents();
  int width_px = 0, height_px = 0;
  glfwGetFramebufferSize(w, &width_px, &height_px);
  begin_frame(s.kit, {width_px, height_px, s.host});
  ImGui_ImplGlfw_NewFrame();
  ImGui::NewFrame();
  ImDrawList* painter = ImGui::GetBackgroundDrawList();
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  painter->AddRectFilled(ImVec2(0, 0), size, IM_COL32(16, 18, 22, 255));
  const float ppp = pixels_per_point();
  text_at(painter, {size.x / ppp / 2, size.y / ppp / 2}, Anchor::centre, text, kNoteFont,
          palette::dim_text);
  ImGui::Render();
  glViewport(0, 0, width_px, height_px);
  glClearColor(kClearGrey, kClearGrey, kClearGrey, kClearAlpha);
  glClear(GL_COLOR_BUFFER_BIT);
  ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
  glfwSwapBuffers(w);
  note_time("first-frame");
}

void Window::run_frames(App& app, const DrawScreen& draw, const KeyRunner& runner,
                        const DrawScreen& draw_dialog) {
  state_->kit.fonts.want_kit();
  // Background results ask for a frame at once.
  app.wake = [] { glfwPostEmptyEvent(); };
  // The desktop's late failures go to the status line; the window never waits for xdg-open.
  desktop::set_late_failure_sink([late = app.late_failures](std::string text) {
    late->add(std::move(text));
    glfwPostEmptyEvent();
  });
  // A close request arrives while we wait; only the frame's close guard decides on it, so the
  // loop ends after a frame, never before one.
  for (;;) {
    frame(app, draw, runner, draw_dialog);
    // The main screen is up: the builds held for it start now.
    app.screen_shown();
    if (glfwWindowShouldClose(state_->window)) break;
    // A box measured unseen shows on the frames right after, not a busy or idle pause later.
    if (box_settling()) {
      glfwPollEvents();
      continue;
    }
    const auto delay = repaint_delay(busy(app), env_is("MELVARK_TEST_NO_REDRAW", "1"));
    glfwWaitEventsTimeout(std::chrono::duration<double>(delay).count());
  }
  desktop::set_late_failure_sink({});
  app.wake = nullptr;
}

void Window::frame(App& app, const DrawScreen& draw, const KeyRunner& runner,
                   const DrawScreen& draw_dialog) {
  State& s = *state_;
  GLFWwindow* w = s.window;

  // 1. The first frame maximises the window.
  if (!s.started) {
    glfwMaximizeWindow(w);
    s.started = true;
  }

  // 2. Scale, fonts, and ImGui's frame on this window's input.
  int width_px = 0, height_px = 0;
  glfwGetFramebufferSize(w, &width_px, &height_px);
  begin_frame(s.kit, {width_px, height_px, s.host || app.output == OutputMode::Host});
  ImGui_ImplGlfw_NewFrame();

  // 3 to 8. Input in arrival order, the tick, the screen and the open box.
  std::vector<InputEvent> events;
  events.swap(s.events);
  run_frame(s.kit, app, events, held_mods(w), draw, runner, draw_dialog, input_);
  if (s.status_file && app.status != s.last_status) {
    s.last_status = app.status;
    if (std::FILE* f = std::fopen(s.status_file->c_str(), "a")) {
      std::fprintf(f, "%s\n", s.last_status.c_str());
      std::fclose(f);
    }
  }

  // 9. Painting, when the picture differs from the one on screen or the window lost its pixels
  // (software GL paints every pixel of the window each time, which an idle window need not pay
  // five times a second).
  const uint64_t key = picture_key(*ImGui::GetDrawData(), width_px, height_px, s.kit.texture_uploads);
  const bool picture_frame = ++s.frames == kPictureFrame && s.picture;
  if (s.exposed || key != s.painted_key || picture_frame) {
    glViewport(0, 0, width_px, height_px);
    glClearColor(kClearGrey, kClearGrey, kClearGrey, kClearAlpha);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (picture_frame) save_picture(*s.picture, width_px, height_px);
    glfwSwapBuffers(w);
    s.painted_key = key;
    s.exposed = false;
  }
  note_time("first-frame");
  note_time("first-screen");

  // 10. The title, sent when it differs from the last one sent.
  if (s.last_title != kTitle) {
    glfwSetWindowTitle(w, kTitle);
    s.last_title = kTitle;
  }

  // 11. Closing: guarded against unsaved changes; a quit decided closes.
  glfwSetWindowShouldClose(w, close_guard(app, glfwWindowShouldClose(w)) ? GLFW_TRUE : GLFW_FALSE);
}

}  // namespace melvark::gui
