// The names a list's file may have.
#include <gtest/gtest.h>

#include <string>

#include "lists/filter_files.h"
#include "lists/filter_files_fixture.h"

namespace veloxa {
namespace {

// Each row goes through two steps: GetFileName cuts the name out of the address, then
// IsValidFileName judges that name on its own.
TEST(FilterFileNameTest, NamesThatStayInsideTheDataFolderAreAccepted) {
  struct Case {
    const wchar_t* address;
    // Serves twice: as the result expected from GetFileName and as the input of IsValidFileName.
    const wchar_t* file_name;
    bool valid;
  } const kCases[] = {
      {L"http://lists.example/download/easylist.txt", L"easylist.txt", true},
      {L"http://lists.example/My-List_2.TXT", L"My-List_2.TXT", true},
      {L"easylist.txt", L"easylist.txt", true},
      {L"http://lists.example/console.txt", L"console.txt", true},
      {L"http://lists.example/com10.txt", L"com10.txt", true},
      {L"http://lists.example/.hidden", L".hidden", true},
      {L"http://lists.example/easylistgermany+easylist.txt", L"easylistgermany+easylist.txt", true},
      {L"http://lists.example/my list (1).txt", L"my list (1).txt", true},
      {L"http://lists.example/liste_fran\u00e7aise.txt", L"liste_fran\u00e7aise.txt", true},
      {L"http://lists.example/a,b;c=d&e'f~g%20.txt", L"a,b;c=d&e'f~g%20.txt", true},
      {L"http://lists.example/lists/", L"", false},
      {L"http://lists.example/.", L".", false},
      {L"http://lists.example/..", L"..", false},
      {L"http://lists.example/list.", L"list.", false},
      {L"http://lists.example/..\\..\\evil.txt", L"..\\..\\evil.txt", false},
      {L"http://lists.example/C:evil.txt", L"C:evil.txt", false},
      {L"http://lists.example/list.txt?x=1", L"list.txt?x=1", false},
      {L"http://lists.example/list.txt ", L"list.txt ", false},
      {L"http://lists.example/a*b.txt", L"a*b.txt", false},
      {L"http://lists.example/a|b.txt", L"a|b.txt", false},
      {L"http://lists.example/a<b>.txt", L"a<b>.txt", false},
      {L"http://lists.example/a\"b.txt", L"a\"b.txt", false},
      {L"http://lists.example/tab\there.txt", L"tab\there.txt", false},
      {L"http://lists.example/CON .txt", L"CON .txt", false},
      {L"http://lists.example/CON", L"CON", false},
      {L"http://lists.example/nul.txt", L"nul.txt", false},
      {L"http://lists.example/Aux.list.txt", L"Aux.list.txt", false},
      {L"http://lists.example/prn", L"prn", false},
      {L"http://lists.example/COM1.txt", L"COM1.txt", false},
      {L"http://lists.example/lpt9", L"lpt9", false},
  };
  for (const Case& test : kCases) {
    SCOPED_TRACE(Narrow(test.address));
    // Checked for refused rows too, because the cut does not filter. Only "/" separates, so
    // "..\\..\\evil.txt" comes back whole, "?x=1" stays attached, and an address ending in "/"
    // gives an empty name.
    EXPECT_EQ(FilterFiles::GetFileName(test.address), test.file_name);
    // A device name counts when it is the whole part before the first dot, in any case:
    // "Aux.list.txt" is refused, while "console.txt" and "com10.txt" pass.
    EXPECT_EQ(FilterFiles::IsValidFileName(test.file_name), test.valid);
  }
  // Passed directly, since GetFileName would cut this to "easylist.txt" and the slash would never
  // reach the check.
  EXPECT_FALSE(FilterFiles::IsValidFileName(L"lists/easylist.txt"));
  EXPECT_FALSE(FilterFiles::IsValidFileName(L"new\nline.txt"));
  // The length limit from both sides: 200 characters pass and 201 fail, with nothing but the
  // length differing.
  EXPECT_TRUE(FilterFiles::IsValidFileName(std::wstring(200, L'a')));
  EXPECT_FALSE(FilterFiles::IsValidFileName(std::wstring(201, L'a')));
}

}  // namespace
}  // namespace veloxa
