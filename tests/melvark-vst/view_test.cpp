// The editor view as a host uses it: createView's names, the platform types, the size rules, and
// under a virtual display (scripts/with-xvfb.sh) the whole life of the editor window: attached to
// a parent X window of ours, driven by the fake host's run loop, read back with XGetImage and
// probed, clicked, removed without leftovers and attached again. Tests that need a display skip
// themselves without one. The window test prints the editor's frame time (a figure to read, not
// a test) and keeps its screenshots as $TMPDIR/vst-editor*.png.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "melvark-vst/platform/x11_surface.h"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace melvark::testing {
namespace {

using namespace std::chrono_literals;

// An instance that runs, with its controller's view.
class ViewRig : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bundle.loaded()) << bundle.error();
    ASSERT_TRUE(instance.ready());
    ASSERT_EQ(instance.controller->initialize(&host), vst::kResultOk);
    ASSERT_TRUE(instance.start());
  }
  void TearDown() override {
    if (view) {
      EXPECT_EQ(view->release(), 0u);
    }
  }
  vst::IPlugView* make_view() {
    view = instance.controller->createView("editor");
    return view;
  }

  Bundle bundle{MELVARK_VST_MODULE};
  FakeHostApp host{u"Test host"};
  Instance instance{bundle};
  vst::IPlugView* view = nullptr;
};

TEST_F(ViewRig, OnlyTheNameEditorGivesAView) {
  struct Case {
    const char* name;
    bool view;
  };
  for (const Case& c : {Case{"editor", true}, Case{"Editor", false}, Case{"editor ", false},
                        Case{"", false}, Case{nullptr, false}}) {
    vst::IPlugView* v = instance.controller->createView(c.name);
    EXPECT_EQ(v != nullptr, c.view) << (c.name ? c.name : "(null)");
    if (v) {
      EXPECT_EQ(v->release(), 0u);
    }
  }
}

TEST_F(ViewRig, AnswersItsInterfacesAndOnlyTheX11PlatformType) {
  ASSERT_NE(make_view(), nullptr);
  void* obj = nullptr;
  ASSERT_EQ(view->queryInterface(vst::kIPlugViewIid.data(), &obj), vst::kResultOk);
  EXPECT_EQ(obj, view);
  view->release();
  for (const vst::Uid& iid : {vst::kITimerHandlerIid, vst::kIEventHandlerIid}) {
    ASSERT_EQ(view->queryInterface(iid.data(), &obj), vst::kResultOk);
    static_cast<vst::FUnknown*>(obj)->release();
  }
  EXPECT_EQ(view->queryInterface(vst::kIComponentIid.data(), &obj), vst::kNoInterface);

  EXPECT_EQ(view->isPlatformTypeSupported("X11EmbedWindowID"), vst::kResultTrue);
  for (const char* type : {"HWND", "NSView", "x11embedwindowid", ""}) {
    EXPECT_EQ(view->isPlatformTypeSupported(type), vst::kResultFalse) << type;
  }
  EXPECT_EQ(view->isPlatformTypeSupported(nullptr), vst::kResultFalse);
  EXPECT_EQ(view->canResize(), vst::kResultTrue);
  // Keys and the wheel come to the window itself.
  EXPECT_EQ(view->onWheel(1.0f), vst::kResultFalse);
  EXPECT_EQ(view->onKeyDown(u'a', 0, 0), vst::kResultFalse);
}

