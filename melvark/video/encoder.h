// The video encoder and its frame loop: paints every frame of a song video, fades the end card
// in, converts each frame from RGB to NV12 and writes H.264 pictures and AAC sound into an MP4
// part file through FFmpeg. FFmpeg is seen by no other module. The frames are painted and
// converted on a thread of their own, a few ahead of the encoder, so that the thread feeding the
// encoder (whose own work there is the slowest step) never waits for a picture.
//
// Fixed settings: H.264 High profile, 8 Mbit/s average, 30/1 frames a second, a key frame every
// 60 frames and nowhere else (no scene-cut key frames), no B-frames, BT.709 primaries, transfer
// and matrix, limited range (16-235); AAC LC, 48 kHz stereo, 192 kbit/s. The MP4 writer adds no
// edit list and leaves its index last: moving the index to the front is mp4_index's work.
//
// Without an edit list a player plays the AAC encoder's 1024 priming samples first. So the video
// opens with one lead frame that shows the first scene while the priming and a little silence
// play; from the next frame on, each picture and the sound of its time are decoded together. The
// frame count stays the song and its tail: the sound's last frame's worth is not written.
//
// Lifecycle, in call order:
//   encoders_present()     before any work: can this system encode a video at all?
//   encode(...)            once, hardware first when allowed; blocks until done, failed,
//                          cancelled or without an encoder
//   encode_retrying(...)   the same, with one software attempt after a failed hardware one
// The part file is never deleted here; the caller removes it whatever the outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "melvark/video/picture.h"
#include "melvark/video/video_sound.h"

namespace melvark {

// What the frame loop paints: the painter's frame size, its song end, its end card and its scene.
struct FrameSource {
  std::size_t width = 0;   // even
  std::size_t height = 0;  // even
  double song_end_s = 0;
  const Picture* end_card = nullptr;  // a picture of the frame size; none: the video has no card
  // Paints the frame for time `t_s` into `frame` (of the frame size).
  std::function<void(double t_s, Picture& frame)> scene;
};

namespace make {

inline constexpr uint32_t kFrameRate = 30;
inline constexpr uint32_t kKeyFrameDistance = 60;    // twice the frame rate
inline constexpr int64_t kVideoBitRate = 8'000'000;  // average, bits a second
inline constexpr int64_t kSoundBitRate = 192'000;
inline constexpr std::size_t kSoundFramesPerPicture = kSoundRate / kFrameRate;  // 1600
inline constexpr double kTailWithCardS = 3.5;
inline constexpr double kTailWithoutCardS = 2.0;
// The card starts fading in this long after the song's end and is whole after twice as long.
inline constexpr double kCardFadeS = 0.6;

// On Linux the encoders are the system's FFmpeg libraries, which the user can install; the Windows
// programs carry their own FFmpeg, built in, so there a missing encoder is a fault of that build.
#ifdef _WIN32
inline constexpr std::string_view kNoEncoderText =
    "This build of Corvane cannot make videos: the FFmpeg built into it lacks the H.264 encoder "
    "(libx264), the AAC encoder or the AAC decoder. Nothing on this computer is missing; build "
    "Corvane again with its Windows build script (scripts/windows/build.sh), which builds FFmpeg "
    "with all three, or use a complete build.";
#else
inline constexpr std::string_view kNoEncoderText =
    "This system has no H.264 video encoder, which a video needs. Install FFmpeg's libraries "
    "with the x264 encoder (on Debian: libavcodec59 and libx264-164), then try again.";
#endif
inline constexpr std::string_view kTestStopText =
    "the graphics hardware's encoder stopped (a test)";
// The encoder's outcome when the sound it waited for failed: the sound's own message is the
// video's.
inline constexpr std::string_view kNoSoundText = "the video's sound was not made";

// The video's length in seconds: the song's end and the tail.
double video_length(double song_end_s, bool end_card);
// round(length x 30), halves away from zero; 0 below 0, saturating.
uint64_t frame_count(double song_end_s, bool end_card);

struct EncodeOptions {
  bool hardware_allowed = true;
  // When hardware is allowed and the loop reaches this frame, the attempt stops as if the
  // hardware had failed: the way to try the software retry on purpose.
  std::optional<uint64_t> test_frame;
  int threads = 0;  // encoder threads; 0 lets the encoder choose
};

struct Encoded {
  enum class Outcome : uint8_t { Done, Failed, NoEncoder };
  Outcome outcome = Outcome::Done;
  std::string message;    // with Failed
  bool software = false;  // the hardware attempt failed and the software encoder made the video
  // With Done: the true peak in dB of the sound as a player decodes it (each AAC packet is
  // decoded again as it is written); minus infinity for silence.
  double decoded_true_peak_db = -std::numeric_limits<double>::infinity();
};

// The video's sound coded ahead: the AAC packets exactly as the video carries them, in order, and
// their true peak as a player decodes them. About 24 kB a second of video.
struct CodedSound {
  struct Packet {
    int64_t pts = 0, dts = 0, duration = 0;  // in samples at 48 kHz
    uint64_t offset = 0;                     // into `bytes`
    uint32_t size = 0;
    int flags = 0;
  };
  std::vector<Packet> packets;
  std::vector<uint8_t> bytes;  // every packet's data, one after another
  double decoded_true_peak_db = -std::numeric_limits<double>::infinity();
};

// The coded sound handed once from the thread that makes it to the encoder, which keeps its
// pictures' packets aside in a spill file until it comes. `making` is the sound's own progress
// record: its permille (0 to 250) counts in the video's progress, and its cancel flag asks the
// sound's thread to stop.
class SoundHandOff {
 public:
  enum class State : uint8_t { Coming, Ready, Failed };

