#include "melvark/cli/compare_files.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "melvark-core/formats/audio.h"
#include "melvark-core/cast.h"
#include "melvark-core/platform/paths.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/platform/midi_ports.h"

namespace melvark::compare {
namespace fs = std::filesystem;
namespace {

// Length of the UTF-8 sequence starting at `s[i]` when it is valid, else 0; `consumed` gets the
// bytes of its longest valid beginning (at least 1), which one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& consumed) {
  const auto byte = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  consumed = 1;
  if (b0 < 0x80) return 1;
  std::size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    consumed = k + 1;
  }
  return need;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t consumed = 0;
    const std::size_t n = utf8_sequence(s, i, consumed);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t consumed = 0;
    const std::size_t n = utf8_sequence(s, i, consumed);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += consumed;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool all_ascii_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path's separator: "/", and on Windows "\\" too.
bool is_separator(char c) {
  return c == '/' || c == static_cast<char>(fs::path::preferred_separator);
}

// The last component of a path; none for "..", a root or an empty path.
std::optional<std::string_view> name_of(std::string_view path) {
  // Trailing separators and "." components do not count, as in "a/b/" and "a/b/.".
  while (!path.empty()) {
    if (is_separator(path.back())) {
      path.remove_suffix(1);
    } else if (path == "." || (path.size() >= 2 && path.back() == '.' &&
                               is_separator(path[path.size() - 2]))) {
      path.remove_suffix(1);
    } else {
      break;
    }
  }
  const auto last = std::find_if(path.rbegin(), path.rend(), is_separator);
  const std::size_t slash =
      last == path.rend() ? std::string_view::npos : path.size() - 1 - (last - path.rbegin());
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return name;
}

// (stem, extension) of a name: split at its last "." unless that is its first character.
std::pair<std::string_view, std::optional<std::string_view>> split_dot(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

bool has_extension(const std::string& path, std::initializer_list<std::string_view> wanted) {
  const std::optional<std::string> ext = extension_of(path);
  if (!ext || !valid_utf8(*ext)) return false;
  const std::string lower = ascii_lower(*ext);
  return std::find(wanted.begin(), wanted.end(), lower) != wanted.end();
}

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(platform::path_of(path), ec);  // follows links
  return !ec && fs::is_regular_file(status);
}

// The entries of a folder that pass `test`, in listing order; unreadable entries are skipped.
template <typename Test>
Result<std::vector<fs::path>> list_folder(const fs::path& folder, Test test) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail("{}: {}", platform::text_of(folder), ec.message());
  std::vector<fs::path> kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = platform::text_of(it->path());
    if (test(entry)) kept.push_back(it->path());
  }
  return kept;
}

// Root-mean-square level of both channels over the whole clip, at least 1e-12.
double rms(const clips::Clip& clip) {
  const std::size_t n = clip.left.size();
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double l = clip.left[i];
    const double r = i < clip.right.size() ? clip.right[i] : 0.0;
    sum += l * l + r * r;
  }
  return std::max(std::sqrt(sum / (2.0 * static_cast<double>(std::max<std::size_t>(n, 1)))), 1e-12);
}

float peak(const clips::Clip& clip) {
  float p = 0;
  for (const std::vector<float>* channel : {&clip.left, &clip.right}) {
    for (float x : *channel) {
      const float a = std::fabs(x);
      if (a > p) p = a;  // NaN never compares above
    }
  }
  return p;
}

// Levels of the first `w` frames of `clips` taken together, in kOverviewColumns columns.
std::vector<float> overview(std::span<const clips::Clip> clips, std::size_t w) {
  std::vector<float> columns(kOverviewColumns, 0.0f);
  if (clips.empty()) return columns;
  for (std::size_t c = 0; c < kOverviewColumns; ++c) {
    const std::size_t a = c * w / kOverviewColumns;
    const std::size_t b = std::min(std::max((c + 1) * w / kOverviewColumns, a + 1), w);
    if (b <= a) continue;
    double sum = 0;
    for (const clips::Clip& clip : clips) {
      for (std::size_t i = a; i < b; ++i) {
        const double l = clip.left[i];
        const double r = clip.right[i];
        sum += l * l + r * r;
      }
    }
    columns[c] = static_cast<float>(
        std::sqrt(sum / (2.0 * static_cast<double>(b - a) * static_cast<double>(clips.size()))));
  }
  return columns;
}

}  // namespace

std::optional<std::string> extension_of(std::string_view path) {
  const std::optional<std::string_view> name = name_of(path);
  if (!name) return std::nullopt;
  const std::optional<std::string_view> ext = split_dot(*name).second;
  if (!ext) return std::nullopt;
  return std::string(*ext);
}