TEST_F(ViewRig, SizesKeepTheHostCanvasShape) {
  ASSERT_NE(make_view(), nullptr);
  vst::ViewRect size{};
  ASSERT_EQ(view->getSize(&size), vst::kResultOk);
  EXPECT_EQ(size.right - size.left, 1200);
  EXPECT_EQ(size.bottom - size.top, 704);  // 703.5 rounded up

  struct Case {
    vst::ViewRect asked, want;
  };
  const Case cases[] = {
      {{0, 0, 500, 10}, {0, 0, 640, 375}},
      {{0, 0, 1600, 1}, {0, 0, 1600, 938}},
      {{0, 0, 10000, 10000}, {0, 0, 6400, 3752}},
      {{100, 50, 1100, 0}, {100, 50, 1100, 50 + 586}},  // 586.25
      {{0, 0, -300, 0}, {0, 0, 640, 375}},
  };
  for (const Case& c : cases) {
    vst::ViewRect r = c.asked;
    ASSERT_EQ(view->checkSizeConstraint(&r), vst::kResultOk);
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.right, c.want.right) << "asked width " << c.asked.right - c.asked.left;
    EXPECT_EQ(r.bottom, c.want.bottom) << "asked width " << c.asked.right - c.asked.left;
  }
  EXPECT_EQ(view->checkSizeConstraint(nullptr), vst::kInvalidArgument);
  EXPECT_EQ(view->getSize(nullptr), vst::kInvalidArgument);
  EXPECT_EQ(view->onSize(nullptr), vst::kInvalidArgument);

  vst::ViewRect flat{10, 10, 10, 500};
  ASSERT_EQ(view->onSize(&flat), vst::kResultOk);
  ASSERT_EQ(view->getSize(&size), vst::kResultOk);
  EXPECT_EQ(size.right, 1);  // a zero width is kept as 1
  EXPECT_EQ(size.bottom, 490);
}

TEST_F(ViewRig, AttachRefusesWrongTypesAndAHostWithoutARunLoop) {
  ASSERT_NE(make_view(), nullptr);
  FakeFrame frame;
  frame.offer_run_loop = false;
  ASSERT_EQ(view->setFrame(&frame), vst::kResultOk);
  EXPECT_EQ(frame.refs, 2);
  void* parent = reinterpret_cast<void*>(uintptr_t{0x1234});
  EXPECT_EQ(view->attached(parent, nullptr), vst::kResultFalse);
  EXPECT_EQ(view->attached(parent, "HWND"), vst::kResultFalse);
  // Linux hosts must give a run loop through the frame: without one nothing could draw.
  EXPECT_EQ(view->attached(parent, "X11EmbedWindowID"), vst::kResultFalse);
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_EQ(view->removed(), vst::kResultOk);  // also with no window open
  ASSERT_EQ(view->setFrame(nullptr), vst::kResultOk);
  EXPECT_EQ(frame.refs, 1);
}

// The keys the editor passes on and the characters it types, from X's key symbols (with Shift
// applied, and without) and the modifier mask.
TEST(EditorKeys, XKeysBecomeTheToolkitsKeysAndText) {
  using vst::platform::SurfaceKey;
  struct Case {
    const char* what;
    unsigned long keysym, plain;
    unsigned state;
    std::optional<SurfaceKey> key;
    char32_t character;
    uint8_t mods;
  };
  const Case cases[] = {
      {"Return", XK_Return, XK_Return, 0, SurfaceKey::Enter, 0, 0},
      {"keypad Enter", XK_KP_Enter, XK_KP_Enter, 0, SurfaceKey::Enter, 0, 0},
      {"Shift+Tab", XK_ISO_Left_Tab, XK_Tab, ShiftMask, SurfaceKey::Tab, 0, 1},
      {"BackSpace", XK_BackSpace, XK_BackSpace, 0, SurfaceKey::Backspace, 0, 0},
      {"Escape", XK_Escape, XK_Escape, 0, SurfaceKey::Escape, 0, 0},
      {"Alt+Page Up", XK_Prior, XK_Prior, Mod1Mask, SurfaceKey::PageUp, 0, 4},
      {"Page Down", XK_Next, XK_Next, 0, SurfaceKey::PageDown, 0, 0},
      {"Home", XK_Home, XK_Home, 0, SurfaceKey::Home, 0, 0},
      {"End", XK_End, XK_End, 0, SurfaceKey::End, 0, 0},
      {"Left", XK_Left, XK_Left, 0, SurfaceKey::Left, 0, 0},
      {"Up", XK_Up, XK_Up, 0, SurfaceKey::Up, 0, 0},
      {"Right", XK_Right, XK_Right, 0, SurfaceKey::Right, 0, 0},
      {"Down", XK_Down, XK_Down, 0, SurfaceKey::Down, 0, 0},
      {"Delete", XK_Delete, XK_Delete, 0, SurfaceKey::Delete, 0, 0},
      {"F1", XK_F1, XK_F1, 0, SurfaceKey::F1, 0, 0},
      {"Ctrl+F2", XK_F2, XK_F2, ControlMask, SurfaceKey::F2, 0, 2},
      {"Ctrl+R", XK_r, XK_r, ControlMask, SurfaceKey::R, 0, 2},
      {"Ctrl+Shift+R", XK_R, XK_r, ControlMask | ShiftMask, SurfaceKey::R, 0, 3},
      {"r alone types r", XK_r, XK_r, 0, std::nullopt, U'r', 0},
      {"Shift+r types R", XK_R, XK_r, ShiftMask, std::nullopt, U'R', 1},
      {"space types a space", XK_space, XK_space, 0, std::nullopt, U' ', 0},
      {"e acute, Latin-1", XK_eacute, XK_e, 0, std::nullopt, U'\u00e9', 0},
      {"a Unicode symbol", 0x01000000UL + 0x20AC, XK_e, Mod1Mask, std::nullopt, U'\u20ac', 4},
      {"Ctrl+C types nothing", XK_c, XK_c, ControlMask, std::nullopt, 0, 2},
      {"F5 is not passed on", XK_F5, XK_F5, 0, std::nullopt, 0, 0},
      {"a C1 control is not typed", 0x01000000UL + 0x85, 0x85, 0, std::nullopt, 0, 0},
      {"Shift alone", XK_Shift_L, XK_Shift_L, 0, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    const vst::platform::DecodedKey d = vst::platform::decode_key(c.keysym, c.plain, c.state);
    EXPECT_EQ(d.has_key, c.key.has_value()) << c.what;
    if (c.key && d.has_key) {
      EXPECT_EQ(d.key, *c.key) << c.what;
    }
    EXPECT_EQ(d.character, c.character) << c.what;
    EXPECT_EQ(d.mods, c.mods) << c.what;
  }
}

// ---- Under a display -------------------------------------------------------------------------

struct Rgb {
  int r, g, b;
};

int distance(Rgb a, Rgb b) { return std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)}); }

