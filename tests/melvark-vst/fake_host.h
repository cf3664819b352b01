// A small VST3 host for the plug-in's tests and bench: it loads the built bundle as a host does
// (dlopen and ModuleEntry on Linux, LoadLibraryW and InitDll on Windows, then GetPluginFactory),
// and offers the host objects a plug-in is handed: the host application, event lists, parameter
// changes and a process block with its buffers.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "melvark-vst/vst_abi.h"

namespace melvark::testing {

namespace vst = melvark::vst;

// Where the module lies inside its bundle, and the functions it exports, on each system.
#if defined(_WIN32)
inline constexpr const char* kModuleInBundle = "/Corvane.vst3/Contents/x86_64-win/Corvane.vst3";
inline const std::set<std::string> kEntryPoints = {"GetPluginFactory", "InitDll", "ExitDll"};
#else
inline constexpr const char* kModuleInBundle = "/Corvane.vst3/Contents/x86_64-linux/Corvane.so";
inline const std::set<std::string> kEntryPoints = {"GetPluginFactory", "ModuleEntry", "ModuleExit"};
#endif

// The loaded module; unloaded at the end (after the module's exit function).
class Bundle {
 public:
#if defined(_WIN32)
  explicit Bundle(const char* path) {
    const std::string narrow(path);
    std::wstring wide(narrow.begin(), narrow.end());  // the build's paths are ASCII
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    handle_ = ::LoadLibraryW(wide.c_str());
    if (!handle_) {
      error_ = "LoadLibraryW failed with error " + std::to_string(::GetLastError());
      return;
    }
    get_factory_ = reinterpret_cast<vst::IPluginFactory* (*)()>(
        reinterpret_cast<void*>(::GetProcAddress(handle_, "GetPluginFactory")));
    init_ = reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(::GetProcAddress(handle_, "InitDll")));
    exit_ = reinterpret_cast<bool (*)()>(reinterpret_cast<void*>(::GetProcAddress(handle_, "ExitDll")));
    entered_ = init_ && init_();
  }
  ~Bundle() {
    if (exit_ && entered_) exit_();
    if (handle_) ::FreeLibrary(handle_);
  }
  bool loaded() const { return handle_ && get_factory_ && init_ && exit_ && entered_; }
  // The names in the loaded module's export table.
  std::set<std::string> exports() const {
    std::set<std::string> names;
    if (!handle_) return names;
    const auto* base = reinterpret_cast<const unsigned char*>(handle_);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0) return names;
    const auto* table = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* name_rvas = reinterpret_cast<const DWORD*>(base + table->AddressOfNames);
    for (DWORD i = 0; i < table->NumberOfNames; ++i) {
      names.insert(reinterpret_cast<const char*>(base + name_rvas[i]));
    }
    return names;
  }
#else
  explicit Bundle(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle_) {
      error_ = dlerror();
      return;
    }
    get_factory_ = reinterpret_cast<vst::IPluginFactory* (*)()>(dlsym(handle_, "GetPluginFactory"));
    entry_ = reinterpret_cast<bool (*)(void*)>(dlsym(handle_, "ModuleEntry"));
    exit_ = reinterpret_cast<bool (*)()>(dlsym(handle_, "ModuleExit"));
    entered_ = entry_ && entry_(handle_);
  }
  ~Bundle() {
    if (exit_ && entered_) exit_();
    if (handle_) dlclose(handle_);
  }
  bool loaded() const { return handle_ && get_factory_ && entry_ && exit_ && entered_; }
#endif
  Bundle(const Bundle&) = delete;
  Bundle& operator=(const Bundle&) = delete;

  const std::string& error() const { return error_; }
  // A new factory, owned by the caller (count 1).
  vst::IPluginFactory* factory() const { return get_factory_(); }

 private:
#if defined(_WIN32)
  HMODULE handle_ = nullptr;
  bool (*init_)() = nullptr;
#else
  void* handle_ = nullptr;
  bool (*entry_)(void*) = nullptr;
#endif
  std::string error_;
  vst::IPluginFactory* (*get_factory_)() = nullptr;
  bool (*exit_)() = nullptr;
  bool entered_ = false;
};

// Host objects live on the test's stack: their counts are kept but never free them.
template <class I>
class Counted : public I {
 public:
  vst::tresult queryInterface(const vst::TUID iid, void** obj) override {
    if (vst::kFUnknownIid.matches(iid) || own_iid().matches(iid)) {
      *obj = static_cast<I*>(this);
      ++refs;
      return vst::kResultOk;
    }
    return vst::kNoInterface;
  }
  uint32_t addRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t release() override { return static_cast<uint32_t>(--refs); }
  virtual const vst::Uid& own_iid() const = 0;
  int refs = 1;
};