std::string stem_of(std::string_view path) {
  const std::optional<std::string_view> name = name_of(path);
  if (!name) return std::string();
  return lossy_utf8(split_dot(*name).first);
}

bool is_audio_file(const std::string& path) {
  return has_extension(path, {"wav", "flac"}) && is_regular_file(path);
}

bool is_midi_file(const std::string& path) {
  return has_extension(path, {"mid", "midi"}) && is_regular_file(path);
}

std::optional<NameSplit> split_name(std::string_view path) {
  const std::string stem = stem_of(path);
  std::vector<std::string_view> words;
  std::string_view rest = stem;
  for (;;) {
    const std::size_t cut = rest.find('_');
    words.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const std::size_t n = words.size();
  if (n < 3) return std::nullopt;
  // The first word names the piece and the last the version, so neither is the number.
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (!all_ascii_digits(words[i])) continue;
    const auto join = [&](std::size_t from, std::size_t to) {
      std::string text;
      for (std::size_t k = from; k < to; ++k) {
        if (k > from) text += '_';
        text += words[k];
      }
      return text;
    };
    return NameSplit{join(0, i), fmt::format("{} {}", words[i], join(i + 1, n))};
  }
  return std::nullopt;
}

Result<std::vector<std::string>> collect(const std::vector<std::string>& paths) {
  std::vector<std::string> files;
  for (const std::string& path : paths) {
    std::error_code ec;
    if (fs::is_directory(platform::path_of(path), ec)) {
      Result<std::vector<fs::path>> listed = list_folder(platform::path_of(path), is_audio_file);
      if (!listed) return std::move(listed).take_error();
      std::sort(listed->begin(), listed->end());  // component by component
      for (const fs::path& file : *listed) files.push_back(platform::text_of(file));
    } else if (is_regular_file(path)) {
      files.push_back(path);
    } else if (fs::exists(platform::path_of(path), ec)) {
      // A device or FIFO would be read without end, or wait for a writer.
      return fail("{}: not a regular file or folder", path);
    } else {
      return fail("{}: not found", path);
    }
  }
  if (files.size() < 2) return fail("give at least two audio files (or a folder holding them)");
  return files;
}

std::vector<Set> group(const std::vector<std::string>& files) {
  std::vector<Set> sets;
  bool fits = true;
  for (const std::string& file : files) {
    const std::optional<NameSplit> split = split_name(file);
    if (!split) {
      fits = false;
      break;
    }
    auto piece =
        std::find_if(sets.begin(), sets.end(), [&](const Set& s) { return s.name == split->key; });
    if (piece == sets.end()) {
      sets.push_back(Set{split->key, {}, std::nullopt});
      piece = sets.end() - 1;
    }
    piece->versions.push_back(Version{split->label, file});
  }
  const bool all_pairs =
      std::all_of(sets.begin(), sets.end(), [](const Set& s) { return s.versions.size() >= 2; });
  if (fits && all_pairs) return sets;
  Set all{"files", {}, std::nullopt};
  for (const std::string& file : files) all.versions.push_back(Version{stem_of(file), file});
  return {std::move(all)};
}

namespace {

// The folder in which a piece's MIDI file is looked for: that of its first version ("." for a
// bare file name); none without versions or for a root alone, which has no parent.
std::optional<fs::path> midi_folder(const Set& set) {
  if (set.versions.empty()) return std::nullopt;
  const fs::path first = platform::path_of(set.versions.front().path);
  if (!first.has_relative_path()) return std::nullopt;
  fs::path folder = first.parent_path();
  if (folder.empty()) folder = ".";
  return folder;
}

}  // namespace

std::optional<std::string> find_midi(const Set& set, bool alone_in_folder) {
  const std::optional<fs::path> folder = midi_folder(set);
  if (!folder) return std::nullopt;
  Result<std::vector<fs::path>> found = list_folder(*folder, is_midi_file);
  if (!found) return std::nullopt;
  for (const fs::path& candidate : *found) {
    if (ascii_equal_ignoring_case(stem_of(platform::text_of(candidate)), set.name)) {
      return platform::text_of(candidate);
    }
  }
  // A MIDI file named for none of the pieces belongs to a piece only when it is the only piece
  // there: beside two pieces it is one piece's song at best, and the other's listener would hear
  // the wrong one on the port.
  if (found->size() == 1 && alone_in_folder) return platform::text_of(found->front());
  return std::nullopt;
}