std::string kept(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name;
}

// The screen's colours: the canvas and the header band.
constexpr Rgb kCanvas{16, 18, 22};
constexpr Rgb kHeader{30, 34, 44};

class EditorWindow : public ViewRig {
 protected:
  void SetUp() override {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) GTEST_SKIP() << "no display (run under scripts/with-xvfb.sh)";
    display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ViewRig::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(instance.controller->setComponentHandler(&handler), vst::kResultOk);
    parent = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1200, 704, 0, 0, 0);
    XMapWindow(display, parent);
    XSync(display, False);
    ASSERT_NE(make_view(), nullptr);
    ASSERT_EQ(view->setFrame(&frame), vst::kResultOk);
  }
  void TearDown() override {
    if (view) {
      view->removed();
      view->setFrame(nullptr);
    }
    ViewRig::TearDown();
    instance.controller->setComponentHandler(nullptr);
    if (display) {
      if (parent) XDestroyWindow(display, parent);
      XCloseDisplay(display);
    }
  }

  vst::tresult attach() { return view->attached(reinterpret_cast<void*>(parent), "X11EmbedWindowID"); }

  // Turns of the host's loop, `gap` apart; answers each turn's time in milliseconds.
  std::vector<double> turns(int count, std::chrono::milliseconds gap = 15ms) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
      XSync(display, False);
      const auto start = std::chrono::steady_clock::now();
      frame.turn();
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      std::this_thread::sleep_for(gap);
    }
    return times;
  }

  std::vector<Window> children() {
    Window root = 0, up = 0, *list = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display, parent, &root, &up, &list, &count)) out.assign(list, list + count);
    if (list) XFree(list);
    return out;
  }

  // The parent window as the screen shows it, kept as a PNG.
  struct Shot {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    Rgb at(int x, int y) const {
      const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
      return {p[0], p[1], p[2]};
    }
  };
  Shot shoot(const char* file) {
    XSync(display, False);
    Shot s;
    XWindowAttributes a{};
    XGetWindowAttributes(display, parent, &a);
    XImage* image = XGetImage(display, parent, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.resize(static_cast<std::size_t>(s.width) * s.height * 3);
    for (int y = 0; y < s.height; ++y) {
      for (int x = 0; x < s.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        unsigned char* o = &s.rgb[(static_cast<std::size_t>(y) * s.width + x) * 3];
        o[0] = static_cast<unsigned char>((p & image->red_mask) >> 16);
        o[1] = static_cast<unsigned char>((p & image->green_mask) >> 8);
        o[2] = static_cast<unsigned char>(p & image->blue_mask);
      }
    }
    XDestroyImage(image);
    stbi_write_png(kept(file).c_str(), s.width, s.height, 3, s.rgb.data(), s.width * 3);
    return s;
  }

  // The pointer moved to (x, y) in the editor's window.
  void move(Window target, int x, int y) {
    XEvent e{};
    e.xmotion.type = MotionNotify;
    e.xmotion.window = target;
    e.xmotion.root = DefaultRootWindow(display);
    e.xmotion.x = x;
    e.xmotion.y = y;
    e.xmotion.same_screen = True;
    XSendEvent(display, target, False, PointerMotionMask, &e);
    XFlush(display);
  }

  // A press and release of the first button at (x, y) in the editor's window.
  void click(Window target, int x, int y) {
    move(target, x, y);
    for (int type : {ButtonPress, ButtonRelease}) {
      XEvent e{};
      e.xbutton.type = type;
      e.xbutton.window = target;
      e.xbutton.root = DefaultRootWindow(display);
      e.xbutton.x = x;
      e.xbutton.y = y;
      e.xbutton.button = Button1;
      e.xbutton.state = type == ButtonRelease ? Button1Mask : 0;
      e.xbutton.same_screen = True;
      XSendEvent(display, target, False, type == ButtonPress ? ButtonPressMask : ButtonReleaseMask, &e);
    }
    XFlush(display);
  }

  // A key press and release on the editor's window.
  void press(Window target, KeySym symbol) {
    for (int type : {KeyPress, KeyRelease}) {
      XEvent e{};
      e.xkey.type = type;
      e.xkey.window = target;
      e.xkey.root = DefaultRootWindow(display);
      e.xkey.keycode = XKeysymToKeycode(display, symbol);
      e.xkey.same_screen = True;
      XSendEvent(display, target, False, type == KeyPress ? KeyPressMask : KeyReleaseMask, &e);
    }
    XFlush(display);
  }

  Display* display = nullptr;
  Window parent = 0;
  FakeFrame frame;
  FakeHandler handler;
};

