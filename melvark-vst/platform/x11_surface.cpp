/*
 * Puts an OpenGL drawing area inside a host's window under X11, over an X connection of its own,
 * and serves the clipboard from it. Nothing here runs by itself: the caller watches the
 * connection's descriptor and calls `pump`, which turns waiting events into input, notes exposure
 * and the window's end, and answers other clients' paste requests. Requests that may fail through
 * no fault of the host run under an error trap, because an X error would otherwise reach the
 * process's handler. Drawing goes between `make_current` and `release_current`, then `present`.
 */
#include "melvark-vst/platform/x11_surface.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <GL/gl.h>
#include <GL/glx.h>

#include <algorithm>
#include <atomic>
#include <utility>

namespace melvark::vst::platform {

namespace {

// GLX_ARB_create_context's names, as the extension defines them.
constexpr int kContextMajor = 0x2091;
constexpr int kContextMinor = 0x2092;
constexpr int kContextProfileMask = 0x9126;
constexpr int kContextCoreProfile = 0x00000001;
using CreateContextAttribs = GLXContext (*)(Display*, GLXFBConfig, GLXContext, Bool, const int*);

// X reports protocol errors through one process-wide handler whose default ends the process.
// While the surface makes its window and context, a handler of ours notes the error instead;
// the host's own handler is put back right after.
std::atomic<int> x_errors{0};
int note_error(Display*, XErrorEvent*) {
  x_errors.fetch_add(1);
  return 0;
}

// Traps must not overlap: they share one counter, and a new trap sets it to zero, which would wipe
// out what an outer one had noted.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* d) : display_(d) {
    // Errors of earlier requests arrive during this sync and go to the previous handler, so they
    // are not counted here.
    XSync(display_, False);
    x_errors.store(0);
    previous_ = XSetErrorHandler(note_error);
  }
  // Waits for the server's answers and tells whether any was an error.
  bool failed() {
    XSync(display_, False);
    return x_errors.load() != 0;
  }
  ~ErrorTrap() {
    // Requests made after the last `failed()` may still be unanswered; their errors must arrive
    // before the old handler is back.
    XSync(display_, False);
    XSetErrorHandler(previous_);
  }
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

 private:
  Display* display_;
  int (*previous_)(Display*, XErrorEvent*) = nullptr;
};

// X reports the modifiers as they were just before the event, so the press of Shift itself comes
// without Shift. A state of 5 (ShiftMask 1, ControlMask 4) gives 3.
uint8_t mods_of(unsigned int state) {
  uint8_t m = 0;
  if (state & ShiftMask) m |= 1;
  if (state & ControlMask) m |= 2;
  if (state & Mod1Mask) m |= 4;
  return m;
}

}  // namespace

// `plain` is the key's symbol without modifiers and picks the named key, so Shift does not change
// which key it is; `keysym` has the modifiers applied and gives the text. A named key or a held
// Ctrl yields no character.
DecodedKey decode_key(unsigned long keysym, unsigned long plain, unsigned int state) {
  DecodedKey d;
  d.mods = mods_of(state);
  auto key = [&](SurfaceKey k) {
    d.has_key = true;
    d.key = k;
  };
  switch (plain) {
    case XK_BackSpace: key(SurfaceKey::Backspace); break;
    case XK_Tab:
    case XK_ISO_Left_Tab: key(SurfaceKey::Tab); break;
    case XK_Return:
    case XK_KP_Enter: key(SurfaceKey::Enter); break;
    case XK_Escape: key(SurfaceKey::Escape); break;
    case XK_Prior:
    case XK_KP_Prior: key(SurfaceKey::PageUp); break;
    case XK_Next:
    case XK_KP_Next: key(SurfaceKey::PageDown); break;
    case XK_End:
    case XK_KP_End: key(SurfaceKey::End); break;
    case XK_Home:
    case XK_KP_Home: key(SurfaceKey::Home); break;
    case XK_Left:
    case XK_KP_Left: key(SurfaceKey::Left); break;
    case XK_Up:
    case XK_KP_Up: key(SurfaceKey::Up); break;
    case XK_Right:
    case XK_KP_Right: key(SurfaceKey::Right); break;
    case XK_Down:
    case XK_KP_Down: key(SurfaceKey::Down); break;
    case XK_Delete:
    case XK_KP_Delete: key(SurfaceKey::Delete); break;
    case XK_F1: key(SurfaceKey::F1); break;
    case XK_F2: key(SurfaceKey::F2); break;
    // Without Ctrl the letter goes on to the text part below.
    case XK_r:
      if (d.mods & 2) key(SurfaceKey::R);
      break;
    default: break;
  }
  if (d.has_key || (d.mods & 2)) return d;
  // Latin-1 symbols are their own code points; Unicode symbols carry theirs under 0x01000000.
  char32_t c = 0;
  // The symbol 0xE9 is U+00E9 as it stands, and 0x010020AC gives U+20AC. Function and cursor keys,
  // at 0xFFxx, match neither range and give no character.
  if (keysym >= 0x20 && keysym <= 0xff) {
    c = static_cast<char32_t>(keysym);
  } else if ((keysym & 0xff000000UL) == 0x01000000UL) {
    c = static_cast<char32_t>(keysym & 0x00ffffffUL);
  }
  if (c >= 32 && !(c >= 127 && c <= 159) && c <= 0x10FFFF) d.character = c;
  return d;
}

