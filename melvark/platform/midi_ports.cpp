/*
 * Lists and opens MIDI ports by name, either through RtMidi or through a scripted fake. The first
 * call that needs a port settles the choice by reading MELVARK_FAKE_MIDI, unless `install` has put
 * a fake in place before. Incoming bytes reach the `MidiHandler` on RtMidi's thread, on a fake
 * input's own script thread, or on the thread that calls `FakeMidi::play`. Bytes sent to a fake
 * output end in `record`, which keeps them for `sent` and can write them to a log. Errors from an
 * RtMidi port are collected in an `ErrorSink` and turned into results.
 */
#include "melvark/platform/midi_ports.h"

#include <RtMidi.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "melvark-core/platform/env.h"
#include "melvark/platform/midi_system.h"
#include "melvark/platform/system.h"

namespace melvark::platform {

// The fake's entry for one open input. It lives inside the `FakeInput`, and `FakeMidi` holds only
// its address, so it must be taken off the list before the input goes.
struct FakeMidi::Listener {
  std::string port;
  MidiHandler handler;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kInputClient = "melvark-in";
constexpr const char* kOutputClient = "melvark-out";

// ---- the fake backend's selection -------------------------------------------------------

std::mutex fake_lock;
std::unique_ptr<FakeMidi> fake_instance;
// Guarded by `fake_lock`, like the instance. True with no instance means the system's MIDI is in
// use, until a call of `install` makes a fake.
bool env_checked = false;

// The fake in use, or null for the system's MIDI. The environment is read at most once, so
// changing the variable later has no effect.
FakeMidi* fake() {
  std::optional<std::string> text;
  {
    std::lock_guard lock(fake_lock);
    if (env_checked) return fake_instance.get();
    env_checked = true;
    text = platform::env("MELVARK_FAKE_MIDI");
    if (!text) return nullptr;
    // A malformed description still selects the fake, with no ports: a test never reaches the
    // system's MIDI by accident. Once made, the instance is never replaced.
    fake_instance = std::make_unique<FakeMidi>();
  }
  // Outside the block above because `install` takes `fake_lock` itself, and a std::mutex must not
  // be locked twice by one thread.
  if (Result<FakeMidi::Setup> setup = FakeMidi::from_text(*text)) FakeMidi::install(std::move(*setup));
  return fake_instance.get();
}

// Empty parts are kept, so there is always at least one: "a||b" gives "a", "" and "b", and an
// empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(separator, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// The bytes 0x90, 0x3C, 0x40 become "90 3C 40".
std::string hex_bytes(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

// ---- the system's MIDI through RtMidi --------------------------------------------------

// Errors after construction reach this callback instead of being thrown; the last one is kept so
// an opening that failed can say why.
struct ErrorSink {
  std::string text;
  static void note(RtMidiError::Type type, const std::string& text, void* self) {
    // Warnings are dropped because callers take any text in the sink as a failure.
    if (type == RtMidiError::WARNING || type == RtMidiError::DEBUG_WARNING) return;
    static_cast<ErrorSink*>(self)->text = text;
  }
};

// Makes a client just for the listing and drops it again, so each call sees the ports of that
// moment.
template <class Port>
std::vector<std::string> list_with(const char* client) {
  std::vector<std::string> names;
  if (!midi_system_present()) return names;
  try {
    Port port(midi_system_api(), client);
    ErrorSink errors;
    port.setErrorCallback(&ErrorSink::note, &errors);
    const unsigned count = port.getPortCount();
    for (unsigned i = 0; i < count; ++i) names.push_back(port.getPortName(i));
  } catch (const RtMidiError&) {
    // No sequencer on this machine: no ports.
  }
  return names;
}

// RtMidi opens ports by number, and numbers can shift as devices come and go, so the name is
// looked up afresh at each opening. Of two ports with one name, the first is taken.
template <class Port>
std::optional<unsigned> index_of(Port& port, const std::string& name) {
  const unsigned count = port.getPortCount();
  for (unsigned i = 0; i < count; ++i) {
    if (port.getPortName(i) == name) return i;
  }
  return std::nullopt;
}

// RtMidi holds this object's address from `start` on, so the object must stay where it is until
// its destructor has cancelled the callback.
class RtInput final : public MidiInput {
 public:
  RtInput(std::unique_ptr<RtMidiIn> port, std::unique_ptr<ErrorSink> errors, MidiHandler handler)
      : port_(std::move(port)), errors_(std::move(errors)), handler_(std::move(handler)) {}
  ~RtInput() override {
    // The callback goes first, so that no message is handed to an object that is being taken
    // apart.
    port_->cancelCallback();
    port_->closePort();
  }
  void start() {
    port_->setCallback(&RtInput::receive, this);
  }

 private:
  // The handler gets a view of RtMidi's own buffer, not a copy; bytes wanted after the call must
  // be copied.
  static void receive(double /*stamp*/, std::vector<unsigned char>* message, void* self) {
    if (message) static_cast<RtInput*>(self)->handler_({message->data(), message->size()});
  }

  std::unique_ptr<RtMidiIn> port_;
  std::unique_ptr<ErrorSink> errors_;
  MidiHandler handler_;
};

class RtOutput final : public MidiOutput {
 public:
  RtOutput(std::unique_ptr<RtMidiOut> port, std::unique_ptr<ErrorSink> errors)
      : port_(std::move(port)), errors_(std::move(errors)) {}
  ~RtOutput() override { port_->closePort(); }
  bool send_raw(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return false;
    // An old error would make this send look failed; after clearing, any text in the sink comes
    // from this message.
    errors_->text.clear();
    port_->sendMessage(bytes.data(), bytes.size());
    return errors_->text.empty();
  }

 private:
  std::unique_ptr<RtMidiOut> port_;
  std::unique_ptr<ErrorSink> errors_;
};

// Opens the port called `name`. `errors` is filled here and must be kept by the caller along with
// the port, which reports into it.
template <class Port>
Result<std::unique_ptr<Port>> open_rt(const std::string& name, const char* client,
                                      std::unique_ptr<ErrorSink>& errors) {
  if (!midi_system_present()) return fail(midi_system_absent_text());
  std::unique_ptr<Port> port;
  try {
    // Construction can still throw, as no error callback is set yet; from `setErrorCallback` on,
    // trouble shows in the sink instead.
    port = std::make_unique<Port>(midi_system_api(), client);
  } catch (const RtMidiError& e) {
    return fail(e.getMessage());
  }
  // On the heap, so the address given to RtMidi stays the same when the pointer moves into the
  // input or output.
  errors = std::make_unique<ErrorSink>();
  port->setErrorCallback(&ErrorSink::note, errors.get());
  const std::optional<unsigned> index = index_of(*port, name);
  if (!index) return fail("the port is gone");
  port->openPort(*index, client);
  // `openPort` no longer throws by now, so failure is read from two signs: a text in the sink, or
  // a port that is not open.
  if (!errors->text.empty() || !port->isPortOpen()) {
    return fail(errors->text.empty() ? std::string("the port did not open") : errors->text);
  }
  return port;
}

// ---- the fake's ports --------------------------------------------------------------------

class FakeInput final : public MidiInput {
 public:
  FakeInput(FakeMidi& fake, std::string port, MidiHandler handler,
            std::vector<std::pair<double, std::vector<uint8_t>>> script)
      : fake_(fake), listener_{std::move(port), std::move(handler)} {
    // Registered before the script starts, so `play` and `open_inputs` know the port from the
    // first scripted message on.
    fake_.add(&listener_);
    if (!script.empty()) {
      player_ = std::thread([this, script = std::move(script)] { run(script); });
    }
  }
  ~FakeInput() override {
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex, so the player cannot check it, miss the change and then sleep through
      // the wake-up.
      stop_ = true;
    }
    wake_.notify_all();
    // Joining ends the script's calls and `remove` ends those from `play`; only after both can the
    // handler be destroyed.
    if (player_.joinable()) player_.join();
    fake_.remove(&listener_);
  }

  FakeMidi::Listener& listener() { return listener_; }

 private:
  void run(const std::vector<std::pair<double, std::vector<uint8_t>>>& script) {
    const auto opened = SteadyClock::now();
    for (const auto& [seconds, bytes] : script) {
      // Times count from the opening, not from the message before, so slow handlers do not add up:
      // entries at 0.5 and 1.0 are due half a second apart even if the first handler takes 0.2 s.
      // A negative time counts as 0, and an entry already due is played at once, in script order.
      const auto due = opened + std::chrono::duration_cast<SteadyClock::duration>(
                                    std::chrono::duration<double>(std::max(seconds, 0.0)));
      std::unique_lock lock(mutex_);
      // True means the input is closing, and the rest of the script is dropped; false means the
      // message is due.
      if (wake_.wait_until(lock, due, [this] { return stop_; })) return;
      // The handler runs unlocked, so the destructor can set `stop_` meanwhile and then wait in
      // its join.
      lock.unlock();
      listener_.handler(bytes);
    }
  }

  FakeMidi& fake_;
  FakeMidi::Listener listener_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread player_;
};

class FakeOutput final : public MidiOutput {
 public:
  FakeOutput(FakeMidi& fake, std::string port) : fake_(fake), port_(std::move(port)) {}
  bool send_raw(std::span<const uint8_t> bytes) override {
    if (bytes.empty()) return false;
    fake_.record(port_, bytes, opened_);
    return true;
  }

