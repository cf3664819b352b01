#include "melvark/video/video_maker.h"

#include "melvark-core/platform/paths.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "melvark-core/cast.h"
#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/fileio.h"
#include "melvark-core/platform/replace.h"
#include "melvark-core/formats/utf8.h"
#include "melvark/platform/file_system.h"
#include "melvark/platform/system.h"
#include "melvark/video/backdrop.h"
#include "melvark/video/encoder.h"
#include "melvark/video/mp4_index.h"
#include "melvark/video/song.h"
#include "melvark/video/video_text.h"

namespace melvark {

Unfinished::Unfinished(std::filesystem::path path) : path_(std::move(path)) {
  platform::register_part(platform::text_of(path_));
}

Unfinished::~Unfinished() {
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
  platform::unregister_part(platform::text_of(path_));
}

namespace make {
namespace {

// Bytes of one picture and of one second of sound at the encoders' average rates.
constexpr double kPictureBytes = static_cast<double>(kVideoBitRate) / 8 / kFrameRate;
constexpr double kSoundBytesPerSecond = static_cast<double>(kSoundBitRate) / 8;
// The encoder may overshoot its average rate on a short or busy video.
constexpr double kOvershoot = 1.2;
// The part file and its copy with the index in front lie side by side before the rename.
constexpr double kCopies = 2.0;
// The file's boxes and index, far less than this for any song.
constexpr uint64_t kSpaceMargin = 1'000'000;
// Another program may take the chosen name between choosing it and the rename: a few more
// names are tried before giving up.
constexpr int kRenameAttempts = 8;
// Trial encodings of the sound before the video's own, and what each lowering adds to the
// overshoot it saw, so that rounding in the encoder does not leave it a hair above the ceiling.
constexpr int kHeadroomTrials = 3;
constexpr double kHeadroomMarginDb = 0.05;

std::string today() {
  const std::optional<platform::LocalDate> d = platform::local_date();
  if (!d) return "1970-01-01";
  return fmt::format("{:04}-{:02}-{:02}", d->year, d->month, d->day);
}

std::string shown(const std::filesystem::path& path) {
  return lossy_utf8(platform::text_of(path));
}

// "NAME.mp4" -> "NAME.mp4.part" or "NAME.mp4.part2".
std::filesystem::path part_of(const std::filesystem::path& final_path, const char* suffix) {
  std::filesystem::path p = final_path;
  p += suffix;
  return p;
}

CoverPicture picture_cover(std::shared_ptr<const backdrop::Source> loaded) {
  return
      [loaded = std::move(loaded)](const std::filesystem::path& path, std::size_t width,
                                   std::size_t height, double position, std::uint8_t look,
                                   Rgb background) -> Result<std::vector<std::uint8_t>> {
        const auto shown_as = look <= static_cast<std::uint8_t>(backdrop::Look::Blurred)
                                  ? static_cast<backdrop::Look>(look)
                                  : backdrop::Look::AsIs;
        Result<Picture> picture =
            loaded && loaded->path == platform::text_of(path)
                ? backdrop::cover(*loaded, width, height, position, shown_as, background)
                : backdrop::cover(platform::text_of(path), width, height, position, shown_as,
                                  background);
        if (!picture) return std::move(picture).take_error();
        return std::move(picture->pixels);
      };
}

// What the sound's thread leaves for the maker.
struct SoundOutcome {
  std::optional<std::string> failure;  // the video's message when the sound was not made
  std::exception_ptr thrown;           // passed on to the maker's caller, as before the thread
  std::string level_report;
  std::optional<Levelled> levelled;
};

// The video's sound, levelled with the AAC encoder's headroom and coded as the video carries it,
// handed to the encoder through `hand_off` (none on failure); progress and cancel through
// `hand_off.making`.
SoundOutcome made_sound(std::vector<uint8_t>& midi_bytes, SoundFactory factory,
                        const std::optional<VelocityCurve>& curve, double length_s,
                        uint64_t video_frames, SoundHandOff& hand_off) {
  SoundOutcome out;
  const auto failed = [&](std::string message) {
    out.failure = std::move(message);
    hand_off.give(std::nullopt);
    return std::move(out);
  };
  Result<VideoSound> sound =
      make::sound(midi_bytes, std::move(factory), curve, length_s, hand_off.making);
  // The MIDI bytes are not needed past this point; a long song's file goes now.
  std::vector<uint8_t>().swap(midi_bytes);
  if (!sound) return failed(sound.error());

  // Leave the AAC encoder the headroom it needs: a trial encoding shows the true peak as it will
  // be decoded, and the sound is lowered by what passes the ceiling (a second lowering is seldom
  // needed, since the encoder's overshoot hardly changes with the level). The trial that finds
  // the sound within the ceiling is the video's sound; after the last lowering one more coding
  // makes it.
  CodedSound coded;
  for (int trial = 0;; ++trial) {
    const Encoded heard = sound_as_decoded(sound->pcm, video_frames, hand_off.making, &coded);
    if (heard.outcome == Encoded::Outcome::NoEncoder) return failed(std::string(kNoEncoderText));
    if (heard.outcome == Encoded::Outcome::Failed) {
      if (heard.message == kVideoCancelled) return failed(std::string(kVideoCancelled));
      return failed(fmt::format("The video couldn't be made: {}.", heard.message));
    }
    if (!sound->levelled || trial == kHeadroomTrials) break;
    const double over_db = heard.decoded_true_peak_db - kCeilingDb;
    if (!(over_db > 0.0)) break;
    const double lower_db = -(over_db + kHeadroomMarginDb);
    sound->pcm.scale(static_cast<float>(std::pow(10.0, lower_db / 20.0)));
    sound->levelled->gain_db += lower_db;
    sound->levelled->after_lufs += lower_db;
  }
  out.level_report = std::move(sound->level_report);
  out.levelled = sound->levelled;
  hand_off.give(std::move(coded));
  return out;
}

}  // namespace

uint64_t space_needed(double length_s) {
  // Truncated; a negative or not-a-number length needs no room of its own.
  if (!(length_s > 0)) return kSpaceMargin;
  const double frames = std::ceil(length_s * kFrameRate);
  const double bytes = (frames * kPictureBytes + length_s * kSoundBytesPerSecond) * kOvershoot * kCopies;
  return saturate_cast<uint64_t>(bytes) + kSpaceMargin;
}

std::optional<uint64_t> free_space(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::space_info info = std::filesystem::space(path, ec);
  // `available` is what an unprivileged user may still write (statvfs f_bavail).
  if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
  return static_cast<uint64_t>(info.available);
}

std::string clean_title(std::string_view title) {
  std::string kept;
  for (const char32_t c : code_points(title)) {
    std::string piece;
    if (c == U' ') {
      piece = "_";
    } else if (c == U'-' || c == U'_' || letter_or_digit(c)) {
      piece = utf8_of(std::u32string(1, c));
    } else {
      continue;
    }
    // Whole characters only: a cut never splits one.
    if (kept.size() + piece.size() > kTitleNameBytes) break;
    kept += piece;
  }
  return kept.empty() ? std::string("video") : kept;
}

std::filesystem::path unused(const std::filesystem::path& folder, std::string_view title,
                             std::optional<std::string> date) {
  const std::string stem = fmt::format("{}_{}", clean_title(title), date ? *date : today());
  // Something is there when its metadata can be read. A name whose part files exist is being
  // made by another run right now, so it counts as taken too.
  const auto there = [](const std::filesystem::path& p) {
    std::error_code ec;
    const std::filesystem::file_status s = std::filesystem::symlink_status(p, ec);
    return !ec && s.type() != std::filesystem::file_type::not_found;
  };
  const auto taken = [&](const std::filesystem::path& p) {
    return there(p) || there(part_of(p, ".part")) || there(part_of(p, ".part2"));
  };
  std::filesystem::path candidate = folder / (stem + ".mp4");
  for (uint64_t n = 2; taken(candidate); ++n) {
    candidate = folder / fmt::format("{}_{}.mp4", stem, n);
  }
  return candidate;
}

std::optional<std::string> midi_refused(const std::string& path, std::string_view product) {
  const std::string name = backdrop::name_of(path);
  switch (backdrop::local_path(path)) {
    case backdrop::Place::Network:
      return fmt::format("The MIDI file {} is on the network. Copy it to this PC first.", name);
    case backdrop::Place::Other:
      return fmt::format("The MIDI file {} must be named by its whole path on this PC.", name);
    case backdrop::Place::Local:
      break;
  }
  const std::string file = platform::text_of(platform::path_of(path).filename());
  const std::size_t dot = file.rfind('.');
  bool midi_name = false;
  if (dot != std::string::npos && dot > 0) {
    std::string ext = file.substr(dot + 1);
    for (char& c : ext) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    midi_name = ext == "mid" || ext == "midi";
  }
  std::error_code ec;
  if (midi_name && std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return fmt::format("That isn't a MIDI file {} can open: {}.", product, shown(path));
}

Result<Made> make(Job job, VideoProgress& progress) {
  const auto started = std::chrono::steady_clock::now();

  Result<std::vector<uint8_t>> bytes = midi::read_file(platform::text_of(job.midi_path));
  if (!bytes) return fail("The MIDI file couldn't be read ({}).", bytes.error());
  Result<song::Song> song = song::Song::read(*bytes);
  if (!song) return std::move(song).take_error();
  if (song->notes.empty()) return fail(std::string(kNoNotesText));
  if (job.no_encoder_test || !encoders_present()) return fail(std::string(kNoEncoderText));

  std::error_code ec;
  std::filesystem::path folder = std::filesystem::absolute(job.videos_folder, ec);
  if (ec) folder = job.videos_folder;
  ec.clear();
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("The videos folder {} couldn't be made ({}).", shown(folder), ec.message());
  sweep_part_files(folder);

  const double song_end_s = song->end_s;
  const std::string title = job.look.title;
  const bool card = job.look.card;
  // The decoded picture goes with the cover: it is not held while the video is made.
  Result<Painter> painter =
      Painter::make(std::move(*song), job.look, picture_cover(std::move(job.picture)));
  if (!painter) return std::move(painter).take_error();

  const double length_s = video_length(song_end_s, card);
  const uint64_t need = space_needed(length_s);
  if (const std::optional<uint64_t> free = free_space(folder); free && *free < need) {
    return fail(
        "There isn't enough free space on the drive for this video: it needs about {} MB, and {} "
        "MB is free.",
        need / 1'000'000, *free / 1'000'000);
  }

  std::filesystem::path final_path = unused(folder, title);
  // Created only when nothing is there: a part file of another run at the same moment is
  // neither emptied nor, through the `Unfinished` below, deleted. It is held until this run
  // ends, however it ends, so that a later run can tell whether its maker still works.
  Result<platform::HeldFile> held = platform::HeldFile::create(
      platform::text_of(part_of(final_path, ".part")));
  if (!held) return fail("The video can't be saved in {} ({}).", shown(folder), held.error());
  const Unfinished encoded_part(part_of(final_path, ".part"));
  const Unfinished moved_part(part_of(final_path, ".part2"));

  // The sound is made on a thread of its own (rendered, levelled, and coded by the trial that
  // measures it) while the pictures are encoded: it needs the whole song before its level is
  // known, the pictures nothing of it, and the encoder sets their packets aside until it comes.
  const uint64_t video_frames = frame_count(song_end_s, card);
  SoundHandOff hand_off;
  SoundOutcome sound;
  std::thread sound_thread([&] {
    try {
      sound = made_sound(*bytes, std::move(job.sound_factory), job.velocity_curve, length_s,
                         video_frames, hand_off);
    } catch (...) {
      sound.thrown = std::current_exception();
      hand_off.give(std::nullopt);
    }
  });
  // Whoever starts the thread joins it, however the video ends.
  struct Joined {
    std::thread& thread;
    SoundHandOff& hand_off;
    ~Joined() {
      if (!thread.joinable()) return;
      hand_off.making.cancel.store(true);
      thread.join();
    }
  } joined{sound_thread, hand_off};

  const Painter& p = *painter;
  const FrameSource frames{p.width(), p.height(), p.song_end_s(),
                           p.card() ? &p.end_card() : nullptr,
                           [&p](double t_s, Picture& frame) { p.scene(t_s, frame); }};
  EncodeOptions options;
  options.hardware_allowed = job.hardware_allowed;
  options.test_frame = job.test_frame;
  options.threads = job.encoder_threads;
  // The copy with the index in front is written only after the encoding: until then its name
  // holds the pictures set aside.
  const Encoded encoded =
      encode_retrying(frames, hand_off, platform::text_of(encoded_part.path()),
                      platform::text_of(moved_part.path()), options, progress);
  // The pictures failed or were cancelled: the sound is not needed any more.
  if (encoded.outcome != Encoded::Outcome::Done) hand_off.making.cancel.store(true);
  sound_thread.join();
  if (sound.thrown) std::rethrow_exception(sound.thrown);
  // The sound's own failure is the video's, unless it only stopped because the pictures did.
  if (sound.failure && (encoded.outcome == Encoded::Outcome::Done ||
                        encoded.message == kNoSoundText || *sound.failure != kVideoCancelled)) {
    return fail(*sound.failure);
  }
  switch (encoded.outcome) {
    case Encoded::Outcome::Done:
      break;
    case Encoded::Outcome::NoEncoder:
      return fail(std::string(kNoEncoderText));
    case Encoded::Outcome::Failed:
      if (encoded.message == kVideoCancelled) return fail(std::string(kVideoCancelled));
      return fail("The video couldn't be made: {}.", encoded.message);
  }

  if (Status moved = mp4::index_first(platform::text_of(encoded_part.path()),
                                      platform::text_of(moved_part.path()));
      !moved) {
    return fail("The video couldn't be finished ({}).", moved.error());
  }

  // Another program may have taken the name since it was chosen: its file stays, and the video
  // takes the next free name.
  for (int attempt = 1;; ++attempt) {
    Status renamed = platform::rename_no_replace(platform::text_of(moved_part.path()),
                                                 platform::text_of(final_path));
    if (renamed) break;
    std::error_code taken;
    if (attempt == kRenameAttempts || !std::filesystem::exists(final_path, taken)) {
      return fail("The video couldn't be saved ({}).", renamed.error());
    }
    final_path = unused(folder, title);
  }

  progress.permille.store(1000, std::memory_order_relaxed);
  Made made;
  made.path = final_path;
  // The figures a listener gets: the true peak of the sound as a player decodes it.
  if (sound.levelled) {
    Levelled heard = *sound.levelled;
    heard.true_peak_db = encoded.decoded_true_peak_db;
    made.level_report = heard.says();
  } else {
    made.level_report = std::move(sound.level_report);
  }
  made.length_s = length_s;
  made.seconds_taken =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  made.software = encoded.software;
  return made;
}

}  // namespace make
}  // namespace melvark
