// The HTML page path of the `veloxa page` command on any bytes: the page is
// read from a file, parsed, its requests asked of the request verdict, its
// frames (from its own folder) loaded, walked by a tab's DOM traverser, and
// written back with its hidden elements hidden. The page may be refused
// (exit code 2) but nothing else may fail; the page written out must parse
// again. However the page hides its start tags, no element keeps more
// attributes than the parser is given.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "fuzz_support.h"
#include "html_dom.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

constexpr char kList[] =
    "[Adblock Plus 1.1]\n"
    "||ads.example.com^\n"
    "/banner/*\n"
    "|http://example.com/ad*.js|\n"
    "&ad_type=$script,third-party\n"
    "@@||ads.example.com/allowed/$image\n"
    "##.ad\n"
    "###banner\n"
    "localhost##div[class^=\"sponsor\"]\n"
    "~localhost##.foreign\n"
    "##a[href*=\"doubleclick\"]\n"
    "##IMG[style*=\"width: 468px\"]\n";

constexpr char kFrame[] =
    "<html><body><div class=\"ad\">x</div><img src=\"http://ads.example.com/f.gif\">"
    "<iframe src=\"page.html\"></iframe></body></html>";

void WriteFile(const std::filesystem::path& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::filesystem::path& folder = veloxa::fuzz::ScratchFolder();
  WriteFile(folder / "list.txt", kList, sizeof(kList) - 1);
  WriteFile(folder / "frame.html", kFrame, sizeof(kFrame) - 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veloxa;
  const std::filesystem::path& folder = fuzz::ScratchFolder();
  const std::string page = (folder / "page.html").string();
  const std::string out_file = (folder / "out.html").string();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto parsed = HtmlDocument::Parse(bytes, L"http://localhost/page.html")) {
    fuzz::Check(parsed->GetMostAttributes() <= kMaxElementAttributes,
                "an element keeps more attributes than the bound");
  }
  WriteFile(page, bytes.data(), size);
  std::filesystem::remove(out_file);

  std::vector<std::string> args = {page, "--list", (folder / "list.txt").string(), "--out",
                                   out_file};
  if (size % 2) args.push_back("--json");
  std::ostringstream out;
  std::ostringstream err;
  const int code = tool::RunPage(args, out, err);
  if (code == 2) {
    fuzz::Check(err.str().find("is not an HTML page") != std::string::npos,
                "page refused for another reason", err.str());
    return 0;
  }
  fuzz::Check(code == 0, "page run failed", err.str());

  std::string written;
  fuzz::Check(platform::ReadWholeFile(platform::Utf8ToWide(out_file), &written) == 0,
              "page written out cannot be read");
  fuzz::Check(HtmlDocument::Parse(written, L"http://localhost/out.html") != nullptr,
              "page written out does not parse", written);
  return 0;
}