TEST_F(EditorWindow, DrawsTheScreenInAChildWindowAndLeavesNothingBehind) {
  ASSERT_EQ(attach(), vst::kResultOk);
  ASSERT_EQ(frame.timers.size(), 1u);
  EXPECT_EQ(frame.timers[0].second, 15u);
  ASSERT_EQ(frame.handlers.size(), 1u);
  const int fd = frame.handlers[0].second;
  EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the registered descriptor is open";
  ASSERT_EQ(children().size(), 1u);
  // A second attach while the window is open leaves the first alone.
  EXPECT_EQ(attach(), vst::kResultFalse);
  EXPECT_EQ(children().size(), 1u);

  const std::vector<double> times = turns(30);
  const Shot shot = shoot("vst-editor.png");
  ASSERT_EQ(shot.width, 1200);
  struct Probe {
    const char* what;
    int x, y;
    Rgb want;
  };
  // 1200 pixels for 1600 points: 0.75 pixels a point.
  const Probe probes[] = {
      {"header band", 2, 2, kHeader},
      {"header band's right end", 1195, 10, kHeader},
      {"canvas below the header", 2, 30, kCanvas},
  };
  for (const Probe& p : probes) {
    const Rgb got = shot.at(p.x, p.y);
    EXPECT_LE(distance(got, p.want), 6)
        << p.what << " at (" << p.x << ", " << p.y << "): got (" << got.r << ", " << got.g << ", " << got.b << ")";
  }
  // The names are painted: the preset's in its box at the top and each slot's in its box. A
  // comparison of two builds' pictures cannot tell names erased in both.
  // Lit pixels counted: the preset's box has its arrow (13), "String Section" about 190 in the
  // box and 40 (dim) to 110 (heard) in a slot's, none without it.
  struct Words {
    const char* what;
    int left, top, right, bottom;  // pixels
    int least;                     // lit pixels
  };
  const Words words[] = {
      {"the preset's name", 115, 6, 235, 19, 60},      {"slot A's preset name", 28, 98, 200, 111, 15},
      {"slot B's preset name", 327, 98, 500, 111, 15}, {"slot C's preset name", 625, 98, 800, 111, 15},
      {"slot D's preset name", 924, 98, 1100, 111, 15},
  };
  for (const Words& w : words) {
    int lit = 0;
    for (int y = w.top; y < w.bottom; ++y)
      for (int x = w.left; x < w.right; ++x) {
        const Rgb c = shot.at(x, y);
        if (std::max({c.r, c.g, c.b}) >= 110) ++lit;
      }
    EXPECT_GE(lit, w.least) << w.what << " is not painted";
  }
  // The figure: the first frame (fonts baked, shaders built), then 20 frames each drawn for a
  // pointer move over the window, as while the user plays with the mouse.
  const Window child = children()[0];
  std::vector<double> moving;
  for (int i = 0; i < 20; ++i) {
    move(child, 600 + i, 300);
    moving.push_back(turns(1).front());
  }
  std::sort(moving.begin(), moving.end());
  std::printf("editor frame at 1200 x 704: first %.1f ms; with the pointer moving, median %.1f ms, worst %.1f ms\n",
              times[0], moving[moving.size() / 2], moving.back());

  // Removed: the timer, the descriptor and the window go; no run-loop reference is left.
  ASSERT_EQ(view->removed(), vst::kResultOk);
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_TRUE(frame.handlers.empty());
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(frame.refs, 2);  // ours and the view's
  // The editor's X connection, and with it everything the server held for it, is closed.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);

  // Attached again: a new window whose first tick draws.
  XSetWindowBackground(display, parent, 0xFF00FF);
  XClearWindow(display, parent);
  ASSERT_EQ(attach(), vst::kResultOk);
  EXPECT_EQ(children().size(), 1u);
  turns(1);
  const Shot again = shoot("vst-editor-again.png");
  EXPECT_LE(distance(again.at(2, 2), kHeader), 6);
  EXPECT_GT(distance(again.at(600, 400), Rgb{255, 0, 255}), 60) << "the parent's magenta shows through";
}

