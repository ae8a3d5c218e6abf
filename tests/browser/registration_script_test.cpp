// The module's registration keys and the registrar's rules for writing and
// removing them, over an in-memory registry.
#include "browser/registration_script.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace veloxa {
namespace {

constexpr wchar_t kClsid[] = L"{5456A2E5-91FA-4313-B5E9-0509202F5A05}";
constexpr wchar_t kLibid[] = L"{8651A15D-6BEF-4AB2-9F68-D15E720D5795}";
constexpr wchar_t kModule[] = L"C:\\Program Files\\Veloxa\\veloxa.dll";
// The path is relative to HKEY_LOCAL_MACHINE. Internet Explorer finds its add-ins here by the
// names of the subkeys, which are class ids, so an entry needs no value of its own.
constexpr wchar_t kHelpers[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";

// A registry in memory: keys by (root, path), each with its values ("" is the
// default value). A key's parents exist whenever it does.
class MemoryRegistry final : public RegistryEditor {
 public:
  using Values = std::map<std::wstring, std::wstring>;
  using Key = std::pair<RegistryRoot, std::wstring>;

  // The lookup compares exact text, while Windows ignores case in key names. A script that spells
  // one key in two ways therefore makes two keys here.
  bool KeyExists(RegistryRoot root, const std::wstring& path) override {
    return keys_.count({root, path}) != 0;
  }
  // Cuts the path at each backslash and adds every prefix before the key itself: "A\B\C" adds "A",
  // then "A\B", then "A\B\C". Subkeys relies on these parents being there.
  uint32_t CreateKey(RegistryRoot root, const std::wstring& path) override {
    for (size_t at = path.find(L'\\'); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
      // The index operator adds an empty set of values only when the key is absent, so creating an
      // existing key keeps its values.
      keys_[{root, path.substr(0, at)}];
    }
    keys_[{root, path}];
    return 0;
  }
  // A value needs its key: without a CreateKey before it the call stores nothing and returns 2,
  // where success is 0.
  uint32_t SetString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                     const std::wstring& data) override {
    const auto key = keys_.find({root, path});
    if (key == keys_.end()) return 2;
    key->second[name] = data;
    return 0;
  }
  // A missing key or value counts as deleted and gives 0, so removing twice is no error.
  uint32_t DeleteValue(RegistryRoot root, const std::wstring& path,
                       const std::wstring& name) override {
    const auto key = keys_.find({root, path});
    if (key != keys_.end()) key->second.erase(name);
    return 0;
  }
  // A key that does not exist is reported as not empty. A true result therefore also proves that
  // the key is there.
  bool IsKeyEmpty(RegistryRoot root, const std::wstring& path) override {
    const auto key = keys_.find({root, path});
    if (key == keys_.end() || !key->second.empty()) return false;
    return Subkeys(root, path).empty();
  }
  // Removes the key and all below it, and gives 0 even when nothing matched.
  uint32_t DeleteTree(RegistryRoot root, const std::wstring& path) override {
    for (auto key = keys_.begin(); key != keys_.end();) {
      // The backslash belongs to the compared prefix, so that only real descendants match.
      // Deleting "Veloxa.Veloxa" takes "Veloxa.Veloxa\CurVer" but leaves its neighbour
      // "Veloxa.Veloxa.1".
      const bool inside = key->first.first == root &&
                          (key->first.second == path ||
                           key->first.second.compare(0, path.size() + 1, path + L"\\") == 0);
      // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
      key = inside ? keys_.erase(key) : std::next(key);
    }
    return 0;
  }

  // Gives the names of direct children only. As CreateKey adds all parents, an empty result also
  // means that there are no deeper keys, which IsKeyEmpty depends on.
  std::set<std::wstring> Subkeys(RegistryRoot root, const std::wstring& path) const {
    std::set<std::wstring> names;
    const std::wstring prefix = path + L"\\";
    for (const auto& [key, values] : keys_) {
      if (key.first != root || key.second.compare(0, prefix.size(), prefix) != 0) continue;
      const std::wstring rest = key.second.substr(prefix.size());
      // A remaining backslash marks a grandchild or deeper, whose parent is listed by its own
      // entry.
      if (rest.find(L'\\') == std::wstring::npos) names.insert(rest);
    }
    return names;
  }
  // Every key as "HKCR\path" or "HKLM\path".
  std::set<std::wstring> KeyNames() const {
    std::set<std::wstring> names;
    for (const auto& entry : keys_) names.insert(Name(entry.first));
    return names;
  }
  // Every value as "HKCR\path|name=data".
  std::set<std::wstring> ValueTexts() const {
    std::set<std::wstring> texts;
    for (const auto& [key, values] : keys_) {
      // The default value has an empty name and so prints as "key|=data". Keys without values
      // leave no text here and have to be checked through KeyNames or KeyExists.
      for (const auto& [name, data] : values) texts.insert(Name(key) + L"|" + name + L"=" + data);
    }
    return texts;
  }

 private:
  static std::wstring Name(const Key& key) {
    return (key.first == RegistryRoot::kClassesRoot ? L"HKCR\\" : L"HKLM\\") + key.second;
  }

  // A flat map without links between keys: parent and child are related by their path text alone.
  std::map<Key, Values> keys_;
};

class RegistrationScriptTest : public ::testing::Test {
 protected:
  // Builds the script anew from the same three constants, so registering and unregistering work
  // from equal input.
  RegistrationScript Script() const { return PluginRegistrationScript(kModule, kClsid, kLibid); }

