// The editor view on Windows: the keys and characters its window passes on, and, on a display
// (under Wine, scripts/with-xvfb.sh), the whole life of its window in a top-level window of ours
// as a host gives it: attached, drawing frames through WGL, resized, removed, attached again and
// released with its window open, the host's own GL binding and GL objects kept throughout, and
// nothing of the editor left behind after it closes. Wine 8 under Xvfb shows nothing of GL drawn
// in a child window (and gives nothing back from its front buffer), so the picture is the one the
// plug-in reads back from its back buffer before showing it (MELVARK_TEST_FRAME_PNG). Without a
// display (no DISPLAY in the environment) the window cases skip themselves.
#include <windows.h>
#include <psapi.h>

#include <GL/gl.h>

#include <gtest/gtest.h>

#include <stb_image.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_host.h"
#include "melvark-vst/platform/wgl_surface.h"

namespace melvark::testing {
namespace {

using vst::platform::SurfaceKey;

// Virtual keys to the application's keys; R only with Ctrl; the rest stay with the system.
TEST(EditorKeysWindows, VirtualKeysBecomeTheToolkitsKeys) {
  struct Case {
    const char* what;
    unsigned vk;
    bool ctrl;
    std::optional<SurfaceKey> key;
  };
  const Case cases[] = {
      {"Backspace", VK_BACK, false, SurfaceKey::Backspace},
      {"Tab", VK_TAB, false, SurfaceKey::Tab},
      {"Enter", VK_RETURN, false, SurfaceKey::Enter},
      {"Escape", VK_ESCAPE, false, SurfaceKey::Escape},
      {"Page Up", VK_PRIOR, false, SurfaceKey::PageUp},
      {"Page Down", VK_NEXT, true, SurfaceKey::PageDown},
      {"End", VK_END, false, SurfaceKey::End},
      {"Home", VK_HOME, false, SurfaceKey::Home},
      {"Left", VK_LEFT, false, SurfaceKey::Left},
      {"Up", VK_UP, false, SurfaceKey::Up},
      {"Right", VK_RIGHT, false, SurfaceKey::Right},
      {"Down", VK_DOWN, false, SurfaceKey::Down},
      {"Delete", VK_DELETE, false, SurfaceKey::Delete},
      {"F1", VK_F1, false, SurfaceKey::F1},
      {"F2", VK_F2, true, SurfaceKey::F2},
      {"Ctrl+R", 'R', true, SurfaceKey::R},
      {"R alone", 'R', false, std::nullopt},
      {"F5", VK_F5, false, std::nullopt},
      {"Space (typed as a character)", VK_SPACE, false, std::nullopt},
      {"Shift", VK_SHIFT, false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vst::platform::key_of_virtual(c.vk, c.ctrl), c.key) << c.what;
  }
}

// WM_CHAR's UTF-16 units become printable characters; controls, DEL and C1 controls give none.
TEST(EditorKeysWindows, CharactersArePrintableScalarValues) {
  struct Case {
    const char* what;
    std::vector<uint16_t> units;
    std::vector<char32_t> typed;
  };
  const Case cases[] = {
      {"a letter", {u'r'}, {U'r'}},
      {"a space", {u' '}, {U' '}},
      {"e acute", {0x00E9}, {U'\u00e9'}},
      {"tab", {u'\t'}, {}},
      {"Ctrl+C's control code", {0x03}, {}},
      {"DEL", {0x7F}, {}},
      {"C1 controls", {0x80, 0x9F}, {}},
      {"first after C1", {0xA0}, {U'\u00a0'}},
      {"a surrogate pair", {0xD83C, 0xDFB9}, {U'\U0001F3B9'}},
      {"a low surrogate alone", {0xDFB9, u'x'}, {U'x'}},
      {"a high surrogate then a letter", {0xD83C, u'x'}, {U'x'}},
  };
  for (const Case& c : cases) {
    vst::platform::CharJoin join;
    std::vector<char32_t> typed;
    for (uint16_t u : c.units) {
      if (const char32_t ch = join.take(u)) typed.push_back(ch);
    }
    EXPECT_EQ(typed, c.typed) << c.what;
  }
}

// ---- On a display ---------------------------------------------------------------------------

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

void pump_for(std::chrono::milliseconds span) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::Sleep(5);
  }
}