// A click on the child window reaches the application: slot B switched on is a change of the
// sound, which the host hears as an edit; the sliders level chosen asks the host once to refit
// the view, and a host that refuses leaves the size alone.
TEST_F(EditorWindow, ClicksReachTheApplicationAndTheHost) {
  ASSERT_EQ(attach(), vst::kResultOk);
  turns(4);
  ASSERT_EQ(children().size(), 1u);
  const Window child = children()[0];
  EXPECT_TRUE(handler.edits.empty()) << "opening is no edit";
  EXPECT_TRUE(frame.resizes.empty()) << "the first frames ask for no refit";

  click(child, 327, 123);  // slot B's Off button, at 0.75 pixels a point
  turns(6);
  ASSERT_EQ(handler.edits.size(), 1u);
  EXPECT_EQ(handler.edits[0].first, 7u);  // "Piano edited"
  EXPECT_EQ(handler.edits[0].second, 1.0);
  EXPECT_EQ(handler.dirty, 1);
  void* obj = nullptr;
  ASSERT_EQ(instance.controller->queryInterface(vst::kIEditControllerIid.data(), &obj), vst::kResultOk);
  EXPECT_EQ(instance.controller->getParamNormalized(7), 1.0);
  instance.controller->release();
  const Shot on = shoot("vst-editor-slot-b.png");
  EXPECT_LE(distance(on.at(2, 2), kHeader), 6);

  frame.accept_resize = true;
  click(child, 1168, 74);  // the sliders level "All"
  turns(6);
  ASSERT_EQ(frame.resizes.size(), 1u);
  EXPECT_EQ(frame.resizes[0].right - frame.resizes[0].left, 1200);
  EXPECT_EQ(frame.resizes[0].bottom - frame.resizes[0].top, 704);
  EXPECT_EQ(handler.edits.size(), 2u) << "the sliders level is kept with the sound";

  frame.accept_resize = false;
  vst::ViewRect wide{0, 0, 1000, 586};
  ASSERT_EQ(view->onSize(&wide), vst::kResultOk);
  turns(2);
  click(child, 1029 * 1000 / 1200, 74 * 1000 / 1200);  // "Hidden", at the new scale
  turns(6);
  ASSERT_EQ(frame.resizes.size(), 2u);
  EXPECT_EQ(frame.resizes[1].right, 1000);
  EXPECT_EQ(frame.resizes[1].bottom, 586);
  vst::ViewRect size{};
  ASSERT_EQ(view->getSize(&size), vst::kResultOk);
  EXPECT_EQ(size.right, 1000);
  EXPECT_EQ(size.bottom, 586);

  // Keys typed on the window reach the application's key handling: F2 steps the level on.
  press(child, XK_F2);
  turns(4);
  EXPECT_EQ(frame.resizes.size(), 3u);
}

