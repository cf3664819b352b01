// Our own declarations of the VST3 binary interface, as far as the plug-in and its test harness
// use it, written from the published interface descriptions. Each interface is an abstract class
// whose virtual functions sit in the published order, so its vtable is the one a host calls.
//
// Linux form of the interface: not COM. Strings are char16_t, the result codes have their
// non-COM values, interface identifiers are the four 32-bit words of the published id written
// big-endian one after the other, and calls use the platform's ordinary convention. Structures
// have their natural alignment (no packing on Linux); the static_asserts below pin every size and
// offset a host relies on.
//
// Windows form: COM-compatible. The result codes are the COM HRESULTs and an identifier is laid
// out as a GUID (the first word and the two halves of the second little-endian, the rest as
// written). x86-64 Windows has one calling convention, and the 8-byte packing hosts use there
// gives these structures the same natural layout, so everything else is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace melvark::vst {

using tresult = int32_t;
using TBool = uint8_t;
using char16 = char16_t;
using FIDString = const char*;
using TUID = char[16];
using String128 = char16[128];
using ParamID = uint32_t;
using ParamValue = double;
using SpeakerArrangement = uint64_t;
using MediaType = int32_t;
using BusDirection = int32_t;
using BusType = int32_t;
using UnitID = int32_t;
using Sample32 = float;
using Sample64 = double;

#if defined(_WIN32)
// make_uid reads this flag, so the byte order of the identifiers switches together with the result
// codes; a host needs both in the same form.
inline constexpr bool kComLayout = true;
// Result codes, COM values.
inline constexpr tresult kNoInterface = static_cast<tresult>(0x80004002);
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
// Not negative, unlike the COM failure codes below, so a test for "less than zero" takes it for
// success. Compare with kResultOk instead, as View::attached does.
inline constexpr tresult kResultFalse = 1;
// The literal does not fit a signed 32-bit value, hence the cast; the set top bit makes the code
// negative, which is how COM marks a failure.
inline constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057);
inline constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001);
inline constexpr tresult kInternalError = static_cast<tresult>(0x80004005);
inline constexpr tresult kNotInitialized = static_cast<tresult>(0x8000FFFF);
inline constexpr tresult kOutOfMemory = static_cast<tresult>(0x8007000E);
#else
inline constexpr bool kComLayout = false;
// Result codes, Linux values.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = 0;
inline constexpr tresult kResultFalse = 1;
// From here on the Linux failure codes are small positive numbers, so neither their sign nor their
// value can be carried over to the Windows set; use the names.
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;
#endif

// An interface or class identifier as 16 bytes in the system's order.
struct Uid {
  unsigned char bytes[16];

  // Compares all 16 bytes with memcmp, because zero bytes are ordinary in an identifier
  // (kFUnknownIid starts with eight of them) and a string comparison would stop at the first. A
  // null pointer matches nothing.
  bool matches(const char* tuid) const { return tuid && std::memcmp(bytes, tuid, 16) == 0; }
  // For passing an identifier to queryInterface. The pointer refers to this object's own bytes,
  // with no terminator, and is good only as long as the Uid lives.
  const char* data() const { return reinterpret_cast<const char*>(bytes); }
  friend bool operator==(const Uid&, const Uid&) = default;
};

// Being constexpr, it lets the identifiers below be compile-time constants that need no
// initialization order at load time.
constexpr Uid make_uid(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  Uid u{};
  const uint32_t words[4] = {a, b, c, d};
  for (int w = 0; w < 4; ++w) {
    // The shifts run 24, 16, 8, 0, so the highest byte comes first whatever the processor's own
    // order: 0x7A4D811C is stored as 7A 4D 81 1C.
    for (int i = 0; i < 4; ++i) u.bytes[4 * w + i] = static_cast<unsigned char>(words[w] >> (24 - 8 * i));
  }
  // Only the first two words are rearranged; bytes 8 to 15 are the same on both systems.
  if (kComLayout) {
    // GUID order: Data1 (4 bytes), Data2 and Data3 (2 bytes each) little-endian.
    const unsigned char b[8] = {u.bytes[0], u.bytes[1], u.bytes[2], u.bytes[3],
                                u.bytes[4], u.bytes[5], u.bytes[6], u.bytes[7]};
    const int order[8] = {3, 2, 1, 0, 5, 4, 7, 6};
    // Reads from the copy b, since writing in place would overwrite bytes still to be read. For
    // the words 0x7A4D811C and 0x52114A1F, 7A 4D 81 1C 52 11 4A 1F becomes 1C 81 4D 7A 11 52 1F
    // 4A.
    for (int i = 0; i < 8; ++i) u.bytes[i] = b[order[i]];
  }
  return u;
}