// Pumps until `done` holds (at most 10 s, for a loaded machine), then a little longer, so that
// what should have happened once shows if it happened twice.
template <class Done>
void pump_until(Done done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < until) pump_for(std::chrono::milliseconds(15));
  pump_for(std::chrono::milliseconds(200));
}

// A plain top-level window of the test's, as a host's editor frame.
HWND make_window(const wchar_t* title, int width, int height, bool visible) {
  static const wchar_t* kClass = L"CorvaneTestHost";
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = ::DefWindowProcW;
  c.hInstance = ::GetModuleHandleW(nullptr);
  c.lpszClassName = kClass;
  ::RegisterClassExW(&c);  // fails harmlessly once registered
  RECT r{0, 0, width, height};
  ::AdjustWindowRect(&r, WS_OVERLAPPEDWINDOW, FALSE);
  HWND w = ::CreateWindowExW(0, kClass, title, WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, 20, 20, r.right - r.left,
                             r.bottom - r.top, nullptr, nullptr, c.hInstance, nullptr);
  if (w && visible) ::ShowWindow(w, SW_SHOW);
  return w;
}

std::wstring class_of(HWND w) {
  wchar_t name[256] = {};
  ::GetClassNameW(w, name, 256);
  return name;
}

// A picture of what the editor painted, as the plug-in wrote it (MELVARK_TEST_FRAME_PNG).
struct Shot {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // top row first
  std::array<int, 3> at(int x, int y) const {
    const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
    return {p[0], p[1], p[2]};
  }
};

Shot load_picture(const std::string& path) {
  Shot s;
  int channels = 0;
  unsigned char* data = stbi_load(path.c_str(), &s.width, &s.height, &channels, 3);
  if (!data) return {};
  s.rgb.assign(data, data + static_cast<std::size_t>(s.width) * s.height * 3);
  stbi_image_free(data);
  return s;
}

std::string kept(const char* name) {
  const char* tmp = std::getenv("TMP");
  return std::string(tmp && *tmp ? tmp : ".") + "\\" + name;
}

// The screen's colours: the canvas and the header band.
constexpr std::array<int, 3> kCanvas{16, 18, 22};
constexpr std::array<int, 3> kHeader{30, 34, 44};

int distance(std::array<int, 3> a, std::array<int, 3> b) {
  return std::max({std::abs(a[0] - b[0]), std::abs(a[1] - b[1]), std::abs(a[2] - b[2])});
}

// The count of distinct colours in a region: a cleared window has one, a drawn screen hundreds.
std::size_t colours_in(const Shot& s, int x0, int y0, int x1, int y1) {
  std::set<int> seen;
  for (int y = y0; y < y1; y += 2) {
    for (int x = x0; x < x1; x += 2) {
      const auto c = s.at(x, y);
      seen.insert((c[0] << 16) | (c[1] << 8) | c[2]);
    }
  }
  return seen.size();
}

SIZE client_size(HWND w) {
  RECT r{};
  ::GetClientRect(w, &r);
  return {r.right - r.left, r.bottom - r.top};
}

class EditorWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_display()) GTEST_SKIP() << "no display (run under scripts/with-xvfb.sh)";
    ASSERT_TRUE(bundle.loaded()) << bundle.error();
    ASSERT_TRUE(instance.ready());
    ASSERT_EQ(instance.controller->initialize(&host), vst::kResultOk);
    ASSERT_TRUE(instance.start());
    // The host's own GL binding on a window of its own, which the editor must leave in place.
    host_window = make_window(L"host GL", 64, 64, false);
    ASSERT_NE(host_window, nullptr);
    host_dc = ::GetDC(host_window);
    PIXELFORMATDESCRIPTOR f{};
    f.nSize = sizeof f;
    f.nVersion = 1;
    f.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
    f.iPixelType = PFD_TYPE_RGBA;
    f.cColorBits = 32;
    ASSERT_TRUE(::SetPixelFormat(host_dc, ::ChoosePixelFormat(host_dc, &f), &f));
    host_gl = ::wglCreateContext(host_dc);
    ASSERT_NE(host_gl, nullptr);
    ASSERT_TRUE(::wglMakeCurrent(host_dc, host_gl));
    parent = make_window(L"Corvane editor test", 1280, 760, true);
    ASSERT_NE(parent, nullptr);
  }
  void TearDown() override {
    if (view) {
      view->removed();
      view->setFrame(nullptr);
      EXPECT_EQ(view->release(), 0u);
    }
    if (instance.controller) instance.controller->setComponentHandler(nullptr);
    if (parent) ::DestroyWindow(parent);
    if (host_gl) {
      ::wglMakeCurrent(nullptr, nullptr);
      ::wglDeleteContext(host_gl);
    }
    if (host_window) {
      ::ReleaseDC(host_window, host_dc);
      ::DestroyWindow(host_window);
    }
  }
  // The editor's child window in the parent, or null.
  HWND child() const { return ::GetWindow(parent, GW_CHILD); }
  void expect_host_binding() {
    EXPECT_EQ(::wglGetCurrentContext(), host_gl);
    EXPECT_EQ(::wglGetCurrentDC(), host_dc);
  }

  Bundle bundle{MELVARK_VST_MODULE};
  FakeHostApp host{u"Test host"};
  FakeFrame frame;
  FakeHandler handler;
  Instance instance{bundle};
  vst::IPlugView* view = nullptr;
  HWND host_window = nullptr, parent = nullptr;
  HDC host_dc = nullptr;
  HGLRC host_gl = nullptr;
};