class FakeHostApp final : public Counted<vst::IHostApplication> {
 public:
  explicit FakeHostApp(std::u16string name) : name_(std::move(name)) {}
  const vst::Uid& own_iid() const override { return vst::kIHostApplicationIid; }
  vst::tresult getName(vst::String128 name) override {
    std::memset(name, 0, sizeof(vst::String128));
    std::memcpy(name, name_.data(), std::min<std::size_t>(name_.size(), 128) * sizeof(char16_t));
    return vst::kResultOk;
  }
  vst::tresult createInstance(vst::TUID, vst::TUID, void**) override { return vst::kNotImplemented; }

 private:
  std::u16string name_;
};

class FakeEvents final : public Counted<vst::IEventList> {
 public:
  const vst::Uid& own_iid() const override { return vst::kIEventListIid; }
  int32_t getEventCount() override { return static_cast<int32_t>(events.size()); }
  vst::tresult getEvent(int32_t index, vst::Event& e) override {
    if (index < 0 || index >= getEventCount() || index == broken) return vst::kResultFalse;
    e = events[static_cast<std::size_t>(index)];
    return vst::kResultOk;
  }
  vst::tresult addEvent(vst::Event& e) override {
    events.push_back(e);
    return vst::kResultOk;
  }

  void note_on(int32_t offset, int16_t channel, int16_t pitch, float velocity) {
    vst::Event e{};
    e.sampleOffset = offset;
    e.type = vst::kNoteOnEvent;
    e.noteOn = {channel, pitch, 0.0f, velocity, 0, -1};
    events.push_back(e);
  }
  void note_off(int32_t offset, int16_t channel, int16_t pitch) {
    vst::Event e{};
    e.sampleOffset = offset;
    e.type = vst::kNoteOffEvent;
    e.noteOff = {channel, pitch, 0.0f, -1, 0.0f};
    events.push_back(e);
  }

  std::vector<vst::Event> events;
  int32_t broken = -1;  // an index whose fetch fails
};

class FakeQueue final : public Counted<vst::IParamValueQueue> {
 public:
  explicit FakeQueue(vst::ParamID id) : id_(id) {}
  const vst::Uid& own_iid() const override { return vst::kIParamValueQueueIid; }
  vst::ParamID getParameterId() override { return id_; }
  int32_t getPointCount() override { return static_cast<int32_t>(points.size()); }
  vst::tresult getPoint(int32_t index, int32_t& offset, vst::ParamValue& value) override {
    if (index < 0 || index >= getPointCount()) return vst::kResultFalse;
    offset = points[static_cast<std::size_t>(index)].first;
    value = points[static_cast<std::size_t>(index)].second;
    return vst::kResultOk;
  }
  vst::tresult addPoint(int32_t offset, vst::ParamValue value, int32_t& index) override {
    index = getPointCount();
    points.emplace_back(offset, value);
    return vst::kResultOk;
  }

  std::vector<std::pair<int32_t, double>> points;

 private:
  vst::ParamID id_;
};

class FakeChanges final : public Counted<vst::IParameterChanges> {
 public:
  const vst::Uid& own_iid() const override { return vst::kIParameterChangesIid; }
  int32_t getParameterCount() override { return static_cast<int32_t>(queues.size()); }
  vst::IParamValueQueue* getParameterData(int32_t index) override {
    return index >= 0 && index < getParameterCount() ? &queues[static_cast<std::size_t>(index)] : nullptr;
  }
  vst::IParamValueQueue* addParameterData(const vst::ParamID& id, int32_t& index) override {
    index = getParameterCount();
    queues.emplace_back(id);
    return &queues.back();
  }

  void point(vst::ParamID id, int32_t offset, double value) {
    queues.emplace_back(id);
    queues.back().points.emplace_back(offset, value);
  }

  std::vector<FakeQueue> queues;
};