  SoundHandOff() = default;
  // Ready from the start.
  explicit SoundHandOff(CodedSound sound);
  SoundHandOff(const SoundHandOff&) = delete;
  SoundHandOff& operator=(const SoundHandOff&) = delete;

  // Once, from the sound's thread: the coded sound, or none when it failed or was cancelled
  // (that thread keeps the reason).
  void give(std::optional<CodedSound> sound);
  State state() const { return state_.load(std::memory_order_acquire); }
  // Waits at most `limit` for the sound; the state then.
  State wait_for(std::chrono::milliseconds limit);
  // Only once the state is Ready.
  const CodedSound& sound() const { return sound_; }

  VideoProgress making;

 private:
  std::mutex mutex_;
  std::condition_variable given_;
  std::atomic<State> state_{State::Coming};
  CodedSound sound_;
};

// Whether an H.264 encoder (libx264, or VA-API where a render node exists), the AAC encoder and
// the AAC decoder (which measures the coded sound's true peak) are there.
bool encoders_present();
// Whether the machine has a graphics render node (/dev/dri/renderD*), the only place where the
// VA-API encoder is tried.
bool render_node_present();

// One attempt: frames from `frames`, sound from `sound` (waited for after the last picture when it
// has not come by then), into `part_path`. The pictures' packets wait in `spill_path` for as long
// as the sound has not come (created, emptied once read back; the caller removes it). Progress
// 250 to 1000 permille (less what the sound still has to do) and the seconds left go to
// `progress`; its cancel flag is read before every frame and while waiting for the sound.
Encoded encode(const FrameSource& frames, SoundHandOff& sound, const std::string& part_path,
               const std::string& spill_path, const EncodeOptions& options,
               VideoProgress& progress);
// The same with the sound at hand: it is coded first, from its start, so that no picture waits
// for it; it is left after the last value the video carries.
Encoded encode(const FrameSource& frames, DitheredStereo& sound, const std::string& part_path,
               const EncodeOptions& options, VideoProgress& progress);

// The sound alone through the AAC encoder as `encode` writes it in a video of `video_frames`
// pictures, decoded again: its true peak as a player will hear it (in `decoded_true_peak_db`), or
// the encoder's failure, or the cancel text. With `coded`, the packets are kept there. The sound
// is rewound afterwards.
Encoded sound_as_decoded(DitheredStereo& sound, uint64_t video_frames, VideoProgress& progress,
                         CodedSound* coded = nullptr);

// `encode`, and when a hardware attempt fails (not cancelled, not for want of the sound, not
// without an encoder), the software encoder makes the video from its first frame into the part
// file, emptied (not deleted, so that whoever holds it keeps holding it); its outcome is final and
// carries `software`.
Encoded encode_retrying(const FrameSource& frames, SoundHandOff& sound,
                        const std::string& part_path, const std::string& spill_path,
                        const EncodeOptions& options, VideoProgress& progress);
// With the sound at hand, coded first as `encode` codes it.
Encoded encode_retrying(const FrameSource& frames, DitheredStereo& sound,
                        const std::string& part_path, const EncodeOptions& options,
                        VideoProgress& progress);

// A maker creates its "NAME.mp4.part" and holds it (platform::HeldFile) in one step; a part
// file written this recently is left alone even when nobody holds it, so that one caught
// between those two calls is never taken for a left-over.
inline constexpr std::chrono::seconds kStalePartAge{2};

// Removes the encoder's own part files left behind by a run that ended before it could clean up
// (killed outright): "NAME.mp4.part" that no running maker holds, and "NAME.mp4.part2" whose
// "NAME.mp4.part" no running maker holds, each last written at least kStalePartAge before `now`.
// Other programs' files are never touched, whatever they end in; names that are not UTF-8 are
// passed over; a folder that cannot be listed is left alone; failures to delete are ignored.
void sweep_part_files(
    const std::filesystem::path& folder,
    std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// BT.709 limited range in integers: luma per pixel, Cb then Cr per 2 x 2 block. `nv12` holds
// width x height x 3 / 2 bytes; the picture's sides are even.
void rgb_to_nv12(const Picture& frame, std::span<uint8_t> nv12);

// Every byte of `out` becomes (card - scene) x weight + scene, halves rounded away from zero,
// over the bytes all three pictures have.
void blend(const Picture& scene, const Picture& card, double weight, Picture& out);

}  // namespace make
}  // namespace melvark