// Hosts that do things in an unusual order: a parent id that names no window, a parent window
// destroyed before the view is removed, the plug-in terminated while its editor is open. None
// of them may end or disturb the host; an editor without a hosted application draws black.
TEST_F(EditorWindow, SurvivesHostsThatGoFirst) {
  EXPECT_EQ(view->attached(reinterpret_cast<void*>(uintptr_t{0x7fffff0}), "X11EmbedWindowID"),
            vst::kResultFalse);
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_TRUE(frame.handlers.empty());

  ASSERT_EQ(attach(), vst::kResultOk);
  turns(3);
  ASSERT_EQ(instance.component->terminate(), vst::kResultOk);
  XSetWindowBackground(display, parent, 0xFF00FF);
  vst::ViewRect same{0, 0, 1200, 704};
  ASSERT_EQ(view->onSize(&same), vst::kResultOk);  // a frame is due at once
  turns(2);
  const Shot black = shoot("vst-editor-terminated.png");
  EXPECT_LE(distance(black.at(600, 400), Rgb{0, 0, 0}), 2);
  EXPECT_LE(distance(black.at(2, 2), Rgb{0, 0, 0}), 2);
  EXPECT_TRUE(handler.edits.empty());

  XDestroyWindow(display, parent);
  parent = 0;
  XSync(display, False);
  turns(3);
  EXPECT_EQ(view->removed(), vst::kResultOk);
  EXPECT_TRUE(frame.timers.empty());
}

// A host that releases the view without removing it first: the window, the timer and the
// descriptor go with the view, and the frame's references are given back.
TEST_F(EditorWindow, ReleasedWithItsWindowOpen) {
  ASSERT_EQ(attach(), vst::kResultOk);
  turns(2);
  ASSERT_EQ(children().size(), 1u);
  EXPECT_EQ(std::exchange(view, nullptr)->release(), 0u);
  EXPECT_TRUE(children().empty());
  EXPECT_TRUE(frame.timers.empty());
  EXPECT_TRUE(frame.handlers.empty());
  EXPECT_EQ(frame.refs, 1);
}

// Copy details in the About box puts the text on the CLIPBOARD selection, which the editor's
// window owns and hands to another client that asks for it.
TEST_F(EditorWindow, CopiedTextIsOnTheClipboardForOtherPrograms) {
  ASSERT_EQ(attach(), vst::kResultOk);
  turns(4);
  const Window child = children()[0];
  click(child, 659, 75);  // Help
  turns(6);
  click(child, 314, 66);  // About, in the Help box
  turns(6);
  shoot("vst-editor-about.png");
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  EXPECT_NE(XGetSelectionOwner(display, clipboard), child) << "nothing copied yet";
  click(child, 408, 393);  // Copy details
  turns(6);
  ASSERT_EQ(XGetSelectionOwner(display, clipboard), child);

  // Another client asks for the text; the editor answers from its host's loop.
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom into = XInternAtom(display, "CORVANE_TEST_PASTE", False);
  XConvertSelection(display, clipboard, utf8, into, parent, CurrentTime);
  XFlush(display);
  XEvent reply{};
  bool answered = false;
  for (int i = 0; i < 100 && !answered; ++i) {
    frame.turn();
    XSync(display, False);
    answered = XCheckTypedWindowEvent(display, parent, SelectionNotify, &reply);
    if (!answered) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(answered);
  ASSERT_EQ(reply.xselection.property, into);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(display, parent, into, 0, 1 << 16, True, AnyPropertyType, &type, &format,
                               &count, &after, &data),
            Success);
  const std::string text(reinterpret_cast<const char*>(data), count);
  XFree(data);
  EXPECT_EQ(type, utf8);
  EXPECT_NE(text.find("Corvane"), std::string::npos) << text;
  EXPECT_NE(text.find("Test host"), std::string::npos) << text;

  // Removed: the selection goes with the window.
  ASSERT_EQ(view->removed(), vst::kResultOk);
  EXPECT_EQ(XGetSelectionOwner(display, clipboard), static_cast<Window>(None));
}

}  // namespace
}  // namespace melvark::testing