struct X11Surface::State {
  Display* display = nullptr;
  Window window = 0;
  Colormap colormap = 0;
  GLXContext context = nullptr;
  const char* glsl = "#version 130";
  uint8_t mods = 0;
  bool exposed = true;
  bool gone = false;  // the server destroyed the window (its parent went first)
  // The thread's binding noted by make_current.
  Display* host_display = nullptr;
  GLXDrawable host_drawable = 0;
  GLXContext host_context = nullptr;
  bool bound = false;
  // The CLIPBOARD selection.
  Atom clipboard = 0, targets = 0, utf8 = 0, text_atom = 0;
  // X keeps no copy of the clipboard: the text must stay here for as long as this window owns the
  // selection.
  std::string clip;
  bool owns_clip = false;

  ~State() {
    if (display) {
      // A host may destroy its window before removing the view: errors about our window, gone
      // with it, are expected here and must not reach the host's error handler.
      ErrorTrap trap(display);
      if (context) {
        // A context still current on this thread is not really destroyed until it is unbound.
        if (glXGetCurrentContext() == context) glXMakeCurrent(display, None, nullptr);
        glXDestroyContext(display, context);
      }
      if (window && !gone) XDestroyWindow(display, window);
      if (colormap) XFreeColormap(display, colormap);
      (void)trap.failed();
    }
    // Closed outside the block above, because the trap's destructor still talks to the server.
    if (display) XCloseDisplay(display);
  }

  // Answers another client's paste request. The reply names the property that was written; None,
  // its starting value, tells the client that it was refused.
  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // The asking client may be gone by now: that error is ours to drop.
    ErrorTrap trap(display);
    // Old clients name no property: the target's name is used.
    const Atom property = r.property == None ? r.target : r.property;
    if (owns_clip && r.selection == clipboard) {
      if (r.target == targets) {
        // Xlib takes items of format 32 as an array of longs, which Atom is, even where a long has
        // 64 bits.
        const Atom offered[] = {targets, utf8, XA_STRING, text_atom};
        XChangeProperty(display, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 4);
        reply.property = property;
      } else if (r.target == utf8 || r.target == XA_STRING || r.target == text_atom) {
        XChangeProperty(display, r.requestor, property, r.target == XA_STRING ? XA_STRING : utf8,
                        8, PropModeReplace, reinterpret_cast<const unsigned char*>(clip.data()),
                        static_cast<int>(clip.size()));
        reply.property = property;
      }
    }
    // Sent for a refusal as well, since the asking client waits for it.
    XSendEvent(display, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
    (void)trap.failed();
  }
};

X11Surface::X11Surface(std::unique_ptr<State> state) : s_(std::move(state)) {}
X11Surface::~X11Surface() = default;