// A stream over bytes in memory, as hosts hand state to a plug-in. `piece` caps each read and
// write (hosts may move fewer bytes than asked); `fail_writes` refuses every write; `overread`
// reports more bytes read than were asked for, which breaks the stream's contract.
class MemoryStream final : public Counted<vst::IBStream> {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::string text) : bytes(std::move(text)) {}
  const vst::Uid& own_iid() const override { return vst::kIBStreamIid; }
  vst::tresult read(void* buffer, int32_t count, int32_t* count_read) override {
    const auto n = static_cast<int32_t>(
        std::min<std::size_t>({static_cast<std::size_t>(std::max(count, 0)), bytes.size() - at, piece}));
    std::memcpy(buffer, bytes.data() + at, static_cast<std::size_t>(n));
    at += static_cast<std::size_t>(n);
    if (count_read) *count_read = overread && n > 0 ? count + 1 : n;
    return vst::kResultOk;
  }
  vst::tresult write(void* buffer, int32_t count, int32_t* written) override {
    if (fail_writes) return vst::kResultFalse;
    const auto n = static_cast<int32_t>(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), piece));
    bytes.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    if (written) *written = n;
    return vst::kResultOk;
  }
  vst::tresult seek(int64_t, int32_t, int64_t*) override { return vst::kNotImplemented; }
  vst::tresult tell(int64_t* pos) override {
    if (pos) *pos = static_cast<int64_t>(at);
    return vst::kResultOk;
  }

  std::string bytes;
  std::size_t at = 0;
  std::size_t piece = SIZE_MAX;
  bool fail_writes = false;
  bool overread = false;
};

// One process call's data with `channels` output buffers of `frames` frames each.
struct Block {
  Block(int channels, int frames)
      : buffers(static_cast<std::size_t>(channels), std::vector<float>(static_cast<std::size_t>(frames))) {
    for (auto& b : buffers) pointers.push_back(b.data());
    bus.numChannels = channels;
    bus.silenceFlags = ~uint64_t{0};
    bus.channelBuffers32 = pointers.data();
    data.symbolicSampleSize = vst::kSample32;
    data.numSamples = frames;
    data.numOutputs = 1;
    data.outputs = &bus;
  }
  // Fills every buffer with `value`, so that what process leaves untouched shows.
  void fill(float value) {
    for (auto& b : buffers) std::fill(b.begin(), b.end(), value);
  }
  // Runs one block with these events and changes (either may be null).
  vst::tresult run(vst::IAudioProcessor& processor, FakeEvents* events = nullptr,
                   FakeChanges* changes = nullptr) {
    data.inputEvents = events;
    data.inputParameterChanges = changes;
    return processor.process(data);
  }

  std::vector<std::vector<float>> buffers;
  std::vector<float*> pointers;
  vst::AudioBusBuffers bus{};
  vst::ProcessData data{};
};

// One plug-in object made through a new factory, as a host makes it, with its component,
// processor and controller faces; all references are let go at the end.
struct Instance {
  explicit Instance(const Bundle& bundle) : factory(bundle.factory()) {
    vst::PClassInfo info{};
    if (!factory || factory->getClassInfo(0, &info) != vst::kResultOk) return;
    std::memcpy(cid, info.cid, 16);
    void* obj = nullptr;
    if (factory->createInstance(cid, vst::kIComponentIid.data(), &obj) != vst::kResultOk) return;
    component = static_cast<vst::IComponent*>(obj);
    if (component->queryInterface(vst::kIAudioProcessorIid.data(), &obj) == vst::kResultOk) {
      processor = static_cast<vst::IAudioProcessor*>(obj);
    }
    if (component->queryInterface(vst::kIEditControllerIid.data(), &obj) == vst::kResultOk) {
      controller = static_cast<vst::IEditController*>(obj);
    }
    if (component->queryInterface(vst::kIMidiMappingIid.data(), &obj) == vst::kResultOk) {
      mapping = static_cast<vst::IMidiMapping*>(obj);
    }
  }
  ~Instance() {
    if (mapping) mapping->release();
    if (controller) controller->release();
    if (processor) processor->release();
    if (component) {
      component->terminate();
      component->release();
    }
    if (factory) factory->release();
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool ready() const { return component && processor && controller && mapping; }
  // setupProcessing at `rate` with blocks of at most `largest` frames, then setActive(true).
  bool start(double rate = 48000.0, int32_t largest = 1024) {
    vst::ProcessSetup setup{0, vst::kSample32, largest, rate};
    return processor->setupProcessing(setup) == vst::kResultOk && component->setActive(1) == vst::kResultOk;
  }

  vst::IPluginFactory* factory = nullptr;
  char cid[16] = {};
  vst::IComponent* component = nullptr;
  vst::IAudioProcessor* processor = nullptr;
  vst::IEditController* controller = nullptr;
  vst::IMidiMapping* mapping = nullptr;
};

// The host's window frame and its run loop, one object as Linux hosts give them: it records the
// timers and descriptors the editor registers and the resizes it asks for. A resize it accepts
// is passed on to the view's onSize, as a host does.
class FakeFrame final : public vst::IPlugFrame, public vst::IRunLoop {
 public:
  vst::tresult queryInterface(const vst::TUID iid, void** obj) override {
    if (vst::kFUnknownIid.matches(iid) || vst::kIPlugFrameIid.matches(iid)) {
      *obj = static_cast<vst::IPlugFrame*>(this);
    } else if (vst::kIRunLoopIid.matches(iid) && offer_run_loop) {
      *obj = static_cast<vst::IRunLoop*>(this);
    } else {
      *obj = nullptr;
      return vst::kNoInterface;
    }
    ++refs;
    return vst::kResultOk;
  }
  uint32_t addRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t release() override { return static_cast<uint32_t>(--refs); }

