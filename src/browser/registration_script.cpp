/*
 * Describes the module's registry keys as a tree and walks it through a RegistryEditor.
 * Registration goes from parent to child and stops at the first error, without undoing earlier
 * steps. Removal goes from child to parent, so that a key can be found empty once its subkeys are
 * gone, and continues past errors while remembering the first.
 */
#include "browser/registration_script.h"

namespace veloxa {
namespace {

// A root-level key gets no leading backslash: an empty parent and "CLSID" give "CLSID", which with
// "ProgID" then gives "CLSID\ProgID".
std::wstring Join(const std::wstring& parent, const std::wstring& name) {
  return parent.empty() ? name : parent + L"\\" + name;
}

uint32_t RegisterKey(RegistryRoot root, const std::wstring& parent, const RegistryKey& key,
                     RegistryEditor& registry) {
  const std::wstring path = Join(parent, key.name);
  // Deleting first clears out values and subkeys of an earlier registration that the tree no
  // longer names; other keys are merged into what exists.
  if (key.removal == KeyRemoval::kForceRemove && registry.KeyExists(root, path)) {
    if (const uint32_t error = registry.DeleteTree(root, path)) return error;
  }
  if (const uint32_t error = registry.CreateKey(root, path)) return error;
  // Without a default value in the tree, a default already present in the registry stays
  // untouched.
  if (key.default_value) {
    if (const uint32_t error = registry.SetString(root, path, L"", *key.default_value)) {
      return error;
    }
  }
  for (const RegistryValue& value : key.values) {
    if (const uint32_t error = registry.SetString(root, path, value.name, value.data)) {
      return error;
    }
  }
  for (const RegistryKey& subkey : key.subkeys) {
    if (const uint32_t error = RegisterKey(root, path, subkey, registry)) return error;
  }
  return 0;
}

// Zero means success and is never recorded; a later error does not replace the first.
void Keep(uint32_t error, uint32_t* first_error) {
  if (error && !*first_error) *first_error = error;
}

void UnregisterKey(RegistryRoot root, const std::wstring& parent, const RegistryKey& key,
                   RegistryEditor& registry, uint32_t* first_error) {
  const std::wstring path = Join(parent, key.name);
  // A missing key ends the walk here, since nothing can exist below it; removing twice is
  // therefore no error.
  if (!registry.KeyExists(root, path)) return;
  if (key.removal == KeyRemoval::kForceRemove) {
    Keep(registry.DeleteTree(root, path), first_error);
    return;
  }
  // Subkeys go before the emptiness test below, which would otherwise fail for every key that
  // still has a child.
  for (const RegistryKey& subkey : key.subkeys) {
    UnregisterKey(root, path, subkey, registry, first_error);
  }
  // This return comes after the subkeys and before the values, so the key keeps its own values
  // while its children are still removed.
  if (key.removal == KeyRemoval::kNeverRemove) return;
  for (const RegistryValue& value : key.values) {
    Keep(registry.DeleteValue(root, path, value.name), first_error);
  }
  if (key.default_value) Keep(registry.DeleteValue(root, path, L""), first_error);
  // Tested after this key's own values are gone. Anything another program added keeps the key
  // alive, and with it every kNormal key above it.
  if (registry.IsKeyEmpty(root, path)) Keep(registry.DeleteTree(root, path), first_error);
}

}  // namespace

RegistrationScript PluginRegistrationScript(const std::wstring& module_path,
                                            const std::wstring& clsid, const std::wstring& libid) {
  const std::wstring kClassName = L"Veloxa Class";
  const std::wstring kProgId = L"Veloxa.Veloxa.1";
  const std::wstring kIndependentProgId = L"Veloxa.Veloxa";

  RegistryKey prog_id{kProgId, KeyRemoval::kNormal, kClassName, {}, {}};
  prog_id.subkeys.push_back({L"CLSID", KeyRemoval::kNormal, clsid, {}, {}});

  RegistryKey independent{kIndependentProgId, KeyRemoval::kNormal, kClassName, {}, {}};
  independent.subkeys.push_back({L"CLSID", KeyRemoval::kNormal, clsid, {}, {}});
  independent.subkeys.push_back({L"CurVer", KeyRemoval::kNormal, kProgId, {}, {}});

  RegistryKey server{L"InprocServer32", KeyRemoval::kNormal, module_path, {}, {}};
  server.values.push_back({L"ThreadingModel", L"Both"});
  // The class key belongs to this module alone, so it can be replaced and removed whole.
  RegistryKey class_key{clsid, KeyRemoval::kForceRemove, kClassName, {}, {}};
  class_key.subkeys.push_back({L"ProgID", KeyRemoval::kNormal, kProgId, {}, {}});
  class_key.subkeys.push_back(
      {L"VersionIndependentProgID", KeyRemoval::kNormal, kIndependentProgId, {}, {}});
  class_key.subkeys.push_back({L"Programmable", KeyRemoval::kForceRemove, std::nullopt, {}, {}});
  class_key.subkeys.push_back(server);
  class_key.subkeys.push_back({L"TypeLib", KeyRemoval::kNormal, libid, {}, {}});
  // HKEY_CLASSES_ROOT\CLSID holds the classes of all COM servers, so it must survive removal even
  // if it looks empty.
  RegistryKey classes{L"CLSID", KeyRemoval::kNeverRemove, std::nullopt, {}, {}};
  classes.subkeys.push_back(class_key);

  // SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects\{clsid}
  RegistryKey helper{clsid, KeyRemoval::kNormal, std::nullopt, {}, {}};
  const wchar_t* const kHelperPath[] = {L"Browser Helper Objects",
                                        L"Explorer",
                                        L"CurrentVersion",
                                        L"Windows",
                                        L"Microsoft",
                                        L"SOFTWARE"};
  // Wraps the key from the inside out, which is why the names are listed innermost first. After
  // the first pass helper is "Browser Helper Objects" holding the clsid key; after the sixth it is
  // "SOFTWARE" holding the whole chain.
  for (const wchar_t* name : kHelperPath) {
    RegistryKey parent{name, KeyRemoval::kNormal, std::nullopt, {}, {}};
    parent.subkeys.push_back(std::move(helper));
    helper = std::move(parent);
  }

  RegistrationScript script;
  script.roots.push_back({RegistryRoot::kClassesRoot, {prog_id, independent, classes}});
  script.roots.push_back({RegistryRoot::kLocalMachine, {helper}});
  return script;
}

uint32_t RegisterScript(const RegistrationScript& script, RegistryEditor& registry) {
  for (const RegistrationScript::Root& root : script.roots) {
    for (const RegistryKey& key : root.keys) {
      if (const uint32_t error = RegisterKey(root.root, L"", key, registry)) return error;
    }
  }
  return 0;
}

uint32_t UnregisterScript(const RegistrationScript& script, RegistryEditor& registry) {
  uint32_t first_error = 0;
  for (const RegistrationScript::Root& root : script.roots) {
    for (const RegistryKey& key : root.keys) {
      UnregisterKey(root.root, L"", key, registry, &first_error);
    }
  }
  return first_error;
}

}  // namespace veloxa
