/*
 * Renders a reverb's responses to a float WAV. The options are declared on a CLI11 command, read
 * back into a RoomArgs after parsing, and handed to the writing step. That step layers settings
 * onto one parameter set, a starting reverb amount, then a named type's knobs, then the user's
 * overrides, so the later layer wins. The result becomes a reverb spec, the spec becomes responses
 * at the requested rate and seed, and these are interleaved in chunks. Errors travel back as
 * Status or Result values carrying the message.
 */
#include "melvark/cli/room_cmd.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>

#include "melvark-core/signal/dsp.h"
#include "melvark-core/base/params.h"
#include "melvark-core/platform/replace.h"
#include "melvark-core/signal/reverb.h"
#include "melvark-core/formats/wav.h"
#include "melvark/options.h"

namespace melvark {
namespace {

// The size test comes first because std::equal reads as many characters of b as a has. The casts
// matter too: std::tolower is undefined for a negative char, which a non-ASCII byte can be.
bool same_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The rates a room can be written at: none at 0 Hz, and no more than a studio uses, since the
// responses grow with the rate (seconds of decay at every frame).
constexpr uint32_t kLowestRate = 8000;
constexpr uint32_t kHighestRate = 384000;

}  // namespace

// The option names here are looked up again as strings in from_arg_matches_mut, so a rename must
// be made in both.
void RoomArgs::augment_args(CLI::App& command) {
  command
      .add_option("--type",
                  "Reverb type by name (see the player's list); the default preset's reverb "
                  "knobs otherwise")
      ->type_name("KIND");
  // No other command lists the reverb types, so the help does.
  std::string names;
  for (const ReverbType& t : dsp::reverb_types()) {
    names += names.empty() ? "" : ", ";
    names += t.name;
  }
  command.footer("Reverb types (--type, any letter case): " + names);
  // Each --set takes exactly one value, and TakeAll keeps every occurrence, so write_room can
  // apply them one after another.
  command.add_option("--set", "Override a reverb knob (key=value); repeatable")
      ->type_name("KEY=VALUE")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  command
      .add_option("-o,--output",
                  "Output WAV: four channels for a room (the piano's left side at the left and "
                  "right microphone, then its right side at the two), two for the first generator")
      ->type_name("OUTPUT")
      ->required();
  command.add_option("--rate", "Sample rate in Hz")
      ->type_name("RATE")
      ->check(cli::number(cli::NumberType::U32))
      ->default_val("48000");
  command.add_option("--seed", "Seed for the responses' randomized variation")
      ->type_name("SEED")
      ->check(cli::number(cli::NumberType::U64))
      ->default_val("1");
}

// Expects a command that has already been parsed. Without --type, kind stays empty and write_room
// skips the type lookup; the --set strings are passed on unchecked.
Result<RoomArgs> RoomArgs::from_arg_matches_mut(const CLI::App& command) {
  RoomArgs args;
  const CLI::Option* kind = command.get_option("--type");
  if (kind->count() > 0) args.kind = kind->as<std::string>();
  args.sets = command.get_option("--set")->results();
  const CLI::Option* output = command.get_option("--output");
  if (output->count() == 0) return cli::missing("output");
  args.output = output->as<std::string>();
  auto rate = cli::number_value<uint32_t>(command, "--rate");
  if (!rate) return cli::missing("rate");
  args.rate = *rate;
  auto seed = cli::number_value<uint64_t>(command, "--seed");
  if (!seed) return cli::missing("seed");
  args.seed = *seed;
  return args;
}

Status write_room(RoomArgs args) {
  // Both limits are themselves accepted.
  if (args.rate < kLowestRate || args.rate > kHighestRate) {
    return fail("unsupported sample rate {} (use {} to {})", args.rate, kLowestRate, kHighestRate);
  }
  // An output that cannot be written (a folder, a link not followed) is refused before the
  // responses are computed for nothing.
  if (const platform::OutputPlace place = platform::place_output(args.output);
      !place.refused.empty()) {
    return fail("cannot write {}: {}", args.output, place.refused);
  }
  Params params;
  // Gives the room a nonzero amount when neither --type nor --set supplies one; either can still
  // replace it below.
  if (auto s = params.set(kReverbAmount, 0.3); !s) return s;
  if (args.kind) {
    const auto& types = dsp::reverb_types();
    auto row = std::find_if(types.begin(), types.end(), [&](const ReverbType& t) {
      return same_ignoring_ascii_case(t.name, *args.kind);
    });
    if (row == types.end()) {
      std::string names;
      for (const ReverbType& t : types) {
        if (!names.empty()) names += ", ";
        names += t.name;
      }
      return fail("unknown reverb type '{}' (one of: {})", *args.kind, names);
    }
    const std::pair<const char*, double> settings[] = {
        {"reverb_amount", row->amount},
        {"reverb_decay", row->decay_s},
        {"reverb_size", row->size},
        {"reverb_predelay", row->predelay_ms},
        {"reverb_brightness", row->brightness},
        {"reverb_character", row->character},
    };
    for (const auto& [name, value] : settings) {
      if (auto s = params.set(name, value); !s) return s;
    }
  }
  for (const std::string& set : args.sets) {
    // Splits at the first '=', so "reverb_decay=2.5" sets reverb_decay to 2.5, while "a=b=1"
    // leaves "b=1" as the value and is refused.
    const std::size_t eq = set.find('=');
    if (eq == std::string::npos) return fail("expected key=value, got '{}'", set);
    const std::string_view text = std::string_view(set).substr(eq + 1);
    double value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "2.5s" stops at the 's' and fails.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return fail("{}: invalid float literal", set);
    }
    if (auto s = params.set(std::string_view(set).substr(0, eq), value); !s) return s;
  }
  std::optional<ReverbSpec> spec = ReverbSpec::from_params(params);
  if (!spec) return fail("the reverb is off (reverb_amount 0)");