  vst::tresult resizeView(vst::IPlugView* view, vst::ViewRect* size) override {
    resizes.push_back(*size);
    if (!accept_resize) return vst::kResultFalse;
    return view->onSize(size);
  }
  vst::tresult registerEventHandler(vst::IEventHandler* handler, vst::FileDescriptor fd) override {
    handlers.emplace_back(handler, fd);
    return vst::kResultOk;
  }
  vst::tresult unregisterEventHandler(vst::IEventHandler* handler) override {
    std::erase_if(handlers, [&](const auto& h) { return h.first == handler; });
    return vst::kResultOk;
  }
  vst::tresult registerTimer(vst::ITimerHandler* handler, vst::TimerInterval ms) override {
    timers.emplace_back(handler, ms);
    return vst::kResultOk;
  }
  vst::tresult unregisterTimer(vst::ITimerHandler* handler) override {
    std::erase_if(timers, [&](const auto& t) { return t.first == handler; });
    return vst::kResultOk;
  }

  // One turn of the host's loop: every descriptor's handler, then every timer.
  void turn() {
    for (auto [handler, fd] : std::vector(handlers)) handler->onFDIsSet(fd);
    for (auto [handler, ms] : std::vector(timers)) handler->onTimer();
  }

  int refs = 1;
  bool offer_run_loop = true;
  bool accept_resize = true;
  std::vector<vst::ViewRect> resizes;
  std::vector<std::pair<vst::IEventHandler*, vst::FileDescriptor>> handlers;
  std::vector<std::pair<vst::ITimerHandler*, vst::TimerInterval>> timers;
};

// The host's component handler with its second face: it records the edits and dirty marks.
class FakeHandler final : public vst::IComponentHandler, public vst::IComponentHandler2 {
 public:
  vst::tresult queryInterface(const vst::TUID iid, void** obj) override {
    if (vst::kFUnknownIid.matches(iid) || vst::kIComponentHandlerIid.matches(iid)) {
      *obj = static_cast<vst::IComponentHandler*>(this);
    } else if (vst::kIComponentHandler2Iid.matches(iid)) {
      *obj = static_cast<vst::IComponentHandler2*>(this);
    } else {
      *obj = nullptr;
      return vst::kNoInterface;
    }
    ++refs;
    return vst::kResultOk;
  }
  uint32_t addRef() override { return static_cast<uint32_t>(++refs); }
  uint32_t release() override { return static_cast<uint32_t>(--refs); }
  vst::tresult beginEdit(vst::ParamID) override { return vst::kResultOk; }
  vst::tresult performEdit(vst::ParamID id, vst::ParamValue value) override {
    edits.emplace_back(id, value);
    return vst::kResultOk;
  }
  vst::tresult endEdit(vst::ParamID) override { return vst::kResultOk; }
  vst::tresult restartComponent(int32_t) override { return vst::kResultOk; }
  vst::tresult setDirty(vst::TBool) override {
    ++dirty;
    return vst::kResultOk;
  }
  vst::tresult requestOpenEditor(vst::FIDString) override { return vst::kResultFalse; }
  vst::tresult startGroupEdit() override { return vst::kResultOk; }
  vst::tresult finishGroupEdit() override { return vst::kResultOk; }

  int refs = 1;
  int dirty = 0;
  std::vector<std::pair<vst::ParamID, double>> edits;
};

inline double peak(const std::vector<float>& samples) {
  double p = 0.0;
  for (float s : samples) p = std::max(p, static_cast<double>(std::fabs(s)));
  return p;
}

// A host string as ASCII ('?' for anything else), for comparisons and messages.
inline std::string utf8(const char16_t* text) {
  std::string out;
  for (; *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
  return out;
}

}  // namespace melvark::testing