std::string add_midi_out(std::vector<Set>& sets, std::string_view midi_out,
                         const std::vector<std::string>& port_names) {
  std::vector<std::optional<std::string>> midi;
  std::vector<std::optional<fs::path>> folders;
  for (const Set& set : sets) {
    const std::optional<fs::path> folder = midi_folder(set);
    folders.push_back(folder ? std::optional(folder->lexically_normal()) : std::nullopt);
  }
  for (std::size_t i = 0; i < sets.size(); ++i) {
    const bool alone = std::count(folders.begin(), folders.end(), folders[i]) == 1;
    midi.push_back(find_midi(sets[i], alone));
  }
  const std::string wanted = lower_case(midi_out);
  const bool port_matches = std::any_of(port_names.begin(), port_names.end(), [&](const auto& n) {
    return lower_case(n).find(wanted) != std::string::npos;
  });
  if (port_matches) {
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (!midi[i]) continue;
      Set& set = sets[i];
      set.versions.push_back(
          Version{fmt::format("{} MIDI out", set.versions.size() + 1), *midi[i]});
      set.midi = *midi[i];
    }
    return std::string();
  }
  if (std::any_of(midi.begin(), midi.end(), [](const auto& m) { return m.has_value(); })) {
    return fmt::format("no MIDI out: there is no MIDI output port matching '{}' ({})", midi_out,
                       fmt::join(port_names, ", "));
  }
  return std::string();
}

Result<Loaded> load(const Set& set, double rate, bool match) {
  const uint32_t file_rate = rate >= 4294967295.0 ? 4294967295u : saturate_cast<uint32_t>(rate);
  std::vector<clips::Clip> clips;
  for (const Version& version : set.versions) {
    if (set.midi && platform::path_of(version.path) == platform::path_of(*set.midi)) continue;
    Result<audio::Channels> decoded = audio::load_audio(version.path, file_rate);
    if (!decoded) return std::move(decoded).take_error();
    // Such a sample would make every level and gain of the set no number, or a meaningless one.
    const std::size_t frames = std::min(decoded->left.size(), decoded->right.size());
    for (std::size_t i = 0; i < frames; ++i) {
      for (float x : {decoded->left[i], decoded->right[i]}) {
        if (std::optional<std::string> fault = audio::sample_fault(x)) {
          return fail("{}: a sample {} at {:.3f} s", version.path, *fault,
                      static_cast<double>(i) / rate);
        }
      }
    }
    clips.push_back(clips::Clip{std::move(decoded->left), std::move(decoded->right)});
  }
  std::size_t w = 0;
  if (!clips.empty()) {
    w = clips.front().left.size();
    for (const clips::Clip& clip : clips) w = std::min(w, clip.left.size());
  }
  if (w == 0) return fail("{}: an audio file is empty", set.name);

  Loaded loaded;
  std::vector<double> before;
  for (const clips::Clip& clip : clips) before.push_back(rms(clip));
  if (match) {
    std::vector<double> gains;
    double loudest = 0;
    for (const clips::Clip& clip : clips) {
      const double a = clips::a_weighted_db(clip, rate);
      const double g = std::pow(10.0, std::min(kMatchTargetDb - a, kMaxMatchGainDb) / 20.0);
      gains.push_back(g);
      loudest = std::max(loudest, static_cast<double>(peak(clip)) * g);
    }
    if (loudest > 0) {
      for (double& g : gains) g *= kMatchedPeak / loudest;
    }
    for (std::size_t k = 0; k < clips.size(); ++k) {
      const float g = static_cast<float>(gains[k]);
      for (float& x : clips[k].left) x *= g;
      for (float& x : clips[k].right) x *= g;
    }
  }
  for (std::size_t k = 0; k < clips.size(); ++k) {
    loaded.gains_db.push_back(20.0 * std::log10(std::max(rms(clips[k]), 1e-12) / before[k]));
    loaded.overviews.push_back(overview(std::span(&clips[k], 1), w));
  }
  if (set.midi) {
    // The "MIDI out" version: an outside instrument plays, so the clip is silence, and its
    // overview shows the audio versions together.
    loaded.overviews.push_back(overview(clips, w));
    clips.push_back(clips::Clip{std::vector<float>(w, 0.0f), std::vector<float>(w, 0.0f)});
    loaded.gains_db.push_back(0.0);
  }
  loaded.control.length = w;
  loaded.control.gap = saturate_cast<uint64_t>(rate * 0.5);
  loaded.engine = std::make_unique<clips::ClipEngine>(std::move(clips), loaded.control);
  return loaded;
}

std::string clock_text(uint64_t frames, double rate) {
  const double seconds = static_cast<double>(frames) / rate;
  const double minutes = std::floor(seconds / 60.0);
  return fmt::format("{}:{:04.1f}", static_cast<uint64_t>(minutes), seconds - minutes * 60.0);
}

}  // namespace melvark::compare