TEST_F(EditorWindow, OpensDrawsResizesAndClosesAnyNumberOfTimes) {
  view = instance.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->isPlatformTypeSupported("HWND"), vst::kResultTrue);
  for (const char* other : {"X11EmbedWindowID", "NSView", "hwnd", ""}) {
    EXPECT_EQ(view->isPlatformTypeSupported(other), vst::kResultFalse) << other;
  }
  ASSERT_EQ(view->setFrame(&frame), vst::kResultOk);
  EXPECT_EQ(view->attached(parent, "X11EmbedWindowID"), vst::kResultFalse);
  EXPECT_EQ(child(), nullptr);

  std::wstring window_class;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("opening " + std::to_string(round + 1));
    ASSERT_EQ(view->attached(parent, "HWND"), vst::kResultOk);
    HWND editor = child();
    ASSERT_NE(editor, nullptr);
    window_class = class_of(editor);
    EXPECT_EQ(window_class.rfind(L"CorvaneView", 0), 0u);
    EXPECT_EQ(::GetWindow(editor, GW_HWNDNEXT), nullptr);  // one window, no more
    EXPECT_EQ(view->attached(parent, "HWND"), vst::kResultFalse);  // a second attach
    EXPECT_EQ(child(), editor);
    const SIZE size = client_size(editor);
    EXPECT_EQ(size.cx, 1200);
    EXPECT_EQ(size.cy, 704);

    pump_for(std::chrono::milliseconds(400));
    expect_host_binding();
    // The host gives a new size: the window follows.
    vst::ViewRect bigger{0, 0, 1600, 938};
    ASSERT_EQ(view->onSize(&bigger), vst::kResultOk);
    pump_for(std::chrono::milliseconds(100));
    EXPECT_EQ(client_size(editor).cx, 1600);
    EXPECT_EQ(client_size(editor).cy, 938);
    vst::ViewRect back{0, 0, 1200, 704};
    ASSERT_EQ(view->onSize(&back), vst::kResultOk);
    expect_host_binding();

    ASSERT_EQ(view->removed(), vst::kResultOk);
    EXPECT_EQ(child(), nullptr);
    EXPECT_FALSE(::IsWindow(editor));
    expect_host_binding();
  }
  EXPECT_EQ(view->removed(), vst::kResultOk);  // with no window open too

  // Released with its window open: the window goes with the view.
  ASSERT_EQ(view->attached(parent, "HWND"), vst::kResultOk);
  HWND editor = child();
  ASSERT_NE(editor, nullptr);
  pump_for(std::chrono::milliseconds(100));
  ASSERT_EQ(view->setFrame(nullptr), vst::kResultOk);
  EXPECT_EQ(view->release(), 0u);
  view = nullptr;
  EXPECT_FALSE(::IsWindow(editor));
  EXPECT_EQ(child(), nullptr);
  expect_host_binding();
  EXPECT_EQ(frame.refs, 1);

  // The host lets the module go: ExitDll takes the window class away.
  const HMODULE module = ::GetModuleHandleW(L"Corvane.vst3");
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  EXPECT_TRUE(::GetClassInfoExW(module, window_class.c_str(), &info));
  { Bundle again(MELVARK_VST_MODULE); }
  EXPECT_FALSE(::GetClassInfoExW(module, window_class.c_str(), &info));
}