// Interface identifiers.
inline constexpr Uid kFUnknownIid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
// No assertion below covers these values: a mistyped digit still compiles and shows only at run
// time, when a queryInterface for that interface finds nothing.
inline constexpr Uid kIPluginBaseIid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Uid kIPluginFactoryIid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Uid kIPluginFactory2Iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Uid kIPluginFactory3Iid = make_uid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
inline constexpr Uid kIComponentIid = make_uid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Uid kIAudioProcessorIid = make_uid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Uid kIProcessContextRequirementsIid =
    make_uid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
inline constexpr Uid kIEditControllerIid = make_uid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Uid kIEditController2Iid = make_uid(0x7F4EFE59, 0xF3204967, 0xAC27A3AE, 0xAFB63038);
inline constexpr Uid kIMidiMappingIid = make_uid(0xDF0FF9F7, 0x49B74669, 0xB63AB732, 0x7ADBF5E5);
inline constexpr Uid kIConnectionPointIid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Uid kIUnitInfoIid = make_uid(0x3D4BD6B5, 0x913A4FD2, 0xA886E768, 0xA5EB92C1);
inline constexpr Uid kIPlugViewIid = make_uid(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Uid kIHostApplicationIid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Uid kIBStreamIid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Uid kIEventListIid = make_uid(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
inline constexpr Uid kIParameterChangesIid = make_uid(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Uid kIParamValueQueueIid = make_uid(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr Uid kIComponentHandlerIid = make_uid(0x93A0BEA3, 0x0BD045DB, 0x8E890B0C, 0xC1E46AC6);
inline constexpr Uid kIComponentHandler2Iid = make_uid(0xF040B4B3, 0xA36045EC, 0xABCDC045, 0xB4D5A2CC);
inline constexpr Uid kIPlugFrameIid = make_uid(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);
inline constexpr Uid kIRunLoopIid = make_uid(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
inline constexpr Uid kIEventHandlerIid = make_uid(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr Uid kITimerHandlerIid = make_uid(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

// ---- Base and factory ---------------------------------------------------------------------------

class FUnknown {
 public:
  // These three functions fill the first three vtable slots of each interface derived from this
  // one. There is no virtual destructor, because it would take slots of its own and shift what
  // follows; objects are destroyed through release. On success the callee adds a reference for the
  // caller, and the pointer stored must be the base that was asked for, as in
  // View::queryInterface, since each base of an object has its own vtable pointer.
  virtual tresult queryInterface(const TUID iid, void** obj) = 0;
  virtual uint32_t addRef() = 0;
  // Gives back the count that is left. At 0 the object may already be gone, so the caller must not
  // touch it afterwards.
  virtual uint32_t release() = 0;
};

// Factory information flags.
inline constexpr int32_t kFactoryUnicode = 1 << 4;
// Class cardinality.
inline constexpr int32_t kManyInstances = 0x7FFFFFFF;

// The three texts take 64 + 256 + 128 = 448 bytes, which puts flags at 448 and the size at 452.
// Each text needs room for its terminator, so vendor holds at most 63 characters.
struct PFactoryInfo {
  char vendor[64];
  char url[256];
  char email[128];
  int32_t flags;
};

struct PClassInfo {
  // Sixteen raw bytes in the order of Uid, not text: copy them by length, since a string copy
  // would stop at a zero byte.
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
};

// Starts with the very fields of PClassInfo, so the offsets agree up to byte 116, where classFlags
// begins.
struct PClassInfo2 {
  TUID cid;
  int32_t cardinality;
  char category[32];
  char name[64];
  uint32_t classFlags;
  char subCategories[128];
  char vendor[64];
  char version[64];
  char sdkVersion[64];
};

struct PClassInfoW {
  TUID cid;
  int32_t cardinality;
  char category[32];
  // The length counts 16-bit units, so name takes 128 bytes and classFlags moves from 116 to 180.
  // The category texts stay 8-bit in this form too.
  char16 name[64];
  uint32_t classFlags;
  char subCategories[128];
  char16 vendor[64];
  char16 version[64];
  char16 sdkVersion[64];
};

class IPluginFactory : public FUnknown {
 public:
  virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
  virtual int32_t countClasses() = 0;
  virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;
  // Both identifiers are typed as strings but carry 16 raw bytes; compare them with Uid::matches,
  // not as text.
  virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;
};

// Each newer factory extends the one before it, so its added functions come after the old slots
// and one pointer serves hosts that know only the older form.
class IPluginFactory2 : public IPluginFactory {
 public:
  virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;
};

class IPluginFactory3 : public IPluginFactory2 {
 public:
  virtual tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) = 0;
  virtual tresult setHostContext(FUnknown* context) = 0;
};

// Base of both IComponent and IEditController, and not a virtual one. An object that is both, like
// Plugin, holds it twice: a cast to IPluginBase or FUnknown has to name the path, while a single
// override of initialize or terminate serves both.
class IPluginBase : public FUnknown {
 public:
  virtual tresult initialize(FUnknown* context) = 0;
  virtual tresult terminate() = 0;
};

// ---- Host objects ---------------------------------------------------------------------------------

class IBStream : public FUnknown {
 public:
  // The count is signed 32-bit, so larger data goes in pieces. Go by bytes_read for what arrived,
  // which can be less than was asked.
  virtual tresult read(void* buffer, int32_t bytes, int32_t* bytes_read) = 0;
  // The buffer is only read from, yet it is not const in the interface, so constant text needs a
  // const_cast or a copy.
  virtual tresult write(void* buffer, int32_t bytes, int32_t* bytes_written) = 0;
  virtual tresult seek(int64_t pos, int32_t mode, int64_t* result) = 0;
  virtual tresult tell(int64_t* pos) = 0;
};

class IHostApplication : public FUnknown {
 public:
  // String128 as a parameter is just a pointer; the caller must supply all 128 units, because the
  // callee cannot see the size.
  virtual tresult getName(String128 name) = 0;
  virtual tresult createInstance(TUID cid, TUID iid, void** obj) = 0;
};

// Event types of the event list.
inline constexpr uint16_t kNoteOnEvent = 0;
inline constexpr uint16_t kNoteOffEvent = 1;

// The field order differs from NoteOffEvent: velocity lies at byte 8 here, where a note-off has
// its noteId. Read the member that Event::type names.
struct NoteOnEvent {
  int16_t channel;
  int16_t pitch;
  float tuning;
  float velocity;
  int32_t length;
  int32_t noteId;
};

struct NoteOffEvent {
  int16_t channel;
  int16_t pitch;
  float velocity;
  int32_t noteId;
  float tuning;
};

// The largest member of the event union, which sets its size and alignment.
struct NoteExpressionTextEvent {
  // Three 32-bit fields, 4 bytes of padding and an 8-byte pointer make 24 bytes aligned to 8.
  // Without this member the union would be 20 bytes aligned to 4, and Event would shrink from 48
  // bytes to 40, so a host's events would be written past the end of ours.
  uint32_t typeId;
  int32_t noteId;
  uint32_t textLen;
  const char16* text;
};

struct Event {
  int32_t busIndex;
  // Counted in frames from the start of the current block, not from the start of the song.
  int32_t sampleOffset;
  double ppqPosition;
  uint16_t flags;
  uint16_t type;
  // The fields before it end at byte 20; the 8-byte alignment moves the union to 24.
  union {
    NoteOnEvent noteOn;
    NoteOffEvent noteOff;
    NoteExpressionTextEvent noteExpressionText;
  };
};

class IEventList : public FUnknown {
 public:
  virtual int32_t getEventCount() = 0;
  virtual tresult getEvent(int32_t index, Event& e) = 0;
  virtual tresult addEvent(Event& e) = 0;
};

// Holds the points of one parameter within one block. Values are normalized, 0 to 1, and offsets
// count frames from the block's start.
class IParamValueQueue : public FUnknown {
 public:
  virtual ParamID getParameterId() = 0;
  virtual int32_t getPointCount() = 0;
  virtual tresult getPoint(int32_t index, int32_t& sample_offset, ParamValue& value) = 0;
  // Here index is an output, the place the new point got, whereas getPoint takes it as an input.
  virtual tresult addPoint(int32_t sample_offset, ParamValue value, int32_t& index) = 0;
};

class IParameterChanges : public FUnknown {
 public:
  virtual int32_t getParameterCount() = 0;
  // Returns the queue itself and not a result code, so a null pointer is the only sign of failure;
  // test it before use.
  virtual IParamValueQueue* getParameterData(int32_t index) = 0;
  virtual IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) = 0;
};

class IComponentHandler : public FUnknown {
 public:
  // One edit is beginEdit, one or more performEdit calls, then endEdit, all with the same id, so
  // that the host can record it as a single gesture. performEdit takes the normalized value.
  virtual tresult beginEdit(ParamID id) = 0;
  virtual tresult performEdit(ParamID id, ParamValue value) = 0;
  virtual tresult endEdit(ParamID id) = 0;
  virtual tresult restartComponent(int32_t flags) = 0;
};

// Not derived from IComponentHandler: a handler has to be asked for it through queryInterface, may
// not offer it, and the reference gained must be released.
class IComponentHandler2 : public FUnknown {
 public:
  virtual tresult setDirty(TBool state) = 0;
  virtual tresult requestOpenEditor(FIDString name) = 0;
  virtual tresult startGroupEdit() = 0;
  virtual tresult finishGroupEdit() = 0;
};

// ---- Editor view ----------------------------------------------------------------------------------

// The platform type of an X11 parent window: `attached` gets its window id as the pointer value.
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";
inline constexpr const char* kPlatformTypeHWND = "HWND";

// Holds edges, not a size: the width is right - left. Subtract in 64 bits, as constrained does,
// because two 32-bit edges can lie further apart than 32 bits hold.
struct ViewRect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Needed ahead of its definition because IPlugView::setFrame and IPlugFrame::resizeView name each
// other's class.
class IPlugFrame;

class IPlugView : public FUnknown {
 public:
  virtual tresult isPlatformTypeSupported(FIDString type) = 0;
  // The type decides how parent is to be read, so check it first. On X11 the pointer is a number
  // in disguise and must never be dereferenced.
  virtual tresult attached(void* parent, FIDString type) = 0;
  virtual tresult removed() = 0;
  virtual tresult onWheel(float distance) = 0;
  virtual tresult onKeyDown(char16 key, int16_t key_code, int16_t modifiers) = 0;
  virtual tresult onKeyUp(char16 key, int16_t key_code, int16_t modifiers) = 0;
  virtual tresult getSize(ViewRect* size) = 0;
  virtual tresult onSize(ViewRect* new_size) = 0;
  virtual tresult onFocus(TBool state) = 0;
  // Comes before attached on Linux, where the view gets its run loop from the frame. A null frame
  // takes the earlier one away.
  virtual tresult setFrame(IPlugFrame* frame) = 0;
  virtual tresult canResize() = 0;
  // The rectangle is both question and answer: the view overwrites it with the nearest size it
  // accepts.
  virtual tresult checkSizeConstraint(ViewRect* rect) = 0;
};

class IPlugFrame : public FUnknown {
 public:
  // Only a request. The host may call the view's onSize before this returns, so call it with no
  // lock held and the view's state settled.
  virtual tresult resizeView(IPlugView* view, ViewRect* new_size) = 0;
};

// The host's run loop on Linux, asked of the IPlugFrame: the editor's timers and the file
// descriptors it waits on run on the host's UI thread through it.
using FileDescriptor = int;
using TimerInterval = uint64_t;  // milliseconds

class IEventHandler : public FUnknown {
 public:
  virtual void onFDIsSet(FileDescriptor fd) = 0;
};

class ITimerHandler : public FUnknown {
 public:
  virtual void onTimer() = 0;
};

class IRunLoop : public FUnknown {
 public:
  // Keep the descriptor open until the handler is unregistered; View::close therefore unregisters
  // before it destroys the editor that owns the connection.
  virtual tresult registerEventHandler(IEventHandler* handler, FileDescriptor fd) = 0;
  // Takes the handler alone, without the descriptor, so pass the same interface pointer that was
  // registered.
  virtual tresult unregisterEventHandler(IEventHandler* handler) = 0;
  virtual tresult registerTimer(ITimerHandler* handler, TimerInterval milliseconds) = 0;
  virtual tresult unregisterTimer(ITimerHandler* handler) = 0;
};

// ---- Component and processor ------------------------------------------------------------------

inline constexpr MediaType kAudio = 0;
inline constexpr MediaType kEvent = 1;
inline constexpr BusDirection kInput = 0;
inline constexpr BusDirection kOutput = 1;
inline constexpr BusType kMain = 0;
inline constexpr uint32_t kDefaultActive = 1 << 0;
// One bit for each speaker: 3 is bits 0 and 1, two channels.
inline constexpr SpeakerArrangement kStereo = 3;  // left and right speakers
// The sample size codes are names, not byte counts; they tell which pointer of AudioBusBuffers is
// in use.
inline constexpr int32_t kSample32 = 0;
inline constexpr int32_t kSample64 = 1;
// Process modes: in real time, ahead of time (prefetch), and offline, where the host waits for
// every block (an export).
inline constexpr int32_t kRealtime = 0;
inline constexpr int32_t kPrefetch = 1;
inline constexpr int32_t kOffline = 2;
inline constexpr uint32_t kInfiniteTail = 0xFFFFFFFF;

struct BusInfo {
  MediaType mediaType;
  BusDirection direction;
  int32_t channelCount;
  String128 name;
  BusType busType;
  uint32_t flags;
};

struct RoutingInfo {
  MediaType mediaType;
  int32_t busIndex;
  int32_t channel;
};

class IComponent : public IPluginBase {
 public:
  virtual tresult getControllerClassId(TUID class_id) = 0;
  virtual tresult setIoMode(int32_t mode) = 0;
  virtual int32_t getBusCount(MediaType type, BusDirection dir) = 0;
  virtual tresult getBusInfo(MediaType type, BusDirection dir, int32_t index, BusInfo& bus) = 0;
  virtual tresult getRoutingInfo(RoutingInfo& in_info, RoutingInfo& out_info) = 0;
  virtual tresult activateBus(MediaType type, BusDirection dir, int32_t index, TBool state) = 0;
  virtual tresult setActive(TBool state) = 0;
  // IEditController has setState and getState with the same signatures. In a class derived from
  // both, one override would fill both vtables, which is why ComponentHalf and ControllerHalf
  // forward them under separate names.
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
};

// Three 32-bit fields end at byte 12, and 4 bytes of padding bring sampleRate to 16.
// maxSamplesPerBlock is the upper bound for ProcessData::numSamples.
struct ProcessSetup {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t maxSamplesPerBlock;
  double sampleRate;
};

struct AudioBusBuffers {
  int32_t numChannels;
  // Bit n stands for channel n and is set when that channel holds only silence.
  uint64_t silenceFlags;
  // ProcessData::symbolicSampleSize says which member is valid. Either one points to an array of
  // numChannels pointers, one buffer per channel.
  union {
    Sample32** channelBuffers32;
    Sample64** channelBuffers64;
  };
};

// Left incomplete: ProcessData holds only a pointer to it, so its layout is not needed and its
// fields cannot be read here.
struct ProcessContext;

// Five 32-bit fields and 4 bytes of padding, then seven pointers: 24 + 7 x 8 = 80 bytes. What it
// points to is the host's and is valid only during the process call. A block may have no samples
// when the host just delivers parameter changes.
struct ProcessData {
  int32_t processMode;
  int32_t symbolicSampleSize;
  int32_t numSamples;
  int32_t numInputs;
  int32_t numOutputs;
  AudioBusBuffers* inputs;
  AudioBusBuffers* outputs;
  IParameterChanges* inputParameterChanges;
  IParameterChanges* outputParameterChanges;
  IEventList* inputEvents;
  IEventList* outputEvents;
  ProcessContext* processContext;
};

class IAudioProcessor : public FUnknown {
 public:
  virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t num_ins,
                                     SpeakerArrangement* outputs, int32_t num_outs) = 0;
  virtual tresult getBusArrangement(BusDirection dir, int32_t index, SpeakerArrangement& arr) = 0;
  virtual tresult canProcessSampleSize(int32_t symbolic_sample_size) = 0;
  virtual uint32_t getLatencySamples() = 0;
  virtual tresult setupProcessing(ProcessSetup& setup) = 0;
  virtual tresult setProcessing(TBool state) = 0;
  virtual tresult process(ProcessData& data) = 0;
  virtual uint32_t getTailSamples() = 0;
};

class IProcessContextRequirements : public FUnknown {
 public:
  virtual uint32_t getProcessContextRequirements() = 0;
};

// ---- Controller ---------------------------------------------------------------------------------

// Parameter flags.
inline constexpr int32_t kCanAutomate = 1 << 0;
inline constexpr int32_t kIsHidden = 1 << 4;

struct ParameterInfo {
  ParamID id;
  String128 title;
  String128 shortTitle;
  String128 units;
  // 0 means continuous, 1 an on/off switch, and n means n + 1 distinct values.
  int32_t stepCount;
  ParamValue defaultNormalizedValue;
  UnitID unitId;
  int32_t flags;
};

class IEditController : public IPluginBase {
 public:
  virtual tresult setComponentState(IBStream* state) = 0;
  virtual tresult setState(IBStream* state) = 0;
  virtual tresult getState(IBStream* state) = 0;
  virtual int32_t getParameterCount() = 0;
  virtual tresult getParameterInfo(int32_t index, ParameterInfo& info) = 0;
  virtual tresult getParamStringByValue(ParamID id, ParamValue value, String128 text) = 0;
  virtual tresult getParamValueByString(ParamID id, char16* text, ParamValue& value) = 0;
  virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue value) = 0;
  virtual ParamValue plainParamToNormalized(ParamID id, ParamValue value) = 0;
  virtual ParamValue getParamNormalized(ParamID id) = 0;
  virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;
  virtual tresult setComponentHandler(IComponentHandler* handler) = 0;
  // The caller receives the view with one reference to release; View starts its count at 1 for
  // this.
  virtual IPlugView* createView(FIDString name) = 0;
};

class IMidiMapping : public FUnknown {
 public:
  // The event list has no ordinary MIDI controller input, so the host asks here which parameter a
  // controller drives and sends its moves as parameter points.
  virtual tresult getMidiControllerAssignment(int32_t bus_index, int16_t channel,
                                              int16_t controller, ParamID& id) = 0;
};

// ---- Layout pins ----------------------------------------------------------------------------------

static_assert(sizeof(Uid) == 16);
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(offsetof(PFactoryInfo, flags) == 448);
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20 &&
              offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116 && offsetof(PClassInfo2, subCategories) == 120 &&
              offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, version) == 312 &&
              offsetof(PClassInfo2, sdkVersion) == 376);
static_assert(sizeof(PClassInfoW) == 696);
static_assert(offsetof(PClassInfoW, name) == 52 && offsetof(PClassInfoW, classFlags) == 180 &&
              offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312 &&
              offsetof(PClassInfoW, version) == 440 && offsetof(PClassInfoW, sdkVersion) == 568);
static_assert(sizeof(BusInfo) == 276);
static_assert(offsetof(BusInfo, name) == 12 && offsetof(BusInfo, busType) == 268 &&
              offsetof(BusInfo, flags) == 272);
static_assert(sizeof(RoutingInfo) == 12);
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, silenceFlags) == 8 &&
              offsetof(AudioBusBuffers, channelBuffers32) == 16);