  static std::wstring ClassKey() { return std::wstring(L"CLSID\\") + kClsid; }
  static std::wstring HelperKey() { return std::wstring(kHelpers) + L"\\" + kClsid; }

  // Keys and values the rest of the system holds, which the module must leave.
  void AddForeignKeys() {
    // Creating this class also creates its parent "CLSID", so that key is there before the module
    // registers.
    const std::wstring other_class = L"CLSID\\{00000000-0000-0000-0000-000000000001}";
    registry_.CreateKey(RegistryRoot::kClassesRoot, other_class);
    registry_.SetString(RegistryRoot::kClassesRoot, other_class, L"", L"Other Class");
    // A second entry keeps the helper objects' list from becoming empty when the module's own
    // entry goes.
    registry_.CreateKey(RegistryRoot::kLocalMachine,
                        std::wstring(kHelpers) + L"\\{00000000-0000-0000-0000-000000000002}");
    registry_.CreateKey(RegistryRoot::kLocalMachine, L"SOFTWARE\\Microsoft\\Internet Explorer");
    registry_.SetString(RegistryRoot::kLocalMachine, L"SOFTWARE\\Microsoft\\Internet Explorer",
                        L"Version", L"9.11.9600.18376");
  }

  // GoogleTest makes a new fixture for each test, so every test starts with an empty registry.
  MemoryRegistry registry_;
};

TEST_F(RegistrationScriptTest, RegisteringWritesExactlyTheHelperObjectsKeys) {
  ASSERT_EQ(RegisterScript(Script(), registry_), 0u);

  const std::wstring clsid = kClsid;
  // The whole set is compared, so an extra value fails the test just as a missing one does.
  // "Programmable" and the helper's key hold no value and are checked separately below.
  const std::set<std::wstring> expected_values = {
      L"HKCR\\Veloxa.Veloxa.1|=Veloxa Class",
      L"HKCR\\Veloxa.Veloxa.1\\CLSID|=" + clsid,
      L"HKCR\\Veloxa.Veloxa|=Veloxa Class",
      L"HKCR\\Veloxa.Veloxa\\CLSID|=" + clsid,
      L"HKCR\\Veloxa.Veloxa\\CurVer|=Veloxa.Veloxa.1",
      L"HKCR\\CLSID\\" + clsid + L"|=Veloxa Class",
      L"HKCR\\CLSID\\" + clsid + L"\\ProgID|=Veloxa.Veloxa.1",
      L"HKCR\\CLSID\\" + clsid + L"\\VersionIndependentProgID|=Veloxa.Veloxa",
      L"HKCR\\CLSID\\" + clsid + L"\\InprocServer32|=" + kModule,
      L"HKCR\\CLSID\\" + clsid + L"\\InprocServer32|ThreadingModel=Both",
      L"HKCR\\CLSID\\" + clsid + L"\\TypeLib|=" + kLibid,
  };
  EXPECT_EQ(registry_.ValueTexts(), expected_values);
  EXPECT_EQ(registry_.Subkeys(RegistryRoot::kClassesRoot, ClassKey()),
            (std::set<std::wstring>{L"ProgID", L"VersionIndependentProgID", L"Programmable",
                                    L"InprocServer32", L"TypeLib"}));
  EXPECT_TRUE(registry_.IsKeyEmpty(RegistryRoot::kClassesRoot, ClassKey() + L"\\Programmable"));
  EXPECT_TRUE(registry_.IsKeyEmpty(RegistryRoot::kLocalMachine, HelperKey()));
  // Nothing but these: three class-root trees and the helper's key path.
  for (const std::wstring& key : registry_.KeyNames()) {
    SCOPED_TRACE(key);
    // A search from position 0 that returns 0 means "starts with". The last test is turned round:
    // the key must be a prefix of the helper's path, which admits its parents, such as
    // "HKLM\SOFTWARE", but nothing below it.
    const bool ours = key.rfind(L"HKCR\\Veloxa.Veloxa", 0) == 0 || key == L"HKCR\\CLSID" ||
                      key.rfind(L"HKCR\\" + ClassKey(), 0) == 0 ||
                      (L"HKLM\\" + HelperKey()).rfind(key, 0) == 0;
    EXPECT_TRUE(ours);
  }
}

TEST_F(RegistrationScriptTest, RemovingLeavesOnlyWhatOthersOwn) {
  AddForeignKeys();
  const std::set<std::wstring> before = registry_.KeyNames();
  const std::set<std::wstring> values_before = registry_.ValueTexts();

  ASSERT_EQ(RegisterScript(Script(), registry_), 0u);
  ASSERT_EQ(UnregisterScript(Script(), registry_), 0u);

  // "CLSID" is never removed; every key the module added is gone.
  std::set<std::wstring> expected = before;
  // AddForeignKeys has already put this key into the earlier names, so the insertion changes
  // nothing here; it spells out the rule.
  expected.insert(L"HKCR\\CLSID");
  EXPECT_EQ(registry_.KeyNames(), expected);
  EXPECT_EQ(registry_.ValueTexts(), values_before);
}

TEST_F(RegistrationScriptTest, RemovingAnEmptyRegistryLeavesTheClassesKey) {
  ASSERT_EQ(RegisterScript(Script(), registry_), 0u);
  ASSERT_EQ(UnregisterScript(Script(), registry_), 0u);
  // The helper objects' list went with our entry: nothing else was in it.
  EXPECT_EQ(registry_.KeyNames(), (std::set<std::wstring>{L"HKCR\\CLSID"}));
  // Removing twice finds nothing more to do.
  EXPECT_EQ(UnregisterScript(Script(), registry_), 0u);
}

TEST_F(RegistrationScriptTest, ForceRemovedKeysLoseStaleContentOnRegistering) {
  struct Case {
    const wchar_t* stale_key;    // below the class key
    const wchar_t* stale_value;  // a value of it
  };
  const Case kCases[] = {
      {L"Implemented Categories", L"Left"},
      {L"Programmable\\Old", L"Left"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stale_key);
    // Each case has a registry of its own, so that keys registered for the first case cannot hide
    // a failure in the second.
    MemoryRegistry registry;
    const std::wstring stale = ClassKey() + L"\\" + c.stale_key;
    registry.CreateKey(RegistryRoot::kClassesRoot, stale);
    registry.SetString(RegistryRoot::kClassesRoot, stale, c.stale_value, L"1");
    // This value sits on the class key itself. It disappears only if that key is cleared too, not
    // just its subkeys.
    registry.SetString(RegistryRoot::kClassesRoot, ClassKey(), L"AppID", L"{stale}");

    ASSERT_EQ(RegisterScript(Script(), registry), 0u);

    EXPECT_FALSE(registry.KeyExists(RegistryRoot::kClassesRoot, stale));
    EXPECT_EQ(registry.ValueTexts().count(L"HKCR\\" + ClassKey() + L"|AppID={stale}"), 0u);
    // In the second case "Programmable" existed with old content, so it has to be emptied and
    // still be there afterwards.
    EXPECT_TRUE(registry.KeyExists(RegistryRoot::kClassesRoot, ClassKey() + L"\\Programmable"));
  }
}

TEST_F(RegistrationScriptTest, KeysWithForeignContentStayWithoutTheModulesValues) {
  ASSERT_EQ(RegisterScript(Script(), registry_), 0u);
  // Another program keeps a value in the ProgID key and a key of its own below
  // the helper objects' list.
  registry_.SetString(RegistryRoot::kClassesRoot, L"Veloxa.Veloxa", L"Extra", L"kept");
  // The list now holds a key besides the module's, so it must outlive the module's entry.
  registry_.CreateKey(RegistryRoot::kLocalMachine, std::wstring(kHelpers) + L"\\Other");

  ASSERT_EQ(UnregisterScript(Script(), registry_), 0u);

  // The key stays for the sake of "Extra", yet its default value "Veloxa Class" must be gone:
  // values are removed even where their key is kept.
  EXPECT_EQ(registry_.ValueTexts(), (std::set<std::wstring>{L"HKCR\\Veloxa.Veloxa|Extra=kept"}));
  EXPECT_FALSE(registry_.KeyExists(RegistryRoot::kClassesRoot, L"Veloxa.Veloxa\\CurVer"));
  EXPECT_FALSE(registry_.KeyExists(RegistryRoot::kLocalMachine, HelperKey()));
  EXPECT_TRUE(registry_.KeyExists(RegistryRoot::kLocalMachine, kHelpers));
}

}  // namespace
}  // namespace veloxa