// The editor draws the window program's screen: read back from its window, the header band and
// the canvas have the Linux editor's colours at the same places (1200 pixels for 1600 points),
// and the first row of sound panels below the header is drawn (not the canvas alone).
TEST_F(EditorWindow, DrawsTheScreen) {
  const std::string file = kept("vst-editor-windows.png");
  std::remove(file.c_str());
  ASSERT_EQ(_putenv_s("MELVARK_TEST_FRAME_PNG", file.c_str()), 0);
  view = instance.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  const vst::tresult opened = view->attached(parent, "HWND");
  _putenv_s("MELVARK_TEST_FRAME_PNG", "");  // only this window writes its frames
  ASSERT_EQ(opened, vst::kResultOk);
  // The first frames written, and a few more (ImGui shows some windows from their second frame).
  pump_until([&] { return std::filesystem::exists(file); });
  pump_for(std::chrono::milliseconds(500));
  expect_host_binding();
  EXPECT_EQ(view->removed(), vst::kResultOk);

  const Shot shot = load_picture(file);
  ASSERT_EQ(shot.width, 1200) << file;
  ASSERT_EQ(shot.height, 704);
  struct Probe {
    const char* what;
    int x, y;
    std::array<int, 3> want;
  };
  const Probe probes[] = {
      {"header band", 2, 2, kHeader},
      {"header band's right end", 1195, 10, kHeader},
      {"canvas below the header", 2, 30, kCanvas},
  };
  for (const Probe& p : probes) {
    EXPECT_LE(distance(shot.at(p.x, p.y), p.want), 6) << p.what << " at (" << p.x << ", " << p.y << ")";
  }
  EXPECT_GT(colours_in(shot, 0, 40, 1200, 704), 20u) << "the screen below the header is drawn";
}

// The process's committed private memory, in MB.
double committed_mb() {
  PROCESS_MEMORY_COUNTERS m{};
  m.cb = sizeof m;
  if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &m, sizeof m)) return 0;
  return static_cast<double>(m.PagefileUsage) / (1 << 20);
}

// The editor frees what it made each time its window closes, in its own GL context: the host's
// textures (of the names the editor's context gives out too) survive, and opening and closing
// the editor eight times grows the process by less than 1 MB an opening (an editor left behind,
// its ImGui context with its fonts and atlas, is about 10 MB).
TEST_F(EditorWindow, ClosingFreesTheEditorAndLeavesTheHostsGlAlone) {
  // The host's textures take the first names, which the editor's own context gives out too.
  std::array<GLuint, 16> host_textures{};
  glGenTextures(static_cast<GLsizei>(host_textures.size()), host_textures.data());
  const unsigned char texel[4] = {1, 2, 3, 4};
  for (GLuint t : host_textures) {
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, texel);
  }
  glBindTexture(GL_TEXTURE_2D, 0);

  view = instance.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  const auto open = [&] {
    ASSERT_EQ(view->attached(parent, "HWND"), vst::kResultOk);
    pump_for(std::chrono::milliseconds(150));
  };
  // The first opening makes what lives as long as the process (the driver's, the module's).
  open();
  ASSERT_EQ(view->removed(), vst::kResultOk);
  open();
  const double opened = committed_mb();
  ASSERT_EQ(view->removed(), vst::kResultOk);
  const double closed = committed_mb();
  for (int i = 0; i < 8; ++i) {
    open();
    ASSERT_EQ(view->removed(), vst::kResultOk);
  }
  const double after = committed_mb();
  std::printf("committed memory: an open editor %.1f MB more than a closed one; after 8 more openings %+.1f MB\n",
              opened - closed, after - closed);
  ASSERT_GT(opened, 0) << "the system reports no memory figures";
  EXPECT_LT(after - closed, 8.0);

  expect_host_binding();
  for (GLuint t : host_textures) EXPECT_EQ(glIsTexture(t), GL_TRUE) << "the host's texture " << t << " was deleted";
  glDeleteTextures(static_cast<GLsizei>(host_textures.size()), host_textures.data());
}

