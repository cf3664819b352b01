/*
 * Puts an OpenGL drawing area inside a host's window on Windows and turns that window's messages
 * into queued input and hook calls. Opening makes the window, device context, pixel format and GL
 * context in that order, and only then ties the state record to the window procedure, so no hook
 * runs for a half-made surface. After that the procedure finds the record through the window's
 * user data, and the surface's methods work on the same record. No lock guards it: all of this
 * belongs on the thread that made the window.
 */
#include "melvark-vst/platform/wgl_surface.h"

#include <windows.h>
#include <windowsx.h>

#include <GL/gl.h>

#include <stb_image_write.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "melvark-core/platform/wide_windows.h"

namespace melvark::vst::platform {

namespace {

constexpr UINT_PTR kTimer = 1;
constexpr UINT kTimerMs = 15;
constexpr UINT kRefit = WM_APP + 1;

// Whether this module registered the window class (set on the host's UI thread, read by ExitDll).
std::atomic<bool> class_registered{false};

HINSTANCE own_instance();

}  // namespace

// The window's user data holds a raw pointer to this record. It stays right when the owning
// unique_ptr is moved, because the record itself stays put, and teardown zeroes it before the
// record can die.
struct WglSurface::State {
  HWND window = nullptr;
  HDC dc = nullptr;
  HGLRC context = nullptr;
  Hooks hooks;
  int width = 1, height = 1;
  std::vector<SurfaceInput> queue;
  CharJoin chars;
  bool tracking = false;  // a leave notice was asked for
  // Starts true, so the first timer tick already asks for a frame.
  bool due = true;        // a size change wants a frame at the next tick
  bool attached = false;  // the window procedure knows this record
  bool gone = false;
  // The thread's binding noted by make_current.
  HDC host_dc = nullptr;
  HGLRC host_context = nullptr;

  // An attached window is destroyed first and teardown runs inside that call, while the hooks and
  // handles are still alive. A window that never got attached comes from an `open` that failed
  // midway: the procedure has no record for it, so whatever was made so far is let go here.
  // DestroyWindow works only on the thread that made the window.
  ~State() {
    if (window && !gone) {
      if (attached) {
        ::DestroyWindow(window);  // the teardown runs in WM_NCDESTROY
        return;
      }
      if (context) ::wglDeleteContext(context);
      if (dc) ::ReleaseDC(window, dc);
      ::DestroyWindow(window);
    }
  }

  // Calls must not nest: a second one before `release_current` would note this surface's own
  // binding as the host's, and the host's would never come back.
  bool make_current() {
    if (gone || !context) return false;
    host_dc = ::wglGetCurrentDC();
    host_context = ::wglGetCurrentContext();
    if (::wglMakeCurrent(dc, context)) return true;
    release_current();  // a failed switch leaves the thread with no binding at all
    return false;
  }
  void release_current() {
    if (host_context) {
      ::wglMakeCurrent(host_dc, host_context);
    } else {
      ::wglMakeCurrent(nullptr, nullptr);
    }
    host_dc = nullptr;
    host_context = nullptr;
  }

  // The window is going: GL objects are freed with the context current, then the context and
  // the device context are let go. Errors are of no use to anyone here and are ignored.
  void teardown(HWND w) {
    ::SetWindowLongPtrW(w, GWLP_USERDATA, 0);
    attached = false;
    ::KillTimer(w, kTimer);
    if (context) {
      // `closing` is called only with the context current, since freeing GL objects without it
      // would act on another context or none.
      if (make_current() && hooks.closing) hooks.closing();
      release_current();
      ::wglDeleteContext(context);
      context = nullptr;
    }
    if (dc) ::ReleaseDC(w, dc);
    dc = nullptr;
    // Set last: `make_current` refuses once this is true, and the `closing` hook above still needs
    // it.
    gone = true;
  }