// This size needs 8-byte pointers, so a 32-bit build stops here instead of misreading the host's
// data.
static_assert(sizeof(ProcessData) == 80);
static_assert(offsetof(ProcessData, numOutputs) == 16 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, outputs) == 32 && offsetof(ProcessData, inputParameterChanges) == 40 &&
              offsetof(ProcessData, outputParameterChanges) == 48 &&
              offsetof(ProcessData, inputEvents) == 56 && offsetof(ProcessData, outputEvents) == 64 &&
              offsetof(ProcessData, processContext) == 72);
static_assert(sizeof(NoteOnEvent) == 20 && sizeof(NoteOffEvent) == 16);
static_assert(sizeof(Event) == 48);
static_assert(offsetof(Event, sampleOffset) == 4 && offsetof(Event, ppqPosition) == 8 &&
              offsetof(Event, flags) == 16 && offsetof(Event, type) == 18 && offsetof(Event, noteOn) == 24);
static_assert(offsetof(NoteOnEvent, velocity) == 8 && offsetof(NoteOnEvent, noteId) == 16);
// Three texts of 256 bytes after the id end at 772; with stepCount the double lands on 776, a
// multiple of 8, so no padding is needed.
static_assert(sizeof(ParameterInfo) == 792);
static_assert(offsetof(ParameterInfo, title) == 4 && offsetof(ParameterInfo, shortTitle) == 260 &&
              offsetof(ParameterInfo, units) == 516 && offsetof(ParameterInfo, stepCount) == 772 &&
              offsetof(ParameterInfo, defaultNormalizedValue) == 776 &&
              offsetof(ParameterInfo, unitId) == 784 && offsetof(ParameterInfo, flags) == 788);
static_assert(sizeof(ViewRect) == 16 && offsetof(ViewRect, right) == 8);
// One vtable pointer per interface, nothing else.
static_assert(sizeof(IComponent) == sizeof(void*) && sizeof(IPluginFactory3) == sizeof(void*));
// A data member or a second base in an interface would enlarge it and fail here, before it could
// shift what a host finds behind the pointer.
static_assert(sizeof(IPlugView) == sizeof(void*) && sizeof(IRunLoop) == sizeof(void*));

}  // namespace melvark::vst
