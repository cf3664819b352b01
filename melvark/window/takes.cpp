/*
 * Collects a recording in chunks and turns it into a FLAC file and a MIDI file that share one
 * name. save_take runs the whole path: trim_take cuts the end and splits the channels, the sound
 * is faded and levelled, reserve_take_name claims both names on disk, and then the FLAC and the
 * MIDI file are written in that order. A take is used up on the way, its memory being released as
 * soon as each stage is done with it.
 */
#include "melvark/window/takes.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "melvark-core/render/render.h"
#include "melvark/files.h"
#include "melvark/window/time_text.h"
#include "melvark/platform/file_system.h"
#include "melvark/platform/system.h"

namespace melvark::live {

// Each chunk reserves its full size at the start and is never filled beyond it, so appending does
// not move samples already recorded. Input longer than the room left carries on in a new chunk.
void TakeAudio::append(std::span<const float> interleaved) {
  while (!interleaved.empty()) {
    if (chunks_.empty() || chunks_.back().size() == kChunkFloats) {
      chunks_.emplace_back();
      chunks_.back().reserve(kChunkFloats);
    }
    std::vector<float>& chunk = chunks_.back();
    const std::size_t n = std::min(interleaved.size(), kChunkFloats - chunk.size());
    chunk.insert(chunk.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(n));
    interleaved = interleaved.subspan(n);
    floats_ += n;
  }
}

// Empties the take as it reads: afterwards there are no chunks and the float count is 0, so a
// second call gives two empty channels.
std::pair<std::vector<float>, std::vector<float>> TakeAudio::split(uint64_t frames) {
  frames = std::min(frames, this->frames());
  std::vector<float> left;
  std::vector<float> right;
  left.reserve(frames);
  right.reserve(frames);
  // A frame may straddle two chunks only if a chunk held an odd count; appends keep frames whole
  // but the split does not rely on it.
  bool is_left = true;
  for (std::vector<float>& chunk : chunks_) {
    for (const float x : chunk) {
      // Stops only when a left sample is due, so the last frame still gets its right one. The
      // break leaves just this chunk; later chunks stop at their first sample and are freed as
      // well.
      if (left.size() == frames && is_left) break;
      (is_left ? left : right).push_back(x);
      is_left = !is_left;
    }
    std::vector<float>().swap(chunk);  // freed before the next chunk is read
  }
  chunks_.clear();
  floats_ = 0;
  return {std::move(left), std::move(right)};
}

TrimmedTake trim_take(RecordedTake take, uint64_t drop, double rate) {
  TrimmedTake out;
  const uint64_t n = take.audio.frames();
  // Guards the unsigned subtraction: a drop as long as the take or longer keeps 0 frames instead
  // of wrapping round. With 480000 frames and a drop of 96000, 384000 are kept, 8 s at 48000 Hz.
  out.kept = drop < n ? n - drop : 0;
  for (const TakeEvent& e : take.events) {
    if (e.kind.kind() == EventKind::Kind::NoteOn) ++out.notes;
    if (e.frame < out.kept) {
      out.midi.push_back(TimedEvent{static_cast<double>(e.frame) / rate, e.channel, e.kind});
    }
  }
  // The swap frees the events' memory now, before split reserves the two channels.
  std::vector<TakeEvent>().swap(take.events);
  std::tie(out.left, out.right) = take.audio.split(out.kept);
  return out;
}

std::string take_base_name(std::chrono::system_clock::time_point at, uint64_t notes) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count();
  // If the local time can't be had, the name is built from a default LocalTime rather than the
  // save failing.
  const platform::LocalTime t = platform::local_time(seconds).value_or(platform::LocalTime{});
  return fmt::format("{:04}-{:02}-{:02}_{:02}{:02}{:02}_{}_notes", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, notes);
}

namespace {

std::filesystem::path midi_sibling(std::filesystem::path flac) { return flac.replace_extension("mid"); }

}  // namespace

