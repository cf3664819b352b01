// The whole-piece renderer: every note synthesised on its own from the note model, summed into
// stereo buffers, then the piano body, the sympathetic strings, the soundboard, the equaliser,
// the room and the output gain applied to the whole piece at once. Work is spread over the
// process-wide data-parallel pool; the result does not depend on how many threads it has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "melvark-core/formats/midi.h"
#include "melvark-core/note.h"
#include "melvark-core/base/params.h"
#include "melvark-core/render/render.h"

namespace melvark {

// Settings of one whole-piece render.
struct RenderSpec {
  double tail = 0;    // seconds rendered after the last event; negative counts as 0
  uint64_t seed = 0;  // every random choice of the render comes from it
  uint32_t sample_rate = 48000;
  QualityLevel quality = QualityLevel::Regular;
};

namespace render {

inline constexpr std::size_t kKeys = 88;
// The most notes whose sounds are held at once, waiting to be mixed; bounds the memory a render
// holds for notes, whatever the length of the piece.
inline constexpr std::size_t kNoteChunk = 64;
// Longest life of one note, seconds.
inline constexpr double kNoteWindowS = 60.0;

// One note-on of the performance.
struct Note {
  double time = 0;  // seconds
  uint8_t key = 0;  // MIDI key 21..108
  uint8_t velocity = 0;
  bool soft = false;  // the soft pedal was down at the note-on

  bool operator==(const Note&) const = default;
};

// A change of one key's damper (`damped`: it now rests on the string), or of the sustain pedal
// (`damped` then means the pedal is down).
struct DamperChange {
  double time = 0;  // seconds
  bool damped = false;

  bool operator==(const DamperChange&) const = default;
};

// A stretch of a note's life, seconds from its start, with the damper on or off the string.
struct DamperSegment {
  double start = 0;
  double end = 0;
  bool damped = false;

  bool operator==(const DamperSegment&) const = default;
};

// What a performance's events amount to: its notes in event order, each key's damper changes
// (index = key - 21) and the sustain pedal's changes.
struct EventScan {
  std::vector<Note> notes;
  std::array<std::vector<DamperChange>, kKeys> dampers;
  std::vector<DamperChange> sustain;
};

// Follows keys, sustain, sostenuto and soft pedal through the events; channels are not read.
EventScan scan_events(std::span<const TimedEvent> events);

// The damper segments covering [0, window) of a note struck at `note_time`, from its key's
// damper changes. The damper is off the string at the start.
std::vector<DamperSegment> damper_segments(std::span<const DamperChange> changes, double note_time,
                                           double window);

// Seed of the note-on with index `note_index` (counted from 0 over the whole performance).
constexpr uint64_t note_seed(uint64_t render_seed, uint64_t note_index) {
  return render_seed * 0x100000001b3ULL + note_index;
}


// The voice's partials are rotated by an AVX2 kernel where the processor has it, else by a
// portable one; both give the same samples.
enum class VoiceKernel { Portable, Avx2 };
VoiceKernel best_voice_kernel();

// One note's sound from its first frame: its partials, decaying faster while a segment is
// damped and each ending once below -120 dB, shaped by the fade-in and attack, with the strike
// noise and the residual added. Mono; the caller pans it.
std::vector<float> render_voice(const NoteSpec& spec, std::span<const DamperSegment> segments,
                                double sample_rate, uint64_t note_seed,
                                VoiceKernel kernel = best_voice_kernel());

// The whole performance (all channels) rendered and finished. Holds one 32-bit copy of the piece
// and, besides, only the notes still ringing and the stretch its stages work on; when the piece is
// too long for the memory it may have, std::bad_alloc comes before any work is done. With `into`,
// the finished frames go there instead and the render's channels stay empty (Finisher).
Rendered render(const Performance& performance, const Params& params, const RenderSpec& spec,
                platform::SpilledSound* into = nullptr);

// Sizes the process-wide data-parallel pool at `workers` (at least one). The first call decides;
// later ones change nothing, so a command sizes it once before its first render.
void size_pool_once(std::size_t workers);

// Keeps the pool's workers while the process runs, whatever threads come and go. Unheld, the pool
// goes with the last thread that used it, and on Windows that ending never ends: the threads
// library runs a thread's exit handlers under its one lock, the pool's going waits for its
// workers, and a worker's own exit waits for that lock. A program whose pool users are passing
// threads holds it from a thread that lives; `release_pool` lets it go again (a plug-in before
// its module goes). Either may be called any number of times.
void hold_pool();
void release_pool();

}  // namespace render
}  // namespace melvark
