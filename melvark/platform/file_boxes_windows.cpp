// The file and colour dialogs on Windows: the shell's file-open dialog and the colour chooser,
// each on a thread of its own that ends with its one answer (file_dialogs.h). A dialog is modal
// to the window that was in front when it was asked for when that window is ours; otherwise to a
// hidden window of its own over the one in front, so that it opens where the user is looking.
#include <windows.h>
#include <commdlg.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <string>
#include <thread>
#include <vector>

#include "melvark-core/platform/wide_windows.h"
#include "melvark/file_dialogs.h"

namespace melvark::dialogs {
namespace {

namespace fs = std::filesystem;

// The window a dialog belongs to; a made one is destroyed with this.
class Owner {
 public:
  explicit Owner(HWND front) {
    DWORD process = 0;
    if (front != nullptr && ::GetWindowThreadProcessId(front, &process) != 0 &&
        process == ::GetCurrentProcessId()) {
      window_ = front;
      return;
    }
    RECT area{};
    if (front != nullptr) ::GetWindowRect(front, &area);
    window_ = made_ = ::CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, L"STATIC", L"Corvane",
                                        WS_POPUP, area.left, area.top, area.right - area.left,
                                        area.bottom - area.top, nullptr, nullptr, nullptr, nullptr);
  }
  ~Owner() {
    if (made_ != nullptr) ::DestroyWindow(made_);
  }
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;
  HWND window() const { return window_; }

 private:
  HWND window_ = nullptr;
  HWND made_ = nullptr;
};

// A shell item of a folder path, or none.
IShellItem* shell_item(const fs::path& path) {
  IShellItem* item = nullptr;
  if (FAILED(::SHCreateItemFromParsingName(path.wstring().c_str(), nullptr, IID_PPV_ARGS(&item)))) {
    return nullptr;
  }
  return item;
}

std::optional<fs::path> ask_file(const Kind& kind, HWND front) {
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const Owner owner(front);
  std::optional<fs::path> answer;
  IFileOpenDialog* dialog = nullptr;
  if (SUCCEEDED(::CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&dialog)))) {
    std::vector<std::wstring> texts;
    texts.reserve(kind.filters.size() * 2);
    std::vector<COMDLG_FILTERSPEC> types;
    for (const auto& [name, patterns] : kind.filters) {
      texts.push_back(platform::wide_of(name));
      texts.push_back(platform::wide_of(patterns));
      types.push_back({texts[texts.size() - 2].c_str(), texts.back().c_str()});
    }
    // The state Windows remembers for this kind of request (its size, its last folder), kept
    // apart from other programs' and other requests'.
    GUID client{};
    const bool client_given =
        !kind.client_guid.empty() &&
        SUCCEEDED(::CLSIDFromString(platform::wide_of(kind.client_guid).c_str(), &client));
    FILEOPENDIALOGOPTIONS options = 0;
    bool ready = (!client_given || SUCCEEDED(dialog->SetClientGuid(client))) &&
                 SUCCEEDED(dialog->GetOptions(&options)) &&
                 SUCCEEDED(dialog->SetOptions(options | FOS_NOCHANGEDIR | FOS_FORCEFILESYSTEM |
                                              FOS_PATHMUSTEXIST | FOS_FILEMUSTEXIST)) &&
                 (types.empty() || SUCCEEDED(dialog->SetFileTypes(static_cast<UINT>(types.size()),
                                                                  types.data()))) &&
                 SUCCEEDED(dialog->SetTitle(platform::wide_of(kind.title).c_str()));
    if (ready) {
      // Where the dialog starts and the places beside it: each failure leaves Windows' choice.
      if (kind.folder) {
        if (IShellItem* folder = shell_item(*kind.folder)) {
          dialog->SetFolder(folder);
          folder->Release();
        }
      }
      for (const fs::path& place : kind.places) {
        if (IShellItem* item = shell_item(place)) {
          dialog->AddPlace(item, FDAP_TOP);
          item->Release();
        }
      }
      IShellItem* result = nullptr;
      if (SUCCEEDED(dialog->Show(owner.window())) && SUCCEEDED(dialog->GetResult(&result))) {
        wchar_t* path = nullptr;
        if (SUCCEEDED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)) && path != nullptr) {
          answer = fs::path(path);
        }
        ::CoTaskMemFree(path);
        result->Release();
      }
    }
    dialog->Release();
  }
  ::CoUninitialize();
  return answer;
}

std::optional<Rgb> ask_colour(Rgb initial, HWND front) {
  const Owner owner(front);
  // The custom colours start white every time; they are not kept.
  COLORREF custom[16];
  for (COLORREF& c : custom) c = RGB(255, 255, 255);
  CHOOSECOLORW choice{};
  choice.lStructSize = sizeof choice;
  choice.hwndOwner = owner.window();
  choice.rgbResult = RGB(initial[0], initial[1], initial[2]);
  choice.lpCustColors = custom;
  choice.Flags = CC_RGBINIT | CC_FULLOPEN | CC_ANYCOLOR;
  if (!::ChooseColorW(&choice)) return std::nullopt;
  return Rgb{GetRValue(choice.rgbResult), GetGValue(choice.rgbResult), GetBValue(choice.rgbResult)};
}

}  // namespace

// The system's own dialog is always there.
std::optional<std::string> chooser_missing_text() { return std::nullopt; }

DialogReply<fs::path> open_box(const Kind& kind) {
  auto [state, reply] = reply_channel<fs::path>();
  std::thread([state = state, kind, front = ::GetForegroundWindow()] {
    send_answer<fs::path>(state, ask_file(kind, front));
  }).detach();
  return std::move(reply);
}

DialogReply<Rgb> colour(Rgb initial) {
  auto [state, reply] = reply_channel<Rgb>();
  std::thread([state = state, initial, front = ::GetForegroundWindow()] {
    send_answer<Rgb>(state, ask_colour(initial, front));
  }).detach();
  return std::move(reply);
}

}  // namespace melvark::dialogs