  void queue_key(SurfaceKey key, bool pressed, uint8_t mods) {
    SurfaceInput in;
    in.type = SurfaceInput::Type::Key;
    in.key = key;
    in.pressed = pressed;
    in.mods = mods;
    queue.push_back(in);
  }
  // The coordinates are signed. While the mouse is captured the pointer can be left of or above
  // the window: a low word of 0xFFFB gives x = -5.
  void queue_button(LPARAM lp, int button, bool pressed) {
    SurfaceInput in;
    in.type = SurfaceInput::Type::Button;
    in.x = GET_X_LPARAM(lp);
    in.y = GET_Y_LPARAM(lp);
    in.button = button;
    in.pressed = pressed;
    queue.push_back(in);
  }
};

namespace {

// The record is null while CreateWindowExW runs, before `open` attaches it, and again after
// teardown; such messages get the default handling. A case that breaks out of the switch goes on
// to DefWindowProcW as well.
LRESULT CALLBACK answer(HWND w, UINT message, WPARAM wp, LPARAM lp) {
  auto* s = reinterpret_cast<WglSurface::State*>(::GetWindowLongPtrW(w, GWLP_USERDATA));
  if (!s) return ::DefWindowProcW(w, message, wp, lp);
  switch (message) {
    case WM_SIZE:
      s->width = std::max<int>(LOWORD(lp), 1);
      s->height = std::max<int>(HIWORD(lp), 1);
      s->due = true;
      return 0;
    case WM_PAINT:
      ::ValidateRect(w, nullptr);
      // The window is validated without BeginPaint; if it were left invalid, Windows would keep
      // sending WM_PAINT.
      if (s->hooks.tick) s->hooks.tick(true);
      return 0;
    case WM_ERASEBKGND: return 1;  // the frame paints every pixel
    // Without this answer a host's dialog handling could take Tab, Enter, Escape and the arrows
    // for itself.
    case WM_GETDLGCODE: return DLGC_WANTALLKEYS;
    case WM_NCDESTROY: s->teardown(w); break;
    case WM_KEYDOWN:
    case WM_KEYUP:
      // A negative key state means the key is held. Backspace, Tab, Enter, Escape and Ctrl+R may
      // also arrive as WM_CHAR, with codes 8, 9, 13, 27 and 18; CharJoin drops those, so they do
      // not count twice.
      if (const auto key = key_of_virtual(static_cast<unsigned>(wp), ::GetKeyState(VK_CONTROL) < 0)) {
        s->queue_key(*key, message == WM_KEYDOWN, WglSurface::held_mods());
        return 0;
      }
      break;
    case WM_SYSKEYDOWN:
    case WM_SYSKEYUP:
      if (wp == VK_PRIOR || wp == VK_NEXT) {
        // The message's context bit says whether Alt was held.
        const uint8_t alt = (lp & (LPARAM{1} << 29)) ? 4 : 0;
        // Alt is taken from the message in place of the key state: with held mods 5 (Shift and
        // Alt) and the context bit clear, (5 & ~4) | 0 gives 1.
        s->queue_key(wp == VK_PRIOR ? SurfaceKey::PageUp : SurfaceKey::PageDown, message == WM_SYSKEYDOWN,
                     static_cast<uint8_t>((WglSurface::held_mods() & ~4) | alt));
        return 0;
      }
      break;
    case WM_CHAR:
      if (const char32_t c = s->chars.take(static_cast<uint16_t>(wp))) {
        SurfaceInput in;
        in.type = SurfaceInput::Type::Text;
        in.character = c;
        s->queue.push_back(in);
      }
      return 0;
    case WM_TIMER:
      // A size change is reported as asked just once; later ticks pass false until the next
      // WM_SIZE.
      if (wp == kTimer && s->hooks.tick) s->hooks.tick(std::exchange(s->due, false));
      return 0;
    case WM_MOUSEMOVE: {
      // A leave notice is good for one WM_MOUSELEAVE, so it is asked for again at the first move
      // after each leave. If the request fails, the next move tries again.
      if (!s->tracking) {
        TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, w, 0};
        s->tracking = ::TrackMouseEvent(&track) != FALSE;
      }
      SurfaceInput in;
      in.type = SurfaceInput::Type::Move;
      in.x = GET_X_LPARAM(lp);
      in.y = GET_Y_LPARAM(lp);
      s->queue.push_back(in);
      return 0;
    }
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
      ::SetFocus(w);
      ::SetCapture(w);
      // Capture brings the release to this window even when the pointer has left it by then.
      s->queue_button(lp, message == WM_LBUTTONDOWN ? 0 : message == WM_RBUTTONDOWN ? 1 : 2, true);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      ::ReleaseCapture();
      s->queue_button(lp, message == WM_LBUTTONUP ? 0 : message == WM_RBUTTONUP ? 1 : 2, false);
      return 0;
    case WM_MOUSEWHEEL: {
      SurfaceInput in;
      in.type = SurfaceInput::Type::Wheel;
      // WHEEL_DELTA is 120: a delta of -240 gives -2 notches, and a fine wheel's 60 gives 0.5.
      in.notches = static_cast<float>(GET_WHEEL_DELTA_WPARAM(wp)) / WHEEL_DELTA;
      s->queue.push_back(in);
      return 0;
    }
    case WM_MOUSELEAVE: {
      s->tracking = false;
      SurfaceInput in;
      in.type = SurfaceInput::Type::Leave;
      s->queue.push_back(in);
      return 0;
    }
    case kRefit:
      if (s->hooks.refit) s->hooks.refit();
      return 0;
    default: break;
  }
  return ::DefWindowProcW(w, message, wp, lp);
}

// The module's own instance handle, from an address inside it (no reference taken).
HINSTANCE own_instance() {
  // A null module name would give the host's executable here, not this module.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&answer), &self);
  return self;
}

}  // namespace