 private:
  FakeMidi& fake_;
  std::string port_;
  // The zero of this output's times in the log.
  SteadyClock::time_point opened_ = SteadyClock::now();
};

bool listed(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

// ---- the interface -----------------------------------------------------------------------

std::vector<std::string> midi_input_ports() {
  if (FakeMidi* f = fake()) return f->setup().inputs;
  return list_with<RtMidiIn>(kInputClient);
}

std::vector<std::string> midi_output_ports() {
  if (FakeMidi* f = fake()) return f->setup().outputs;
  return list_with<RtMidiOut>(kOutputClient);
}

Result<std::unique_ptr<MidiInput>> open_midi_input(const std::string& name, MidiHandler handler) {
  if (FakeMidi* f = fake()) {
    // One copy serves all the checks, so an `install` in between cannot mix two setups.
    const FakeMidi::Setup setup = f->setup();
    if (!listed(setup.inputs, name)) return fail("the port is gone");
    if (listed(setup.busy, name)) return fail("the port is in use by another program");
    return std::unique_ptr<MidiInput>(std::make_unique<FakeInput>(*f, name, std::move(handler), setup.script));
  }
  std::unique_ptr<ErrorSink> errors;
  auto port = open_rt<RtMidiIn>(name, kInputClient, errors);
  if (!port) return std::move(port).take_error();
  // System exclusive, timing and active sensing stay filtered, as the library sets by default.
  auto input = std::make_unique<RtInput>(std::move(*port), std::move(errors), std::move(handler));
  // The handler may be called from here on, even before this function has returned.
  input->start();
  return std::unique_ptr<MidiInput>(std::move(input));
}

Result<std::unique_ptr<MidiOutput>> open_midi_output(const std::string& name) {
  if (FakeMidi* f = fake()) {
    const FakeMidi::Setup setup = f->setup();
    if (!listed(setup.outputs, name)) return fail("the port is gone");
    if (listed(setup.busy, name)) return fail("the port is in use by another program");
    return std::unique_ptr<MidiOutput>(std::make_unique<FakeOutput>(*f, name));
  }
  std::unique_ptr<ErrorSink> errors;
  auto port = open_rt<RtMidiOut>(name, kOutputClient, errors);
  if (!port) return std::move(port).take_error();
  return std::unique_ptr<MidiOutput>(std::make_unique<RtOutput>(std::move(*port), std::move(errors)));
}

// ---- the fake ----------------------------------------------------------------------------

Result<FakeMidi::Setup> FakeMidi::from_text(std::string_view text) {
  Setup setup;
  for (const std::string& field : split(text, ';')) {
    if (field.empty()) continue;
    const std::size_t eq = field.find('=');
    if (eq == std::string::npos) return fail("MELVARK_FAKE_MIDI: '{}' has no '='", field);
    // Only the first '=' parts key from value, so a path may contain more of them.
    const std::string key = field.substr(0, eq);
    const std::string value = field.substr(eq + 1);
    if (key == "in") {
      setup.inputs = split(value, '|');
    } else if (key == "out") {
      setup.outputs = split(value, '|');
    } else if (key == "busy") {
      setup.busy = split(value, '|');
    } else if (key == "log") {
      setup.log_path = value;
    } else if (key == "script") {
      std::ifstream in(value);
      if (!in) return fail("MELVARK_FAKE_MIDI: cannot read '{}'", value);
      std::string line;
      // One message to a line, seconds and then hex bytes: "0.5 90 3C 40" is three bytes at half a
      // second. A line that does not begin with a number, such as an empty one, is skipped.
      while (std::getline(in, line)) {
        std::istringstream words(line);
        double seconds = 0;
        if (!(words >> seconds)) continue;
        std::vector<uint8_t> bytes;
        std::string word;
        while (words >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
        setup.script.emplace_back(seconds, std::move(bytes));
      }
    } else {
      return fail("MELVARK_FAKE_MIDI: unknown field '{}'", key);
    }
  }
  return setup;
}

// Puts `setup` in place and forgets what was sent. Inputs already open stay registered, with the
// script they were opened with.
FakeMidi& FakeMidi::install(Setup setup) {
  {
    std::lock_guard lock(fake_lock);
    env_checked = true;
    // An existing instance is kept and only refilled, since open fake ports hold references to it.
    if (!fake_instance) fake_instance = std::make_unique<FakeMidi>();
  }
  FakeMidi& f = *fake_instance;
  std::lock_guard lock(f.mutex_);
  f.setup_ = std::move(setup);
  f.sent_.clear();
  return f;
}

FakeMidi* FakeMidi::active() { return fake(); }

FakeMidi::Setup FakeMidi::setup() const {
  std::lock_guard lock(mutex_);
  return setup_;
}

void FakeMidi::add(Listener* listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(listener);
}

// Takes `delivery_` before `mutex_`, in the same order as `play`; the opposite order could lock
// both threads up.
void FakeMidi::remove(Listener* listener) {
  std::lock_guard delivering(delivery_);  // no handler of it runs once this returns
  std::lock_guard lock(mutex_);
  std::erase(listeners_, listener);
}

void FakeMidi::play(const std::string& port, std::vector<uint8_t> bytes) {
  // Handlers run outside the lock: a thru handler sends on an output, which records here.
  std::lock_guard delivering(delivery_);
  std::vector<Listener*> targets;
  {
    std::lock_guard lock(mutex_);
    for (Listener* l : listeners_) {
      if (l->port == port) targets.push_back(l);
    }
  }
  // The pointers are still good without `mutex_`, because `remove` has to wait for `delivery_`,
  // held until the last handler is done.
  for (Listener* l : targets) l->handler(bytes);
}

std::vector<FakeMidi::Sent> FakeMidi::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

int FakeMidi::open_inputs(const std::string& port) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(listeners_.begin(), listeners_.end(),
                                        [&](const Listener* l) { return l->port == port; }));
}

void FakeMidi::record(const std::string& port, std::span<const uint8_t> bytes,
                      std::chrono::steady_clock::time_point opened) {
  const auto now = SteadyClock::now();
  std::lock_guard lock(mutex_);
  sent_.push_back({port, now, {bytes.begin(), bytes.end()}});
  // Written under the lock, so lines of several outputs do not mix. A message sent 1.25 s after
  // its output was opened reads "1.250000 Synth 90 3C 40".
  if (!setup_.log_path.empty()) {
    std::ofstream log(setup_.log_path, std::ios::app);
    log << fmt::format("{:.6f} {} {}\n", std::chrono::duration<double>(now - opened).count(), port,
                       hex_bytes(bytes));
  }
}

}  // namespace melvark::platform