// The parent may come from the host's own connection, as window ids hold across the server. Each
// early return destroys the state, which frees what was made so far.
Result<std::unique_ptr<X11Surface>> X11Surface::open(uint64_t parent, int width, int height) {
  auto s = std::make_unique<State>();
  s->display = XOpenDisplay(nullptr);
  if (!s->display) return fail("no X display: the X server could not be reached");
  Display* d = s->display;
  const int screen = DefaultScreen(d);

  static const int kFramebuffer[] = {GLX_X_RENDERABLE, True, GLX_DRAWABLE_TYPE, GLX_WINDOW_BIT,
                                     GLX_RENDER_TYPE, GLX_RGBA_BIT, GLX_DOUBLEBUFFER, True,
                                     GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                                     GLX_ALPHA_SIZE, 8, GLX_DEPTH_SIZE, 0, GLX_STENCIL_SIZE, 0,
                                     None};
  int count = 0;
  GLXFBConfig* configs = glXChooseFBConfig(d, screen, kFramebuffer, &count);
  if (!configs || count == 0) {
    if (configs) XFree(configs);
    return fail("no OpenGL surface for the window");
  }
  // The first configuration whose visual has the screen's depth, so that the window's pixels
  // read back with its parent's.
  GLXFBConfig config = configs[0];
  XVisualInfo* visual = nullptr;
  for (int i = 0; i < count; ++i) {
    XVisualInfo* v = glXGetVisualFromFBConfig(d, configs[i]);
    // On a screen of depth 24, for example, a visual of depth 32 is passed over.
    if (v && v->depth == DefaultDepth(d, screen)) {
      config = configs[i];
      visual = v;
      break;
    }
    if (v) XFree(v);
  }
  // Frees only the array; the chosen `config` stays usable for making the context.
  XFree(configs);
  if (!visual) return fail("no OpenGL surface for the window");

  {
    ErrorTrap trap(d);
    s->colormap = XCreateColormap(d, static_cast<Window>(parent), visual->visual, AllocNone);
    XSetWindowAttributes attributes{};
    attributes.colormap = s->colormap;
    // A border pixel and a colormap are given because the visual may differ from the parent's, and
    // X refuses such a window if it would inherit them.
    attributes.border_pixel = 0;
    attributes.background_pixmap = None;  // the frame paints every pixel
    attributes.event_mask = ExposureMask | StructureNotifyMask | PointerMotionMask |
                            ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask |
                            LeaveWindowMask | FocusChangeMask;
    s->window = XCreateWindow(d, static_cast<Window>(parent), 0, 0,
                              static_cast<unsigned>(std::max(width, 1)),
                              static_cast<unsigned>(std::max(height, 1)), 0, visual->depth,
                              InputOutput, visual->visual,
                              CWColormap | CWBorderPixel | CWBackPixmap | CWEventMask, &attributes);
    XFree(visual);
    // XCreateWindow returns an id before the server has agreed, so only the round trip in
    // `failed()` tells whether the window exists.
    if (trap.failed() || !s->window) {
      // Zero keeps the destructor from destroying a window that was never made.
      s->window = 0;
      return fail("the window could not be made");
    }
    XStoreName(d, s->window, "Corvane");
    XMapWindow(d, s->window);
  }

  {
    ErrorTrap trap(d);
    // A non-null address does not prove that the driver supports the call; the context it returns
    // and the trap decide.
    const auto create = reinterpret_cast<CreateContextAttribs>(
        glXGetProcAddressARB(reinterpret_cast<const GLubyte*>("glXCreateContextAttribsARB")));
    if (create) {
      const int core[] = {kContextMajor, 3, kContextMinor, 3, kContextProfileMask,
                          kContextCoreProfile, None};
      s->context = create(d, config, nullptr, True, core);
      if (trap.failed()) s->context = nullptr;
      if (s->context) s->glsl = "#version 330 core";
    }
  }
  // Without a 3.3 core context an ordinary one is made, and the shader line goes back to the older
  // language to match it.
  if (!s->context) {
    ErrorTrap trap(d);
    s->context = glXCreateNewContext(d, config, GLX_RGBA_TYPE, nullptr, True);
    if (trap.failed()) s->context = nullptr;
    s->glsl = "#version 130";
  }
  if (!s->context) return fail("no OpenGL for the window: the driver made no GLX context");

  s->clipboard = XInternAtom(d, "CLIPBOARD", False);
  s->targets = XInternAtom(d, "TARGETS", False);
  s->utf8 = XInternAtom(d, "UTF8_STRING", False);
  s->text_atom = XInternAtom(d, "TEXT", False);
  XSync(d, False);
  return std::unique_ptr<X11Surface>(new X11Surface(std::move(s)));
}

// Xlib may already have read events into its own queue, where the descriptor no longer shows them,
// so call `pump` before waiting on it.
int X11Surface::fd() const { return ConnectionNumber(s_->display); }
uint64_t X11Surface::window() const { return s_->window; }
const char* X11Surface::glsl_version() const { return s_->glsl; }

void X11Surface::resize(int width, int height) {
  XResizeWindow(s_->display, s_->window, static_cast<unsigned>(std::max(width, 1)),
                static_cast<unsigned>(std::max(height, 1)));
  XFlush(s_->display);
}