// A press and release of the first button at (x, y) in the window, after the pointer got there,
// as the system posts them.
void click(HWND w, int x, int y) {
  const LPARAM at = MAKELPARAM(x, y);
  ::PostMessageW(w, WM_MOUSEMOVE, 0, at);
  ::PostMessageW(w, WM_LBUTTONDOWN, MK_LBUTTON, at);
  ::PostMessageW(w, WM_LBUTTONUP, 0, at);
}

void press(HWND w, WPARAM virtual_key) {
  ::PostMessageW(w, WM_KEYDOWN, virtual_key, 1);
  ::PostMessageW(w, WM_KEYUP, virtual_key, LPARAM{1} | (LPARAM{3} << 30));
}

// The window's messages reach the application as on Linux: slot B switched on by a click is a
// change of the sound, which the host hears as one edit; the sliders level chosen asks the host
// once to refit the view, and a host that refuses leaves the size alone; F2 steps the level on.
TEST_F(EditorWindow, ClicksAndKeysReachTheApplicationAndTheHost) {
  ASSERT_EQ(instance.controller->setComponentHandler(&handler), vst::kResultOk);
  view = instance.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->setFrame(&frame), vst::kResultOk);
  ASSERT_EQ(view->attached(parent, "HWND"), vst::kResultOk);
  pump_for(std::chrono::milliseconds(300));
  const HWND editor = child();
  ASSERT_NE(editor, nullptr);
  EXPECT_TRUE(handler.edits.empty()) << "opening is no edit";
  EXPECT_TRUE(frame.resizes.empty()) << "the first frames ask for no refit";

  click(editor, 327, 123);  // slot B's Off button, at 0.75 pixels a point
  pump_until([&] { return !handler.edits.empty(); });
  ASSERT_EQ(handler.edits.size(), 1u);
  EXPECT_EQ(handler.edits[0].first, 7u);  // "Piano edited"
  EXPECT_EQ(handler.edits[0].second, 1.0);
  EXPECT_EQ(handler.dirty, 1);

  frame.accept_resize = true;
  click(editor, 1168, 74);  // the sliders level "All"
  pump_until([&] { return !frame.resizes.empty(); });
  ASSERT_EQ(frame.resizes.size(), 1u);
  EXPECT_EQ(frame.resizes[0].right - frame.resizes[0].left, 1200);
  EXPECT_EQ(frame.resizes[0].bottom - frame.resizes[0].top, 704);
  EXPECT_EQ(handler.edits.size(), 2u) << "the sliders level is kept with the sound";

  frame.accept_resize = false;
  vst::ViewRect narrow{0, 0, 1000, 586};
  ASSERT_EQ(view->onSize(&narrow), vst::kResultOk);
  pump_for(std::chrono::milliseconds(100));
  click(editor, 1029 * 1000 / 1200, 74 * 1000 / 1200);  // "Hidden", at the new scale
  pump_until([&] { return frame.resizes.size() >= 2; });
  ASSERT_EQ(frame.resizes.size(), 2u);
  EXPECT_EQ(frame.resizes[1].right, 1000);
  EXPECT_EQ(frame.resizes[1].bottom, 586);
  EXPECT_EQ(client_size(editor).cx, 1000);
  EXPECT_EQ(client_size(editor).cy, 586);

  press(editor, VK_F2);
  pump_until([&] { return frame.resizes.size() >= 3; });
  EXPECT_EQ(frame.resizes.size(), 3u);
  EXPECT_EQ(view->removed(), vst::kResultOk);
}

// A host that destroys its own window first takes the editor's child with it; removing the view
// afterwards and attaching it to a new window works.
TEST_F(EditorWindow, SurvivesAHostWindowThatGoesFirst) {
  view = instance.controller->createView("editor");
  ASSERT_NE(view, nullptr);
  ASSERT_EQ(view->attached(parent, "HWND"), vst::kResultOk);
  HWND editor = child();
  pump_for(std::chrono::milliseconds(100));
  ::DestroyWindow(parent);
  parent = nullptr;
  EXPECT_FALSE(::IsWindow(editor));
  expect_host_binding();
  pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(view->removed(), vst::kResultOk);
  parent = make_window(L"Corvane editor test, again", 1280, 760, true);
  ASSERT_EQ(view->attached(parent, "HWND"), vst::kResultOk);
  pump_for(std::chrono::milliseconds(200));
  ASSERT_NE(child(), nullptr);
  EXPECT_EQ(view->removed(), vst::kResultOk);
  expect_host_binding();
}

}  // namespace
}  // namespace melvark::testing
