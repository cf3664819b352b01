// The installer's record of the program folder, read from the registry: the local machine's value
// first, then the current user's; nothing, or an empty text, gives none.
#include <gtest/gtest.h>

#include <windows.h>

#include <optional>
#include <string>

#include "melvark/platform/install_folder.h"

namespace melvark::platform {
namespace {

constexpr const wchar_t* kKey = L"Software\\Quorline\\Corvane";

// With no buffer and no size asked for, the call only tells whether the value can be read.
// RRF_RT_ANY lets a value of any type count, not just a text.
bool has_value(HKEY root) {
  return ::RegGetValueW(root, kKey, L"Path", RRF_RT_ANY, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// No text removes the value, while an empty text is stored as an empty value, so the cases can
// tell the two apart. The result of the removal is not checked, since the value may already be
// absent.
void put(HKEY root, const std::optional<std::wstring>& text) {
  if (!text) {
    ::RegDeleteKeyValueW(root, kKey, L"Path");
    return;
  }
  // The size is in bytes and counts the closing null: the 14 characters of the D: path below give
  // 15 * 2 = 30.
  const auto bytes = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
  ASSERT_EQ(::RegSetKeyValueW(root, kKey, L"Path", REG_SZ, text->c_str(), bytes), ERROR_SUCCESS);
}

TEST(InstalledFolder, MachineFirstThenUser) {
  // Has to come before the first put(), because the cases overwrite both records and the end of
  // the test deletes them.
  if (has_value(HKEY_LOCAL_MACHINE) || has_value(HKEY_CURRENT_USER)) {
    GTEST_SKIP() << "this prefix has Corvane installed; its record is left alone";
  }
  struct Case {
    std::optional<std::wstring> machine, user;
    std::optional<std::filesystem::path> expected;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, L"C:\\Users\\me\\Corvane", std::filesystem::path(L"C:\\Users\\me\\Corvane")},
      {L"C:\\Program Files\\Quorline\\Corvane", L"C:\\Users\\me\\Corvane",
       std::filesystem::path(L"C:\\Program Files\\Quorline\\Corvane")},
      {L"", L"C:\\Users\\me\\Corvane", std::filesystem::path(L"C:\\Users\\me\\Corvane")},
      {L"", std::nullopt, std::nullopt},
      {L"D:\\\u00e9t\u00e9\\Corvane", std::nullopt, std::filesystem::path(L"D:\\\u00e9t\u00e9\\Corvane")},
  };
  for (const Case& c : cases) {
    // Both roots are set in every round, so nothing from the case before is left to be found.
    put(HKEY_LOCAL_MACHINE, c.machine);
    put(HKEY_CURRENT_USER, c.user);
    EXPECT_EQ(installed_folder(), c.expected)
        << (c.machine ? "machine set" : "machine unset") << ", " << (c.user ? "user set" : "user unset");
  }
  put(HKEY_LOCAL_MACHINE, std::nullopt);
  put(HKEY_CURRENT_USER, std::nullopt);
  ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  ::RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
}

}  // namespace
}  // namespace melvark::platform