std::optional<SurfaceKey> key_of_virtual(unsigned virtual_key, bool ctrl_held) {
  switch (virtual_key) {
    case VK_BACK: return SurfaceKey::Backspace;
    case VK_TAB: return SurfaceKey::Tab;
    case VK_RETURN: return SurfaceKey::Enter;
    case VK_ESCAPE: return SurfaceKey::Escape;
    case VK_SPACE: return std::nullopt;  // typed as a space (WM_CHAR)
    case VK_PRIOR: return SurfaceKey::PageUp;
    case VK_NEXT: return SurfaceKey::PageDown;
    case VK_END: return SurfaceKey::End;
    case VK_HOME: return SurfaceKey::Home;
    case VK_LEFT: return SurfaceKey::Left;
    case VK_UP: return SurfaceKey::Up;
    case VK_RIGHT: return SurfaceKey::Right;
    case VK_DOWN: return SurfaceKey::Down;
    case VK_DELETE: return SurfaceKey::Delete;
    case VK_F1: return SurfaceKey::F1;
    case VK_F2: return SurfaceKey::F2;
    case 'R':
      if (ctrl_held) return SurfaceKey::R;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// A pair is joined from ten bits of each half: 0xD83D then 0xDE00 gives 0x10000 + (0x3D << 10) +
// 0x200 = 0x1F600. A high half followed by an ordinary unit is dropped and the ordinary unit still
// counts.
char32_t CharJoin::take(uint16_t unit) {
  if (unit >= 0xD800 && unit < 0xDC00) {
    high_ = unit;
    return 0;
  }
  char32_t c = unit;
  if (unit >= 0xDC00 && unit < 0xE000) {
    if (!high_) return 0;  // a low surrogate alone is no character
    c = 0x10000 + ((char32_t{high_} - 0xD800) << 10) + (unit - 0xDC00);
  }
  high_ = 0;
  if (c < 32 || (c >= 127 && c <= 159)) return 0;
  return c;
}

std::wstring view_class_name() {
  return ::melvark::platform::wide_of(
      fmt::format("CorvaneView{:x}", reinterpret_cast<uintptr_t>(own_instance())));
}

bool register_view_class() {
  const HINSTANCE instance = own_instance();
  const std::wstring name = view_class_name();
  WNDCLASSEXW have{};
  have.cbSize = sizeof have;
  if (::GetClassInfoExW(instance, name.c_str(), &have)) {
    class_registered.store(true);
    return true;
  }
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  // Gives each window a device context of its own, so the one `open` fetches can be kept for the
  // window's whole life.
  c.style = CS_OWNDC;
  c.lpfnWndProc = answer;
  c.hInstance = instance;
  c.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  c.lpszClassName = name.c_str();
  if (::RegisterClassExW(&c) == 0) return false;
  class_registered.store(true);
  return true;
}

bool unregister_view_class() {
  if (!class_registered.exchange(false)) return true;
  // Windows refuses this while a window of the class still exists, so the surfaces must go first.
  return ::UnregisterClassW(view_class_name().c_str(), own_instance()) != FALSE;
}

WglSurface::WglSurface(std::unique_ptr<State> state) : s_(std::move(state)) {}
WglSurface::~WglSurface() = default;

// Each early return destroys the record, which lets go of whatever exists by then. The window is
// not attached at that point, so a failed `open` never calls a hook, `closing` included.
Result<std::unique_ptr<WglSurface>> WglSurface::open(void* parent, int width, int height, Hooks hooks) {
  if (!register_view_class()) return fail("the window could not be made");
  auto s = std::make_unique<State>();
  s->hooks = std::move(hooks);
  s->width = std::max(width, 1);
  s->height = std::max(height, 1);
  s->window = ::CreateWindowExW(0, view_class_name().c_str(), L"Corvane",
                                WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, 0, 0, s->width,
                                s->height, static_cast<HWND>(parent), nullptr, own_instance(), nullptr);
  if (!s->window) return fail("the window could not be made");
  s->dc = ::GetDC(s->window);
  PIXELFORMATDESCRIPTOR format{};
  format.nSize = sizeof format;
  format.nVersion = 1;
  format.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  format.iPixelType = PFD_TYPE_RGBA;
  format.cColorBits = 32;
  format.cAlphaBits = 8;
  format.iLayerType = PFD_MAIN_PLANE;
  const int chosen = s->dc ? ::ChoosePixelFormat(s->dc, &format) : 0;
  // A window's pixel format can be set only once, and it must be set before the context is made.
  if (chosen == 0 || !::SetPixelFormat(s->dc, chosen, &format)) return fail("no OpenGL surface for the window");
  s->context = ::wglCreateContext(s->dc);
  if (!s->context) {
    return fail(fmt::format("no OpenGL for the window: {}", ::melvark::platform::last_error_text()));
  }
  // The drawing needs OpenGL 3.0 (its shaders, vertex arrays and buffers); Windows' own
  // renderer without a driver offers 1.1.
  if (!s->make_current()) {
    return fail(fmt::format("no OpenGL for the window: {}", ::melvark::platform::last_error_text()));
  }
  const char* version = reinterpret_cast<const char*>(glGetString(GL_VERSION));
  const std::string text = version ? version : "";
  s->release_current();
  int major = 0;
  // Reads the digits up to the first other character: "4.6.0" gives 4, and "1.1.0" gives 1 and is
  // refused. An empty text leaves 0, which is refused too.
  std::from_chars(text.data(), text.data() + text.size(), major);
  if (major < 3) {
    return fail(fmt::format("the screen cannot be drawn with this OpenGL: {} is older than 3.0",
                            text.empty() ? "an unnamed version" : "version " + text));
  }
  ::SetWindowLongPtrW(s->window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s.get()));
  s->attached = true;
  ::SetTimer(s->window, kTimer, kTimerMs, nullptr);
  return std::unique_ptr<WglSurface>(new WglSurface(std::move(s)));
}

void* WglSurface::window() const { return s_->window; }
bool WglSurface::gone() const { return s_->gone; }
int WglSurface::width() const { return s_->width; }
int WglSurface::height() const { return s_->height; }

// The stored size is not touched here: it follows from the WM_SIZE that the change sends to the
// window procedure.
void WglSurface::resize(int width, int height) {
  if (s_->gone) return;
  ::SetWindowPos(s_->window, nullptr, 0, 0, std::max(width, 1), std::max(height, 1),
                 SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOMOVE);
}

void WglSurface::take_input(std::vector<SurfaceInput>& out) {
  out.insert(out.end(), s_->queue.begin(), s_->queue.end());
  s_->queue.clear();
}
bool WglSurface::has_input() const { return !s_->queue.empty(); }

// The key state is that of the calling thread's last handled message, so this belongs on the UI
// thread.
uint8_t WglSurface::held_mods() {
  uint8_t m = 0;
  if (::GetKeyState(VK_SHIFT) < 0) m |= 1;
  if (::GetKeyState(VK_CONTROL) < 0) m |= 2;
  if (::GetKeyState(VK_MENU) < 0) m |= 4;
  return m;
}

void WglSurface::post_refit() {
  if (!s_->gone) ::PostMessageW(s_->window, kRefit, 0, 0);
}

bool WglSurface::make_current() { return s_->make_current(); }
void WglSurface::release_current() { s_->release_current(); }

// Every context here is a compatibility one (wglCreateContext), where GLSL 1.30 is there from
// OpenGL 3.0 on.
const char* WglSurface::glsl_version() const { return "#version 130"; }

void WglSurface::clear() {
  glViewport(0, 0, s_->width, s_->height);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

void WglSurface::present() { ::SwapBuffers(s_->dc); }

bool WglSurface::save_picture(const std::string& path) {
  const int w = s_->width, h = s_->height;
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  glReadBuffer(GL_BACK);
  // With the default alignment of 4 each row would be padded: at width 101 a row of 303 bytes
  // would take 304, and the read would run past the end of the buffer.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
  // OpenGL's rows run bottom to top; the file's top to bottom.
  stbi_flip_vertically_on_write(1);
  const bool written = stbi_write_png(path.c_str(), w, h, 3, rgb.data(), w * 3) != 0;
  // The flip setting is shared by every user of this copy of the library, so it is put back.
  stbi_flip_vertically_on_write(0);
  return written;
}

}  // namespace melvark::vst::platform
