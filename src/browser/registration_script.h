// The module's registration: the registry keys that make the browser create
// the helper object, written and removed by one small registrar.
//
// The keys are described once, as a tree (RegistrationScript), and the
// registrar gives the tree the meaning of the registrar scripts COM servers
// traditionally carry:
//   - registering creates every key and value of the tree; a key marked
//     kForceRemove is first deleted with everything in it when present;
//   - removing deletes, depth first, the values the tree names and then every
//     key that has nothing else left in it; a kForceRemove key goes with
//     everything in it, a kNeverRemove key always stays (its subkeys are still
//     removed as the tree says).
// The registry itself is reached through RegistryEditor: the Windows module
// passes the real registry, tests an in-memory one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veloxa {

enum class RegistryRoot { kClassesRoot, kLocalMachine };

enum class KeyRemoval {
  kNormal,       // removed when nothing else is left in it
  kNeverRemove,  // never removed
  kForceRemove,  // removed with its contents, also before registering
};

struct RegistryValue {
  std::wstring name;  // never empty: the default value is RegistryKey::default_value
  std::wstring data;
};

struct RegistryKey {
  std::wstring name;
  KeyRemoval removal = KeyRemoval::kNormal;
  std::optional<std::wstring> default_value;
  std::vector<RegistryValue> values;
  std::vector<RegistryKey> subkeys;
};

struct RegistrationScript {
  struct Root {
    RegistryRoot root;
    std::vector<RegistryKey> keys;
  };
  std::vector<Root> roots;
};

// The registry as the registrar uses it. Paths are key paths below the root,
// their parts joined by "\"; value names are never empty, and an empty name
// means the key's default value. Functions answer 0 or a Windows error.
class RegistryEditor {
 public:
  virtual ~RegistryEditor() = default;

  virtual bool KeyExists(RegistryRoot root, const std::wstring& path) = 0;
  // Creates the key and the missing keys above it.
  virtual uint32_t CreateKey(RegistryRoot root, const std::wstring& path) = 0;
  virtual uint32_t SetString(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                             const std::wstring& data) = 0;
  // Deleting a missing value is no error.
  virtual uint32_t DeleteValue(RegistryRoot root, const std::wstring& path,
                               const std::wstring& name) = 0;
  // True iff the key has neither subkeys nor values (its default included).
  virtual bool IsKeyEmpty(RegistryRoot root, const std::wstring& path) = 0;
  // Deletes the key with everything in it; a missing key is no error.
  virtual uint32_t DeleteTree(RegistryRoot root, const std::wstring& path) = 0;
};

// The helper object's keys: the class `clsid` (as "{...}") with its ProgIDs
// "Veloxa.Veloxa.1" and "Veloxa.Veloxa", its in-process server `module_path`
// with threading model "Both", its type library `libid`, and its entry among
// the browser's helper objects.
RegistrationScript PluginRegistrationScript(const std::wstring& module_path,
                                            const std::wstring& clsid, const std::wstring& libid);

// Registers every key of `script`. 0, or the Windows error of the first step
// that failed (the steps before it stay done).
uint32_t RegisterScript(const RegistrationScript& script, RegistryEditor& registry);

// Removes the keys of `script` as described above. 0, or the first Windows
// error met (removal goes on with the other keys).
uint32_t UnregisterScript(const RegistrationScript& script, RegistryEditor& registry);

}  // namespace veloxa
