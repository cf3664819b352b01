/*
 * Joins the window's video order to the code that makes the video. One function translates the
 * user's choices into the painter's look; the other fills a set of callbacks with the real picture
 * check, title, length, MIDI check and maker. The making callback builds a job from the order,
 * runs it with the caller's progress record and passes back either its result or its error.
 */
#include "melvark/video/window_video.h"

#include "melvark-core/platform/paths.h"

#include <utility>

#include "melvark-core/formats/midi.h"
#include "melvark-core/platform/fileio.h"
#include "melvark/video/backdrop.h"
#include "melvark/video/song.h"
#include "melvark/video/video_maker.h"

namespace melvark::make {

Look look_for(const VideoOrder& order) {
  const hand::Choices& c = order.choices;
  Look look;
  look.title = order.title;
  look.second_line = c.second;
  look.made_with = order.made_with;
  // A position of 250 becomes 0.25; the clamp keeps the fraction within 0 to 1.
  if (c.picture)
    look.picture = BackdropChoice{*c.picture, static_cast<double>(hand::clamp_position(c.position())) / 1000.0, 0};
  // For the theme's own colour the look's field stays untouched, whatever colour the note carries.
  if (c.note && c.note->way != hand::Way::Theme)
    look.note_colour = Rgb{c.note->colour[0], c.note->colour[1], c.note->colour[2]};
  look.tag = c.tag;
  look.card = c.card;
  look.bar = c.bar;
  look.landscape = c.landscape;
  look.theme = c.theme;
  return look;
}

VideoSeams window_seams() {
  VideoSeams seams;
  seams.allowed = [](const std::string& path) { return backdrop::allowed(path); };
  seams.title_of = [](const std::filesystem::path& path) { return song::title_of(path); };
  seams.song_length = [](const std::filesystem::path& path) -> std::optional<double> {
    Result<std::vector<uint8_t>> bytes = midi::read_file(platform::text_of(path));
    // The caller asks just for a length, so a failed read and a failed parse both become none and
    // the message is dropped.
    if (!bytes) return std::nullopt;
    Result<song::Song> read = song::Song::read(*bytes);
    if (!read) return std::nullopt;
    return read->end_s;
  };
  seams.midi_refused = [](const std::filesystem::path& path) {
    return midi_refused(platform::text_of(path), "Corvane");
  };
  seams.make = [](VideoOrder order, VideoProgress& progress) -> Result<VideoMade> {
    Job job;
    job.midi_path = order.midi;
    job.videos_folder = order.videos_folder;
    job.look = look_for(order);
    // The order is this callback's own copy, so its sound factory can be moved into the job.
    job.sound_factory = std::move(order.sound);
    Result<Made> made = make(std::move(job), progress);
    if (!made) return std::move(made).take_error();
    return VideoMade{made->path, made->length_s, made->seconds_taken, made->software};
  };
  return seams;
}

}  // namespace melvark::make
