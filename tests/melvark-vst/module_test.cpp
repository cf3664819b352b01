// The bundle as a host scans it: its exports, its factory and class records, and what its objects
// answer to interface queries.
#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>

#include "fake_host.h"

#if defined(_WIN32)
#include <tlhelp32.h>
#endif

namespace melvark::testing {
namespace {

[[maybe_unused]] std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    std::size_t got = 0;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    pclose(pipe);
  }
  return out;
}

class Module : public ::testing::Test {
 protected:
  Bundle bundle{MELVARK_VST_MODULE};
};

// Only the three entry points are visible: everything the module carries stays private to it.
#if defined(_WIN32)
TEST_F(Module, ExportsOnlyTheThreeEntryPoints) {
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
  EXPECT_EQ(bundle.exports(), kEntryPoints);
}
#else
// The module's dynamic symbols that nm lists with `which` (--defined-only, --undefined-only).
std::set<std::string> dynamic_symbols(const char* which) {
  const std::string listing = run(std::string("nm -D ") + which + " '" + MELVARK_VST_MODULE + "' 2>&1");
  std::set<std::string> names;
  std::size_t start = 0;
  while (start < listing.size()) {
    const std::size_t end = listing.find('\n', start);
    const std::string line = listing.substr(start, end - start);
    if (const std::size_t space = line.rfind(' '); space != std::string::npos) {
      std::string name = line.substr(space + 1);
      name = name.substr(0, name.find('@'));  // without its version
      names.insert(name);
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return names;
}

TEST(ModuleFile, ExportsOnlyTheThreeEntryPoints) {
  if (run("command -v nm").empty()) GTEST_SKIP() << "nm (binutils) is not installed";
  EXPECT_EQ(dynamic_symbols("--defined-only"), kEntryPoints);
}

// The transforms carry their own FFTW bound to the program's sincos: a shared FFTW in a host's
// process would take the C library's, and the plug-in's sound would differ from the console
// tool's in its last bits.
TEST(ModuleFile, TakesNeitherFftwNorSincosFromTheHostsProcess) {
  if (run("command -v nm").empty()) GTEST_SKIP() << "nm (binutils) is not installed";
  const std::set<std::string> imports = dynamic_symbols("--undefined-only");
  ASSERT_FALSE(imports.empty()) << "nm listed no imports of " << MELVARK_VST_MODULE;
  for (const std::string& name : imports) {
    EXPECT_NE(name, "sincos");
    EXPECT_NE(name.rfind("fftw", 0), 0u) << name;
  }
}
#endif

#if defined(_WIN32)
// The threads of this process, by id.
std::set<DWORD> threads_now() {
  std::set<DWORD> ids;
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more; more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) ids.insert(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
  return ids;
}

// Once the host has let every object go and called ExitDll, no thread the plug-in started is
// left: Windows stops such threads wherever they are when the process ends, before the module's
// static destructors run, and a destructor that then waits for one of them never returns.
TEST(ModuleExit, NoThreadOfThePluginOutlivesItsObjectsAndExitDll) {
  const std::set<DWORD> before = threads_now();
  ASSERT_FALSE(before.empty());
  {
    Bundle module(MELVARK_VST_MODULE);
    ASSERT_TRUE(module.loaded()) << module.error();
    for (int round = 0; round < 2; ++round) {  // a second object after the first is gone
      Instance plugin(module);
      ASSERT_TRUE(plugin.ready() && plugin.start());
      Block block(2, 512);
      for (int b = 0; b < 40; ++b) {
        FakeEvents events;
        if (b == 1) events.note_on(0, 0, 60, 0.8f);
        ASSERT_EQ(block.run(*plugin.processor, &events), vst::kResultOk);
      }
      MemoryStream saved;
      ASSERT_EQ(plugin.component->getState(&saved), vst::kResultOk);
      EXPECT_GT(threads_now().size(), before.size());  // the plug-in's threads are at work
    }
  }  // ExitDll, then FreeLibrary (the module stays loaded)
  std::set<DWORD> left;
  for (DWORD id : threads_now()) {
    if (!before.count(id)) left.insert(id);
  }
  EXPECT_TRUE(left.empty()) << left.size() << " threads started by the plug-in are still there";
  // No editor's window class is left registered after ExitDll.
  const HMODULE module = ::GetModuleHandleW(L"Corvane.vst3");
  ASSERT_NE(module, nullptr);
  wchar_t name[64];
  std::swprintf(name, 64, L"CorvaneView%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(module)));
  WNDCLASSEXW info{};
  info.cbSize = sizeof info;
  EXPECT_FALSE(::GetClassInfoExW(module, name, &info));
}
#endif

TEST_F(Module, LoadsAndEntersWhereTheBundleLayoutPutsIt) {
  EXPECT_NE(std::string(MELVARK_VST_MODULE).find(kModuleInBundle), std::string::npos);
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
}

TEST_F(Module, EveryCallMakesAFactoryOfItsOwnWithCountOne) {
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
  vst::IPluginFactory* a = bundle.factory();
  vst::IPluginFactory* b = bundle.factory();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->addRef(), 2u);
  EXPECT_EQ(a->release(), 1u);
  EXPECT_EQ(b->release(), 0u);
  EXPECT_EQ(a->release(), 0u);
}

TEST_F(Module, FactoryAnswersItsThreeInterfacesWithOnePointer) {
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
  vst::IPluginFactory* factory = bundle.factory();
  for (const vst::Uid& iid : {vst::kFUnknownIid, vst::kIPluginFactoryIid, vst::kIPluginFactory2Iid,
                              vst::kIPluginFactory3Iid}) {
    void* obj = nullptr;
    ASSERT_EQ(factory->queryInterface(iid.data(), &obj), vst::kResultOk);
    EXPECT_EQ(obj, factory);
    EXPECT_EQ(factory->release(), 1u);  // the query raised the count by one
  }
  void* untouched = &bundle;
  EXPECT_EQ(factory->queryInterface(vst::kIComponentIid.data(), &untouched), vst::kNoInterface);
  EXPECT_EQ(untouched, &bundle);
  factory->release();
}

TEST_F(Module, ClassRecordInEveryForm) {
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
  vst::IPluginFactory* factory = bundle.factory();
  void* obj = nullptr;
  ASSERT_EQ(factory->queryInterface(vst::kIPluginFactory3Iid.data(), &obj), vst::kResultOk);
  auto* factory3 = static_cast<vst::IPluginFactory3*>(obj);

  vst::PFactoryInfo factory_info{};
  ASSERT_EQ(factory->getFactoryInfo(&factory_info), vst::kResultOk);
  EXPECT_STREQ(factory_info.vendor, "Quorline");
  EXPECT_EQ(factory_info.flags, vst::kFactoryUnicode);
  EXPECT_EQ(factory->getFactoryInfo(nullptr), vst::kInvalidArgument);
  EXPECT_EQ(factory->countClasses(), 1);

  vst::PClassInfo info{};
  ASSERT_EQ(factory->getClassInfo(0, &info), vst::kResultOk);
  EXPECT_EQ(info.cardinality, vst::kManyInstances);
  EXPECT_STREQ(info.category, "Audio Module Class");
  EXPECT_STREQ(info.name, "Corvane");

  vst::PClassInfo2 info2{};
  ASSERT_EQ(factory3->getClassInfo2(0, &info2), vst::kResultOk);
  EXPECT_EQ(std::memcmp(info2.cid, info.cid, 16), 0);
  EXPECT_STREQ(info2.name, "Corvane");
  EXPECT_EQ(info2.classFlags, 0u);
  EXPECT_STREQ(info2.subCategories, "Instrument");
  EXPECT_STREQ(info2.vendor, "Quorline");
  EXPECT_STREQ(info2.version, "1.0.0");
  EXPECT_STREQ(info2.sdkVersion, "VST 3.8.0");

  vst::PClassInfoW wide{};
  std::memset(&wide, 0x55, sizeof wide);  // every field is cleared before it is written
  ASSERT_EQ(factory3->getClassInfoUnicode(0, &wide), vst::kResultOk);
  EXPECT_EQ(std::memcmp(wide.cid, info.cid, 16), 0);
  EXPECT_STREQ(wide.category, "Audio Module Class");
  EXPECT_EQ(utf8(wide.name), "Corvane");
  EXPECT_EQ(wide.name[63], u'\0');
  EXPECT_STREQ(wide.subCategories, "Instrument");
  EXPECT_EQ(utf8(wide.vendor), "Quorline");
  EXPECT_EQ(utf8(wide.version), "1.0.0");
  EXPECT_EQ(utf8(wide.sdkVersion), "VST 3.8.0");
  EXPECT_EQ(wide.sdkVersion[63], u'\0');

  // Index 1 and null records are refused in every form.
  EXPECT_EQ(factory->getClassInfo(1, &info), vst::kInvalidArgument);
  EXPECT_EQ(factory3->getClassInfo2(1, &info2), vst::kInvalidArgument);
  EXPECT_EQ(factory3->getClassInfoUnicode(1, &wide), vst::kInvalidArgument);
  EXPECT_EQ(factory->getClassInfo(0, nullptr), vst::kInvalidArgument);
  EXPECT_EQ(factory3->getClassInfo2(-1, &info2), vst::kInvalidArgument);
  EXPECT_EQ(factory3->setHostContext(nullptr), vst::kResultOk);
  factory3->release();
  factory->release();
}

TEST_F(Module, CreateInstanceAnswersByClassAndInterface) {
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
  vst::IPluginFactory* factory = bundle.factory();
  vst::PClassInfo info{};
  ASSERT_EQ(factory->getClassInfo(0, &info), vst::kResultOk);
  char other[16];
  std::memcpy(other, info.cid, 16);
  other[15] ^= 1;

  struct Case {
    const char* cid;
    vst::Uid iid;
    vst::tresult expected;
  };
  const Case cases[] = {
      {info.cid, vst::kIComponentIid, vst::kResultOk},
      {info.cid, vst::kIEditControllerIid, vst::kResultOk},
      {info.cid, vst::kIAudioProcessorIid, vst::kResultOk},
      {info.cid, vst::kIPlugViewIid, vst::kNoInterface},  // the new object is freed again
      {other, vst::kIComponentIid, vst::kInvalidArgument},
      {nullptr, vst::kIComponentIid, vst::kInvalidArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "expected " << c.expected);
    void* obj = nullptr;
    EXPECT_EQ(factory->createInstance(c.cid, c.iid.data(), &obj), c.expected);
    EXPECT_EQ(obj != nullptr, c.expected == vst::kResultOk);
    if (!obj) continue;
    auto* unknown = static_cast<vst::FUnknown*>(obj);
    // The host holds the only reference.
    EXPECT_EQ(unknown->addRef(), 2u);
    EXPECT_EQ(unknown->release(), 1u);
    EXPECT_EQ(unknown->release(), 0u);
  }
  void* obj = nullptr;
  EXPECT_EQ(factory->createInstance(info.cid, nullptr, &obj), vst::kInvalidArgument);
  EXPECT_EQ(factory->createInstance(info.cid, vst::kIComponentIid.data(), nullptr), vst::kInvalidArgument);
  factory->release();
}

// Every face of the plug-in object reaches the same object and count; the base interfaces give
// the component's face, and interfaces of split plug-ins are not answered.
TEST_F(Module, PluginObjectAnswersItsInterfaces) {
  ASSERT_TRUE(bundle.loaded()) << bundle.error();
  Instance plugin(bundle);
  ASSERT_TRUE(plugin.ready());
  struct Case {
    vst::Uid iid;
    void* expected;  // null: not answered
  };
  const Case cases[] = {
      {vst::kFUnknownIid, plugin.component},
      {vst::kIPluginBaseIid, plugin.component},
      {vst::kIComponentIid, plugin.component},
      {vst::kIAudioProcessorIid, plugin.processor},
      {vst::kIEditControllerIid, plugin.controller},
      {vst::kIMidiMappingIid, plugin.mapping},
      {vst::kIConnectionPointIid, nullptr},
      {vst::kIEditController2Iid, nullptr},
      {vst::kIUnitInfoIid, nullptr},
      {vst::kIPlugViewIid, nullptr},
  };
  for (const Case& c : cases) {
    void* obj = &plugin;
    const vst::tresult answer = plugin.controller->queryInterface(c.iid.data(), &obj);
    if (!c.expected) {
      EXPECT_EQ(answer, vst::kNoInterface);
      EXPECT_EQ(obj, &plugin);  // left untouched
      continue;
    }
    ASSERT_EQ(answer, vst::kResultOk);
    EXPECT_EQ(obj, c.expected);
    // Instance holds four references; the query made a fifth.
    EXPECT_EQ(static_cast<vst::FUnknown*>(obj)->release(), 4u);
  }
  EXPECT_NE(static_cast<void*>(plugin.component), static_cast<void*>(plugin.controller));

  void* obj = nullptr;
  ASSERT_EQ(plugin.processor->queryInterface(vst::kIProcessContextRequirementsIid.data(), &obj), vst::kResultOk);
  auto* requirements = static_cast<vst::IProcessContextRequirements*>(obj);
  EXPECT_EQ(requirements->getProcessContextRequirements(), 0u);
  requirements->release();
}

}  // namespace
}  // namespace melvark::testing