// Both names must be free, so that the pair can share one stem. symlink_status does not follow
// links, so a dangling link counts as taken. This is only a look; create_new in reserve_take_name
// decides.
bool unused(const std::filesystem::path& flac) {
  std::error_code ec;
  return !std::filesystem::exists(std::filesystem::symlink_status(flac, ec)) &&
         !std::filesystem::exists(std::filesystem::symlink_status(midi_sibling(flac), ec));
}

// Tries "base.flac", then "base_2.flac" and on, until both files of a pair have been created or an
// error comes back.
Result<std::filesystem::path> reserve_take_name(const std::filesystem::path& folder, const std::string& base) {
  for (uint64_t k = 1;; ++k) {
    const std::filesystem::path flac =
        folder / (k == 1 ? fmt::format("{}.flac", base) : fmt::format("{}_{}.flac", base, k));
    if (!unused(flac)) continue;
    Result<bool> got = platform::create_new(flac.string());
    if (!got) return std::move(got).take_error();
    if (!*got) continue;  // taken since the look
    Result<bool> sibling = platform::create_new(midi_sibling(flac).string());
    // The FLAC name was claimed just above, so it is given up again before the next number is
    // tried or the error returned; otherwise an empty file would stay behind.
    if (!sibling || !*sibling) {
      std::error_code ec;
      std::filesystem::remove(flac, ec);
      if (!sibling) return std::move(sibling).take_error();
      continue;
    }
    return flac;
  }
}

Result<std::string> save_take(RecordedTake take, uint64_t drop, double rate, const std::filesystem::path& folder,
                              const FileLevel& level, std::chrono::system_clock::time_point at) {
  TrimmedTake t = trim_take(std::move(take), drop, rate);
  // The fade follows the trim so that it works on the end that will be heard, and comes before the
  // level so that the level is set from the faded sound.
  const bool faded = loudness::fade_out_if_sounding(t.left, t.right, rate, 4.0);
  const std::string fade_note = faded ? ", faded out" : "";
  const std::string report = level.apply(t.left, t.right, rate);

  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("the recordings folder could not be made: {}", ec.message());

  Result<std::filesystem::path> reserved = reserve_take_name(folder, take_base_name(at, t.notes));
  if (!reserved) return std::move(reserved).take_error();
  const std::filesystem::path flac = *reserved;
  const std::filesystem::path mid = midi_sibling(flac);

  Rendered sound;
  sound.left = std::move(t.left);
  sound.right = std::move(t.right);
  sound.sample_rate = static_cast<uint32_t>(rate);
  sound.duration_seconds = static_cast<double>(t.kept) / rate;
  // A failed write takes both reserved files away. Errors from removing them are ignored, so the
  // caller gets the reason the write failed.
  if (Status written = write_flac(flac.string(), sound, 24); !written) {
    std::filesystem::remove(flac, ec);
    std::filesystem::remove(mid, ec);
    return std::move(written).take_error();
  }
  sound = Rendered{};  // the sound is on disk: let it go before the MIDI file is made

  const std::vector<uint8_t> smf = midi::to_smf(t.midi);
  // Replaces the empty file that held the name. On failure only that one is removed: the FLAC is
  // complete by now and stays.
  if (Status written = write_replacing(mid.string(), {reinterpret_cast<const char*>(smf.data()), smf.size()});
      !written) {
    std::filesystem::remove(mid, ec);
    return fail("its MIDI file could not be written: {}", written.error());
  }

  return fmt::format("Recorded {} and its MIDI file in the recordings folder ({}, {} note{}{}). {}.",
                     flac.filename().string(), mmss(static_cast<double>(t.kept) / rate), t.notes,
                     t.notes == 1 ? "" : "s", fade_note, report);
}

std::string take_summary(std::size_t notes, double length_s) {
  return fmt::format("{} note{}, {:.1f} s", notes, notes == 1 ? "" : "s", length_s);
}

}  // namespace melvark::live
