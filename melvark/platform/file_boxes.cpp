// The file and colour dialogs on Linux: zenity, started with an argument vector; its output read
// on a thread of the process layer's (file_dialogs.h).
#include <string>
#include <string_view>

#include "melvark/file_dialogs.h"
#include "melvark/platform/process.h"

namespace melvark::dialogs {
namespace {

namespace fs = std::filesystem;

// Only line ends at the back go, so spaces that belong to a file name stay: "/a/my song .mid\n"
// gives "/a/my song .mid". The result is a view into `text` and lasts no longer than it.
std::string_view trimmed_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> chooser_missing_text() {
  if (platform::on_path("zenity")) return std::nullopt;
  return "Open MIDI needs the file chooser zenity, which is not installed: install it "
         "(sudo apt install zenity), or give the MIDI file on Corvane's command line.";
}

// The reply comes back at once; the answer is sent later, when zenity has ended.
DialogReply<fs::path> open_box(const Kind& kind) {
  auto [state, reply] = reply_channel<fs::path>();
  Status started = platform::launch_reading_output(
      file_dialog_argv(kind), [state = state](int code, std::string printed) {
        const std::string_view path = trimmed_line(printed);
        // A failing exit code and an empty line both count as no choice, so no empty path is ever
        // sent.
        send_answer<fs::path>(state, code == 0 && !path.empty() ? std::optional(fs::path(path)) : std::nullopt);
      });
  // When zenity did not start, the answer is sent from here, so the asker is not left waiting.
  if (!started) send_answer<fs::path>(state, std::nullopt);
  return std::move(reply);
}

DialogReply<Rgb> colour(Rgb initial) {
  auto [state, reply] = reply_channel<Rgb>();
  Status started = platform::launch_reading_output(
      colour_dialog_argv(initial), [state = state](int code, std::string printed) {
        // The printed text is parsed only after exit code 0.
        send_answer<Rgb>(state, code == 0 ? parse_colour(printed) : std::nullopt);
      });
  if (!started) send_answer<Rgb>(state, std::nullopt);
  return std::move(reply);
}

}  // namespace melvark::dialogs
