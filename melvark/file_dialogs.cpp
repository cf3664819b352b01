// The dialogs' requests and answers, the same on every system; the dialogs themselves are each
// system's (platform/file_boxes*.cpp).
#include "melvark/file_dialogs.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include <fmt/format.h>


namespace melvark::dialogs {
namespace {

namespace fs = std::filesystem;

// Builds the zenity command lines for the file and colour dialogs, reads back the colour that was
// printed, and decides where the MIDI dialog opens. For a MIDI request, midi_file takes the
// current environment, midi_kind picks the folder, title and filters from it, and open_box
// receives the finished request. The archive is searched through newest_songs, once for the song
// and once for its version. Nothing is kept between calls; the results depend on the arguments and
// on what is on disk.
constexpr std::string_view kProgram = "zenity";

std::string_view trimmed_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The whole name must be a number: "12" and "+12" give 12, while "", "-3" and "12a" give none. The
// conversion also refuses values that do not fit, such as 4294967296.
std::optional<uint32_t> song_number(const std::string& name) {
  std::string_view digits = name;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// `inner` lies in `outer`, compared part by part.
std::optional<fs::path> relative_inside(const fs::path& inner, const fs::path& outer) {
  // Whole parts are compared, not characters, so /a/bc does not count as inside /a/b.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return std::nullopt;
  }
  fs::path rest;
  // What is left of the inner path is the answer: /a/b/3/2 inside /a/b gives 3/2. Equal folders
  // give an empty path rather than none, which midi_kind uses to choose its title.
  for (; i != inner.end(); ++i) {
    if (!i->empty()) rest /= *i;
  }
  return rest;
}

}  // namespace

std::vector<std::string> file_dialog_argv(const Kind& kind) {
  std::vector<std::string> argv{std::string(kProgram), "--file-selection", "--title=" + kind.title};
  // A folder with a trailing separator opens the dialog inside it.
  if (kind.folder) argv.push_back("--filename=" + (*kind.folder / "").string());
  for (const auto& [name, patterns] : kind.filters) {
    std::string globs;
    std::size_t start = 0;
    // Turns "*.mid;*.midi" into "*.mid *.midi", as zenity separates patterns by spaces. The first
    // part ends at 5 and the second runs from 6 to 12; start then becomes 13, past the size, and
    // the loop stops. Empty parts, as from ";;", are skipped.
    while (start <= patterns.size()) {
      std::size_t end = patterns.find(';', start);
      if (end == std::string::npos) end = patterns.size();
      if (end > start) {
        if (!globs.empty()) globs += ' ';
        const std::string glob = patterns.substr(start, end - start);
        // Every file, as "*.*" means on Windows, not only names with a dot.
        globs += glob == "*.*" ? std::string("*") : glob;
      }
      start = end + 1;
    }
    argv.push_back(fmt::format("--file-filter={} | {}", name, globs));
  }
  return argv;
}

std::vector<std::string> colour_dialog_argv(Rgb initial) {
  return {std::string(kProgram), "--color-selection",
          fmt::format("--color=rgb({},{},{})", initial[0], initial[1], initial[2])};
}

std::optional<Rgb> parse_colour(std::string_view printed) {
  printed = trimmed_line(printed);
  // The text must be used up to its end, so "", " 12", "12.5" and "300" all give none.
  auto byte = [](std::string_view text, int base) -> std::optional<uint8_t> {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || value > 255) return std::nullopt;
    return static_cast<uint8_t>(value);
  };
  if (printed.size() == 7 && printed.front() == '#') {
    Rgb out{};
    for (std::size_t i = 0; i < 3; ++i) {
      std::optional<uint8_t> b = byte(printed.substr(1 + 2 * i, 2), 16);
      if (!b) return std::nullopt;
      out[i] = *b;
    }
    return out;
  }
  std::string_view inside;
  if (printed.starts_with("rgb(")) inside = printed.substr(4);
  else if (printed.starts_with("rgba(")) inside = printed.substr(5);
  else return std::nullopt;
  if (!inside.ends_with(')')) return std::nullopt;
  inside.remove_suffix(1);
  Rgb out{};
  for (std::size_t i = 0; i < 3; ++i) {
    // In "rgba(255,128,0,0.5)" the third pass stops at the comma after 0, and the alpha is left
    // unread. In "rgb(255,128,0)" the third pass finds no comma and takes all that remains.
    const std::size_t comma = inside.find(',');
    if (comma == std::string_view::npos && i < 2) return std::nullopt;
    std::optional<uint8_t> b = byte(inside.substr(0, comma), 10);
    if (!b) return std::nullopt;
    out[i] = *b;
    inside = comma == std::string_view::npos ? std::string_view() : inside.substr(comma + 1);
  }
  return out;
}

std::optional<fs::path> newest_songs(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::optional<std::pair<uint32_t, fs::path>> best;
  // A failure part way through the listing ends the loop and keeps the best folder found so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    std::optional<uint32_t> number = song_number(it->path().filename().string());
    if (!number) continue;
    // Names such as "7" and "07" are equal here, and the listing order is unspecified, so which of
    // the two wins is not fixed.
    if (!best || *number >= best->first) best = std::pair(*number, it->path());
  }
  if (!best) return std::nullopt;
  return best->second;
}

Kind midi_kind(const std::optional<fs::path>& remembered, const std::optional<fs::path>& current,
               const desktop::FolderEnv& env) {
  // Looked up even when the remembered folder will be used, because the title and the offered
  // places depend on it too.
  std::optional<fs::path> archive;
  if (std::optional<fs::path> documents = desktop::known_folder(desktop::KnownFolder::Documents, env)) {
    const fs::path candidate = *documents / "Tarquel" / "midi_archive";
    if (is_folder(candidate)) archive = candidate;
  }

  std::optional<fs::path> start;
  if (remembered && is_folder(*remembered)) {
    start = remembered;
  } else if (archive) {
    start = *archive;
    // With songs 11 and 12, and versions 1 and 3 inside 12, the dialog starts in
    // midi_archive/12/3. A song without numbered subfolders is opened itself.
    if (std::optional<fs::path> song = newest_songs(*archive)) {
      std::optional<fs::path> version = newest_songs(*song);
      start = version ? *version : *song;
    }
  } else if (current && current->has_parent_path() && is_folder(current->parent_path())) {
    start = current->parent_path();
  } else if (!env.current_folder.empty()) {
    start = fs::path(env.current_folder);
  }

  Kind kind;
  kind.folder = start;
  kind.client_guid = kMidiDialogGuid;
  kind.filters = {{"MIDI files", "*.mid;*.midi"}, {"All files", "*.*"}};
  kind.title = "Open MIDI";
  // The title follows from where the dialog starts, not from which case chose it, so a remembered
  // folder inside the archive is named as well.
  if (archive && start) {
    if (std::optional<fs::path> inside = relative_inside(*start, *archive)) {
      kind.title = inside->empty() ? "Open MIDI: Tarquel songs"
                                   : fmt::format("Open MIDI: Tarquel songs, {}", inside->string());
    }
  }
  if (archive) kind.places.push_back(*archive);
  return kind;
}

DialogReply<fs::path> midi_file(const std::optional<fs::path>& remembered,
                                const std::optional<fs::path>& current) {
  return open_box(midi_kind(remembered, current, desktop::FolderEnv::current()));
}

}  // namespace melvark::dialogs