  // The reference below points into this object, so irs has to stay alive until the last chunk is
  // written.
  std::shared_ptr<const Irs> irs = reverb::irs(*spec, static_cast<double>(args.rate), args.seed);
  const std::vector<std::vector<float>>& responses = irs->responses;
  // Any count other than four is written as stereo.
  const uint16_t channels = responses.size() == 4 ? 4 : 2;
  std::size_t frames = 0;
  // The longest response sets the file's length; shorter ones are padded with silence in the loop
  // below.
  for (const auto& r : responses) frames = std::max(frames, r.size());

  auto cannot_write = [&](const Status& s) {
    return fail("cannot write {}: {}", args.output, s.error());
  };
  // The length is known: a FIFO's header, written once, states it as a file's would.
  auto writer =
      wav::Writer::create(args.output, channels, args.rate, wav::SampleFormat::F32, frames);
  if (!writer) return fail("cannot write {}: {}", args.output, writer.error());
  // Counted in frames, not samples: 20000 frames go out as 8192, 8192 and 3616.
  constexpr std::size_t kChunk = 8192;
  std::vector<float> interleaved;
  interleaved.reserve(kChunk * channels);
  for (std::size_t at = 0; at < frames; at += kChunk) {
    interleaved.clear();
    for (std::size_t i = at; i < std::min(frames, at + kChunk); ++i) {
      for (std::size_t c = 0; c < channels; ++c) {
        // Covers both a channel with no response and a response that has already ended.
        const bool have = c < responses.size() && i < responses[c].size();
        interleaved.push_back(have ? responses[c][i] : 0.0f);
      }
    }
    if (auto s = writer->write(interleaved); !s) return cannot_write(s);
  }
  // Success is reported only once finishing the file has succeeded too.
  if (auto s = writer->finish(); !s) return cannot_write(s);
  return {};
}

}  // namespace melvark