// XPending sends pending requests and reads what has come without blocking; XNextEvent is called
// only when an event is there. Input is added after what `out` already holds, in order of arrival.
void X11Surface::pump(std::vector<SurfaceInput>& out) {
  Display* d = s_->display;
  while (XPending(d) > 0) {
    XEvent e;
    XNextEvent(d, &e);
    SurfaceInput in;
    switch (e.type) {
      case Expose: s_->exposed = true; break;
      case DestroyNotify:
        if (e.xdestroywindow.window == s_->window) s_->gone = true;
        break;
      case MotionNotify:
        s_->mods = mods_of(e.xmotion.state);
        in.type = SurfaceInput::Type::Move;
        in.x = e.xmotion.x;
        in.y = e.xmotion.y;
        out.push_back(in);
        break;
      case ButtonPress:
      case ButtonRelease: {
        s_->mods = mods_of(e.xbutton.state);
        const bool pressed = e.type == ButtonPress;
        const unsigned b = e.xbutton.button;
        if (b == Button4 || b == Button5) {
          // The wheel comes as presses of buttons 4 (away) and 5 (towards).
          if (!pressed) break;
          in.type = SurfaceInput::Type::Wheel;
          in.notches = b == Button4 ? 1.0f : -1.0f;
          out.push_back(in);
          break;
        }
        if (b != Button1 && b != Button2 && b != Button3) break;
        if (pressed && !s_->gone) {
          // The keyboard comes to the editor; a refusal (the window being unmapped meanwhile)
          // is no fault of the host's.
          ErrorTrap trap(d);
          XSetInputFocus(d, s_->window, RevertToParent, e.xbutton.time);
        }
        in.type = SurfaceInput::Type::Button;
        in.x = e.xbutton.x;
        in.y = e.xbutton.y;
        // X numbers the buttons left 1, middle 2, right 3; here left is 0, right 1 and middle 2.
        in.button = b == Button1 ? 0 : b == Button3 ? 1 : 2;
        in.pressed = pressed;
        out.push_back(in);
        break;
      }
      case LeaveNotify:
        in.type = SurfaceInput::Type::Leave;
        out.push_back(in);
        break;
      case KeyPress:
      case KeyRelease: {
        char bytes[16];
        KeySym keysym = NoSymbol;
        XLookupString(&e.xkey, bytes, sizeof bytes, &keysym, nullptr);
        // Index 0 is the key's unshifted symbol, so Ctrl+Shift+R is still found as XK_r.
        const KeySym plain = XLookupKeysym(&e.xkey, 0);
        const DecodedKey k = decode_key(keysym, plain, e.xkey.state);
        s_->mods = k.mods;
        if (k.has_key) {
          in.type = SurfaceInput::Type::Key;
          in.key = k.key;
          in.pressed = e.type == KeyPress;
          in.mods = k.mods;
          out.push_back(in);
        } else if (k.character && e.type == KeyPress) {
          in.type = SurfaceInput::Type::Text;
          in.character = k.character;
          out.push_back(in);
        }
        break;
      }
      case SelectionRequest: s_->answer(e.xselectionrequest); break;
      case SelectionClear:
        if (e.xselectionclear.selection == s_->clipboard) {
          // Another client has taken the clipboard; from here on `answer` refuses requests for it.
          s_->owns_clip = false;
          s_->clip.clear();
        }
        break;
      default: break;
    }
  }
}

bool X11Surface::take_exposed() { return std::exchange(s_->exposed, false); }

uint8_t X11Surface::held_mods() const { return s_->mods; }

// Calls must not nest: a second one would note this surface's own binding as the host's. The
// display is noted too, since the host may draw over another connection.
bool X11Surface::make_current() {
  if (s_->gone) return false;
  s_->host_display = glXGetCurrentDisplay();
  s_->host_drawable = glXGetCurrentDrawable();
  s_->host_context = glXGetCurrentContext();
  s_->bound = glXMakeCurrent(s_->display, s_->window, s_->context) == True;
  return s_->bound;
}

void X11Surface::release_current() {
  if (s_->host_context && s_->host_display) {
    glXMakeCurrent(s_->host_display, s_->host_drawable, s_->host_context);
  } else {
    // No context was bound before, so this one is simply unbound.
    glXMakeCurrent(s_->display, None, nullptr);
  }
  s_->bound = false;
}

void X11Surface::clear(int width, int height) {
  glViewport(0, 0, std::max(width, 1), std::max(height, 1));
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

void X11Surface::present() { glXSwapBuffers(s_->display, s_->window); }

// Setting the owner reports no result, so the server is asked who owns the selection now. Other
// clients get the text only through `pump`, and only while this window exists.
bool X11Surface::own_clipboard(std::string text) {
  s_->clip = std::move(text);
  XSetSelectionOwner(s_->display, s_->clipboard, s_->window, CurrentTime);
  s_->owns_clip = XGetSelectionOwner(s_->display, s_->clipboard) == s_->window;
  XFlush(s_->display);
  return s_->owns_clip;
}

}  // namespace melvark::vst::platform
