// Registration as the installer does it: the system's regsvr32 on veloxa.dll,
// and the registry it leaves behind after registering and after removing.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/win_owners.h"
#include "veloxa_idl.h"
#include "win_test_support.h"

namespace veloxa {
namespace {

// StringFromGUID2 writes the braced form that registry key names use: 38 characters and a
// terminator, so 64 leaves room and the call cannot fail for size.
std::wstring GuidText(REFGUID guid) {
  wchar_t text[64] = {};
  ::StringFromGUID2(guid, text, 64);
  return text;
}

// Opens the key only to see whether that works. Any failure counts as absent, a refused access as
// well as a key that is not there.
bool KeyExists(HKEY root, const std::wstring& path) {
  com::UniqueRegKey key;
  return ::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// The string value `name` ("" for the default) of a key; "<missing>" when
// there is none.
std::wstring StringValue(HKEY root, const std::wstring& path, const std::wstring& name) {
  wchar_t data[1024] = {};
  // RegGetValueW takes the size in bytes: 2048 less one wide character is 2046, so the last
  // element of the zeroed array stays a terminator.
  DWORD size = sizeof(data) - sizeof(wchar_t);
  DWORD type = 0;
  if (::RegGetValueW(root, path.c_str(), name.empty() ? nullptr : name.c_str(), RRF_RT_REG_SZ,
                     &type, data, &size) != ERROR_SUCCESS) {
    return L"<missing>";
  }
  return data;
}

// A key that cannot be opened gives the same empty set as a key without subkeys, so a caller that
// expects an empty set must prove the key's existence separately.
std::set<std::wstring> Subkeys(HKEY root, const std::wstring& path) {
  std::set<std::wstring> names;
  com::UniqueRegKey key;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256] = {};
    // RegEnumKeyExW takes the buffer size here and overwrites it with the length of the name
    // found, so it has to be set again in each round. Key names have at most 255 characters, which
    // fit with the terminator.
    DWORD length = 256;
    if (::RegEnumKeyExW(key.get(), index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    names.insert(name);
  }
  return names;
}

DWORD ValueCount(HKEY root, const std::wstring& path) {
  com::UniqueRegKey key;
  // Stays 99 when the key cannot be opened, so a missing key is not mistaken for one with zero
  // values.
  DWORD values = 99;
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
    ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                       nullptr, nullptr, nullptr, nullptr);
  }
  return values;
}

// Works on the machine's real registry, so it needs the right to write under HKEY_LOCAL_MACHINE.
// The checks between the two regsvr32 runs are EXPECTs, not ASSERTs: a wrong value is reported,
// yet the removal still runs and the keys are not left behind.
TEST(RegistrationTest, Regsvr32WritesAndRemovesExactlyTheHelperObjectsKeys) {
  const std::wstring dll = testing::WindowsPath(VELOXA_DLL_PATH);
  const std::wstring clsid = GuidText(CLSID_PluginClass);
  const std::wstring libid = GuidText(LIBID_PluginLib);
  const std::wstring class_key = L"CLSID\\" + clsid;
  const std::wstring helper_key =
      L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects\\" + clsid;
  const std::wstring interface_key = L"Interface\\" + GuidText(IID_IIEPlugin);
  const std::wstring library_key = L"TypeLib\\" + libid;

  struct Value {
    HKEY root;
    std::wstring path;
    std::wstring name;
    std::wstring data;
  };
  // Used twice: after registering for the data, after removing for the absence of each path.
  const Value kValues[] = {
      {HKEY_CLASSES_ROOT, L"Veloxa.Veloxa.1", L"", L"Veloxa Class"},
      {HKEY_CLASSES_ROOT, L"Veloxa.Veloxa.1\\CLSID", L"", clsid},
      {HKEY_CLASSES_ROOT, L"Veloxa.Veloxa", L"", L"Veloxa Class"},
      {HKEY_CLASSES_ROOT, L"Veloxa.Veloxa\\CLSID", L"", clsid},
      {HKEY_CLASSES_ROOT, L"Veloxa.Veloxa\\CurVer", L"", L"Veloxa.Veloxa.1"},
      {HKEY_CLASSES_ROOT, class_key, L"", L"Veloxa Class"},
      {HKEY_CLASSES_ROOT, class_key + L"\\ProgID", L"", L"Veloxa.Veloxa.1"},
      {HKEY_CLASSES_ROOT, class_key + L"\\VersionIndependentProgID", L"", L"Veloxa.Veloxa"},
      {HKEY_CLASSES_ROOT, class_key + L"\\InprocServer32", L"", dll},
      {HKEY_CLASSES_ROOT, class_key + L"\\InprocServer32", L"ThreadingModel", L"Both"},
      {HKEY_CLASSES_ROOT, class_key + L"\\TypeLib", L"", libid},
      {HKEY_CLASSES_ROOT, library_key + L"\\1.0", L"", L"Veloxa 1.0 Type Library"},
      {HKEY_CLASSES_ROOT, interface_key, L"", L"IIEPlugin"},
  };
  // Keys the module never writes: the classes it does not register.
  const wchar_t* const kAbsent[] = {L"Kestrin.KestrinListener.1", L"Kestrin.KestrinMimeFilter.1",
                                    L"Kestrin.KestrinListener", L"Kestrin.KestrinMimeFilter"};

  ASSERT_EQ(testing::RunRegsvr32(dll, false), 0u);
  for (const Value& value : kValues) {
    SCOPED_TRACE(value.path + L"|" + value.name);
    EXPECT_EQ(StringValue(value.root, value.path, value.name), value.data);
  }
  // Comparing whole sets makes an extra subkey fail as well as a missing one.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT, class_key),
            (std::set<std::wstring>{L"InprocServer32", L"ProgID", L"Programmable", L"TypeLib",
                                    L"VersionIndependentProgID"}));
  // The set above has already shown that this key exists, so empty here means without subkeys.
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT, class_key + L"\\Programmable"), std::set<std::wstring>{});
  EXPECT_EQ(Subkeys(HKEY_CLASSES_ROOT, L"Veloxa.Veloxa"),
            (std::set<std::wstring>{L"CLSID", L"CurVer"}));
  // The helper entry is a bare key. Its existence is checked first because Subkeys would also
  // return an empty set for a missing key.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, helper_key));
  EXPECT_EQ(Subkeys(HKEY_LOCAL_MACHINE, helper_key), std::set<std::wstring>{});
  EXPECT_EQ(ValueCount(HKEY_LOCAL_MACHINE, helper_key), 0u);
  for (const wchar_t* absent : kAbsent) EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, absent));

  ASSERT_EQ(testing::RunRegsvr32(dll, true), 0u);
  for (const Value& value : kValues) {
    SCOPED_TRACE(value.path);
    EXPECT_FALSE(KeyExists(value.root, value.path));
  }
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, class_key));
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, library_key));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, helper_key));
  // Removal must take away only the module's own keys; the shared CLSID parent has to survive it.
  EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID"));
}

}  // namespace
}  // namespace veloxa
