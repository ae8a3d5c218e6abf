// The reference account server. Its checksum code is written here from the
// protocol's definition (a 16-bit key register scrambling each non-zero byte
// into a 32-bit sum) rather than taken from the module, so a test that the
// server accepts a request checks the client against a second
// implementation.
//
// Query values reach the server escaped twice over: the client's UrlEscape
// turns characters 0x80 to 0xFF into one "%XX" each, and the HTTP layer sends
// what is left beyond ASCII as percent-escaped UTF-8. The server therefore
// reads a run of bytes that forms valid UTF-8 as one character and any other
// byte as the character of that code (Latin-1). Text that is both at once
// (Latin-1 characters that spell valid UTF-8) is ambiguous in the protocol
// itself; no parameter of the module carries such text.
#include "support/account_server.h"

#include <chrono>
#include <cstdlib>
#include <sstream>

#include "build_config.h"
#include "persistence/plugin_dictionary.h"
#include "persistence/plugin_ini_file.h"
#include "platform/system.h"
#include "platform/text.h"

namespace veloxa::testing {
namespace {

constexpr char kExchangePath[] = "/user_manager.php";
constexpr char kDictionaryPath[] = "/dictionaries/dictionary_w.ini";
// Respond puts this header on the pages, files and errors it builds. A request that ends in
// kNoAnswer bypasses Respond and so never gets it.
constexpr char kOriginHeaderName[] = "X-AIDPING";

// The request and answer checksum, from its definition.
class ReferenceChecksum {
 public:
  // Feeds one byte. The masked byte goes into the sum and also into the next key, so the result
  // depends on the order of the bytes. A zero byte returns before touching either, which is why
  // ASCII text gives the same sum through Units as through Bytes.
  void Byte(uint8_t byte) {
    if (byte == 0) return;
    const uint32_t c = (byte ^ (key_ >> 8)) & 0xFFu;
    sum_ += c;
    // The cast keeps the low 16 bits, so the key wraps and its high byte, the part used as the
    // mask, changes with every non-zero byte.
    key_ =
        static_cast<uint16_t>((c + key_) * config::kChecksumMultiplier + config::kChecksumAddend);
  }
  void Bytes(std::string_view text) {
    for (const char c : text) Byte(static_cast<uint8_t>(c));
  }
  // Wide text: each UTF-16 code unit's low byte, then its high byte.
  void Units(std::u16string_view units) {
    // U+20AC feeds 0xAC and then 0x20. U+00DC feeds 0xDC and then 0x00, and Byte skips the zero.
    for (const char16_t unit : units) {
      Byte(static_cast<uint8_t>(unit & 0xFF));
      Byte(static_cast<uint8_t>(unit >> 8));
    }
  }
  uint32_t sum() const { return sum_; }

 private:
  uint16_t key_ = config::kChecksumInitialKey;
  uint32_t sum_ = 0;
};

// Accepts both letter cases and returns -1 for anything else, which DecodeValue uses to tell a
// real escape from a literal percent sign.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence of a character beyond ASCII at the
// start of `bytes`, and the character; 0 when there is none.
size_t Utf8Sequence(std::string_view bytes, char32_t* character) {
  // `bytes` must not be empty, because its first byte is read unchecked. On a return of 0,
  // `*character` is left as the caller set it.
  const auto lead = static_cast<uint8_t>(bytes[0]);
  size_t length;
  char32_t value;
  // 0xC0 and 0xC1 are left out because they could only spell characters below 0x80 in an overlong
  // form.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<uint8_t>(bytes[i]);
    if ((next & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits. For C3 9C the lead leaves 3, and (3 << 6) | 0x1C gives
    // 0xDC.
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range, which the lead byte
  // alone doesn't exclude: E0 80 80 would give 0, ED A0 80 would give 0xD800 and F4 90 80 80 would
  // give 0x110000.
  const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *character = value;
  return length;
}

// A query value as the client's UTF-16 text.
std::u16string DecodeValue(std::string_view value) {
  // The first pass undoes the percent escapes completely before the second looks for UTF-8, since
  // the bytes of one character arrive as separate escapes. "%C3%9C" and a lone "%DC" both end as
  // U+00DC, the first as UTF-8 and the second as Latin-1. A plus sign stays a plus sign.
  std::string bytes;
  for (size_t i = 0; i < value.size(); ++i) {
    // Both digits must be present and valid; otherwise the percent sign is copied as it stands, as
    // in "%zz" or a value ending in "%4".
    if (value[i] == '%' && i + 2 < value.size() && HexValue(value[i + 1]) >= 0 &&
        HexValue(value[i + 2]) >= 0) {
      bytes += static_cast<char>(HexValue(value[i + 1]) * 16 + HexValue(value[i + 2]));
      i += 2;
    } else {
      bytes += value[i];
    }
  }
  std::u16string units;
  for (size_t i = 0; i < bytes.size();) {
    const auto byte = static_cast<uint8_t>(bytes[i]);
    char32_t character = byte;
    size_t length = byte >= 0x80 ? Utf8Sequence(std::string_view(bytes).substr(i), &character) : 1;
    // Only the one byte is consumed when no sequence starts here, so the next byte gets its own
    // chance. C3 41 becomes U+00C3 followed by "A".
    if (length == 0) {
      character = byte;
      length = 1;
    }
    // UTF-16 needs a surrogate pair here. U+1F600 leaves 0xF600, whose upper bits 0x3D give 0xD83D
    // and whose lower ten bits 0x200 give 0xDE00.
    if (character >= 0x10000) {
      character -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (character >> 10));
      units += static_cast<char16_t>(0xDC00 + (character & 0x3FF));
    } else {
      units += static_cast<char16_t>(character);
    }
    i += length;
  }
  return units;
}

// One ini section of an answer: its name and its lines in order.
struct Section {
  std::string name;
  // A vector of pairs rather than a map, because the checksum depends on the order of the lines
  // and the text must repeat that order.
  std::vector<std::pair<std::string, std::string>> values;
};

// The answer text for `sections`, with the checksum over the seed, the
// section names, keys and values, plus `checksum_error`.
std::string AnswerText(const std::vector<Section>& sections, uint32_t checksum_error = 0) {
  ReferenceChecksum checksum;
  // The seed is the exchange script's path, so the sum ties the answer to that script even when
  // there are no sections.
  checksum.Bytes(kExchangePath);
  std::string text;
  for (const Section& section : sections) {
    text += "[" + section.name + "]\r\n";
    // Only names, keys and values are summed. The brackets, equals signs and line ends written to
    // the text are not part of the checksum.
    checksum.Bytes(section.name);
    for (const auto& [key, value] : section.values) {
      text += key + "=" + value + "\r\n";
      checksum.Bytes(key);
      checksum.Bytes(value);
    }
    text += "\r\n";
  }
  // The checksum comes last as a bare number without a key, and its own section name is not
  // summed. With a `checksum_error` of 1, a sum of 5000 is sent as 5001.
  text += "[Checksum]\r\n" + std::to_string(checksum.sum() + checksum_error) + "\r\n";
  return text;
}

std::string DictionaryBytes() {
  std::wstring text =
      L"[de]\r\nMENU_ABOUT=\u00dcber Veloxa\r\nMENU_FAQ=H\u00e4ufige Fragen\r\n\r\n";
  text += L"[en]\r\n";
  for (const auto& [key, value] : BuiltInDictionaryTexts()) text += key + L"=" + value + L"\r\n";
  text += L"\r\n";
  return platform::ToUtf16LeBytes(text);
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// The one table behind the three lookup functions below. Its order is the order AllAccountAnswers
// returns, and an answer without a row here is logged as "?" and can't be found by name.
const std::pair<AccountAnswer, const char*> kAnswerNames[] = {
    {AccountAnswer::kFull, "full"},
    {AccountAnswer::kUserId, "user-id"},
    {AccountAnswer::kWrongChecksum, "wrong-checksum"},
    {AccountAnswer::kLowerCaseStatus, "lowercase-status"},
    {AccountAnswer::kMissingStatus, "missing-status"},
    {AccountAnswer::kFilterGap, "filter-gap"},
    {AccountAnswer::kWhitelist, "whitelist"},
    {AccountAnswer::kDictionary, "dictionary"},
    {AccountAnswer::kDictionaryWithoutVersion, "dictionary-without-version"},
    {AccountAnswer::kUpdateRunningVersion, "update-running-version"},
    {AccountAnswer::kUpdateNewer, "update-newer"},
    {AccountAnswer::kLongLine, "long-line"},
    {AccountAnswer::kForeignAddresses, "foreign-addresses"},
    {AccountAnswer::kFilters, "filters"},
    {AccountAnswer::kNoAnswer, "no-answer"},
    {AccountAnswer::kServerError, "server-error"},
};

}  // namespace

const char* AccountAnswerName(AccountAnswer answer) {
  for (const auto& [value, name] : kAnswerNames) {
    if (value == answer) return name;
  }
  return "?";
}

std::optional<AccountAnswer> AccountAnswerByName(std::string_view name) {
  for (const auto& [value, known] : kAnswerNames) {
    if (name == known) return value;
  }
  return std::nullopt;
}

std::vector<AccountAnswer> AllAccountAnswers() {
  std::vector<AccountAnswer> answers;
  for (const auto& entry : kAnswerNames) answers.push_back(entry.first);
  return answers;
}

AccountContent DefaultAccountContent() {
  AccountContent content;
  // AnswerBody reads the first two lists by index for kFilterGap, so content used with that answer
  // needs at least two.
  content.lists = {
      {"/lists/veloxa-ads.txt", 1,
       "[Adblock Plus 2.0]\n! Title: Veloxa test list (ads)\n||ads.veloxa-test.example^\n"
       "##.veloxa-test-banner\n",
       200, ""},
      {"/lists/veloxa-privacy.txt", 1,
       "[Adblock Plus 2.0]\n! Title: Veloxa test list (privacy)\n"
       "||tracker.veloxa-test.example^$third-party\n",
       200, ""},
  };
  content.whitelist = {{"intranet.example", 1}, {"shop.example", 1}};
  content.dictionary_body = DictionaryBytes();
  return content;
}

// ---- AccountRequest -----------------------------------------------------------

std::vector<std::string> AccountRequest::Names() const {
  // Keeps the order of the query and any repeated names, so a test can check both.
  std::vector<std::string> names;
  for (const auto& [name, value] : raw) names.push_back(name);
  return names;
}

bool AccountRequest::Has(std::string_view name) const {
  for (const auto& [known, value] : raw) {
    if (known == name) return true;
  }
  return false;
}

// The first parameter of that name wins. A missing parameter and an empty one both give an empty
// string; Has tells them apart.
std::wstring AccountRequest::Value(std::string_view name) const {
  for (const auto& [known, value] : values) {
    if (known == name) return value;
  }
  return std::wstring();
}

// The value as it arrived, with its percent escapes still in place, where Value gives the decoded
// text.
std::string AccountRequest::Raw(std::string_view name) const {
  for (const auto& [known, value] : raw) {
    if (known == name) return value;
  }
  return std::string();
}

uint32_t ServerRequestChecksum(const AccountRequest& request,
                               const std::set<std::string>& excluded) {
  // The path seeds the sum, and the parameters follow in query order. Names go in as bytes, but
  // values go in as UTF-16 units after decoding, so the way a value was escaped doesn't affect the
  // result.
  ReferenceChecksum checksum;
  checksum.Bytes(request.path);
  for (const auto& [name, value] : request.raw) {
    // The checksum can't cover itself. A skipped parameter contributes neither its name nor its
    // value.
    if (name == "checksum" || excluded.count(name) != 0) continue;
    checksum.Bytes(name);
    checksum.Units(DecodeValue(value));
  }
  return checksum.sum();
}

AccountRequest ParseAccountRequest(const std::string& target) {
  AccountRequest request;
  request.target = target;
  const size_t query = target.find('?');
  // Without a question mark `query` is npos, and substr then returns the whole target as the path.
  request.path = target.substr(0, query);
  if (query != std::string::npos) {
    std::istringstream parts(target.substr(query + 1));
    std::string part;
    while (std::getline(parts, part, '&')) {
      // Doubled or leading ampersands add no parameter: "a=1&&b=2" gives two.
      if (part.empty()) continue;
      // Splits at the first equals sign only, so "url=a=b" has the value "a=b", and a part without
      // one becomes a name with an empty value.
      const size_t equals = part.find('=');
      const std::string name = part.substr(0, equals);
      const std::string value =
          equals == std::string::npos ? std::string() : part.substr(equals + 1);
      request.raw.emplace_back(name, value);
      request.values.emplace_back(name, platform::FromUtf16(DecodeValue(value)));
      if (name == "checksum") {
        request.has_checksum = true;
        // Text that isn't a number reads as 0. If the parameter is repeated, the last one counts.
        request.checksum_sent = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
      }
    }
  }
  // Has to follow the loop, since the sum runs over all parsed parameters, including those after
  // the checksum.
  request.checksum_expected = ServerRequestChecksum(request, UncheckedParameters(request.path));
  // A request without the parameter fails even if the expected sum happens to equal the initial
  // value of `checksum_sent`.
  request.checksum_ok = request.has_checksum && request.checksum_sent == request.checksum_expected;
  return request;
}

// Parameters that each script leaves out of the request checksum. For a path not named here, only
// the checksum parameter itself is left out.
std::set<std::string> UncheckedParameters(const std::string& path) {
  if (path == kExchangePath) return {"pc", "username"};
  if (path == "/user_welcome.php") return {"username", "src"};
  if (path == "/user_mysettings.php") return {"username"};
  if (path == "/user_feedback.php") return {"url"};
  return {};
}

// ---- AccountServer --------------------------------------------------------------

AccountServer::AccountServer(uint16_t port)
    : content_(DefaultAccountContent()),
      answers_{AccountAnswer::kFull},
      origin_token_(Narrow(config::kAccountServerOriginToken)),
      http_(port) {
  for (const char* script :
       {kExchangePath, "/user_welcome.php", "/user_info.php", "/user_faq.php", "/user_about.php",
        "/user_feedback.php", "/user_mysettings.php", "/user_invitation.php"}) {
    // The handlers capture `this`, so the server object must stay at its address while they can be
    // called.
    http_.Handle(script, [this](const HttpRequest& request) { return HandleScript(request); });
  }
  auto file = [this](const HttpRequest& request) { return HandleFile(request); };
  for (const AccountContent::List& list : content_.lists) http_.Handle(list.path, file);
  http_.Handle(kDictionaryPath, file);
  http_.Handle("/download/veloxa-1.0.0.msi", file);
  http_.Handle("/download/veloxa-0.8.8.msi", file);
}

AccountServer::~AccountServer() {
  {
    // The flag changes under the mutex so that a held request can't test it, miss the notification
    // and then go to sleep. A request held without a time limit is woken only by this or by
    // ReleaseHeld.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  release_.notify_all();
}

std::wstring AccountServer::Authority() const {
  return L"127.0.0.1:" + std::to_wstring(port());
}

std::string AccountServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// Sets the answers that successive valid exchanges receive. An empty list becomes a single kFull,
// because HandleScript takes size() - 1 and needs at least one entry.
void AccountServer::SetAnswers(std::vector<AccountAnswer> answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_ =
      answers.empty() ? std::vector<AccountAnswer>{AccountAnswer::kFull} : std::move(answers);
  next_answer_ = 0;
}

// `change` runs with the mutex held, so it must edit only the content it is given. Calling
// Content, SetAnswers or another locking method from it would deadlock, as std::mutex is not
// recursive.
void AccountServer::UpdateContent(const std::function<void(AccountContent&)>& change) {
  std::lock_guard<std::mutex> lock(mutex_);
  change(content_);
  auto file = [this](const HttpRequest& request) { return HandleFile(request); };
  // Gives lists that `change` added a route. A list that was removed needs no step here:
  // HandleFile finds no match in the content and answers 404.
  for (const AccountContent::List& list : content_.lists) http_.Handle(list.path, file);
}

// Returns a copy, so a handler works on one consistent state while a test changes the content.
AccountContent AccountServer::Content() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return content_;
}

void AccountServer::SetOriginToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  origin_token_ = token;
}

// Zero means held until released. The value is read when an exchange picks its answer, so a change
// doesn't affect requests already being held.
void AccountServer::SetHoldMilliseconds(uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ms_ = ms;
}

void AccountServer::ReleaseHeld() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A counter instead of a flag: each held request compares it with the value it saw when it
    // began to wait. One release thus frees the requests waiting now, holds later ones again and
    // needs no reset.
    ++releases_;
  }
  release_.notify_all();
}

void AccountServer::SetLogger(std::function<void(const std::string&)> logger) {
  std::lock_guard<std::mutex> lock(mutex_);
  logger_ = std::move(logger);
}

std::vector<AccountRequest> AccountServer::ScriptRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return script_requests_;
}

// Includes exchanges refused for a wrong checksum, since HandleScript records those as well.
std::vector<AccountRequest> AccountServer::Exchanges() const {
  std::vector<AccountRequest> exchanges;
  for (const AccountRequest& request : ScriptRequests()) {
    if (request.path == kExchangePath) exchanges.push_back(request);
  }
  return exchanges;
}

size_t AccountServer::CountRequests(const std::string& path) const {
  size_t count = 0;
  for (const HttpRequest& request : Requests()) count += request.Path() == path ? 1 : 0;
  return count;
}

void AccountServer::Log(const std::string& line) {
  std::function<void(const std::string&)> logger;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied under the lock but called after it is released, so a logger may call back into the
    // server without deadlocking.
    logger = logger_;
  }
  if (logger) logger(line);
}

// Takes the mutex itself to read the origin token, so a caller must not hold it.
HttpResponse AccountServer::Respond(int status, std::string body, const char* type) const {
  HttpResponse response(status, std::move(body));
  response.Header("Content-Type", type);
  std::lock_guard<std::mutex> lock(mutex_);
  response.Header(kOriginHeaderName, origin_token_);
  return response;
}

// Builds the full set of sections first, then lets each case choose or alter them. It locks
// through Content, so it must be called without the mutex.
std::string AccountServer::AnswerBody(AccountAnswer answer) const {
  const AccountContent content = Content();
  const Section ok{"Status", {{"status", "OK"}}};

  Section settings{"Settings", {}};
  settings.values = {
      {"userid", content.user_id},
      {"pluginupdate", Url("/download/veloxa-" + content.update_version + ".msi")},
      {"pluginupdatev", content.update_version},
      {"plugininfopanel", std::to_string(content.info_panel)},
      {"dictionary", Url(kDictionaryPath)},
      {"dictionaryv", std::to_string(content.dictionary_version)},
      {"filterversion", std::to_string(content.filter_version)},
  };
  Section filters{"Filters", {}};
  for (size_t i = 0; i < content.lists.size(); ++i) {
    // Numbering starts at 1: the first list becomes "filter1" with its version in "filter1v".
    const std::string n = std::to_string(i + 1);
    const AccountContent::List& list = content.lists[i];
    // A list with an address of its own is announced under it; otherwise the address points to
    // this server's route for the list.
    filters.values.emplace_back("filter" + n, list.address.empty() ? Url(list.path) : list.address);
    filters.values.emplace_back("filter" + n + "v", std::to_string(content.lists[i].version));
  }
  Section whitelist{"Whitelist", {}};
  for (size_t i = 0; i < content.whitelist.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    whitelist.values.emplace_back("domain" + n, content.whitelist[i].first);
    whitelist.values.emplace_back("domain" + n + "r", std::to_string(content.whitelist[i].second));
  }

  switch (answer) {
    case AccountAnswer::kFull:
      return AnswerText({ok, settings, filters, whitelist});
    case AccountAnswer::kUserId:
      return AnswerText({ok, Section{"Settings", {{"userid", content.user_id}}}});
    case AccountAnswer::kWrongChecksum:
      // The body matches kFull except for the checksum being one too high, so a refusal can only
      // come from the checksum.
      return AnswerText({ok, settings, filters, whitelist}, 1);
    case AccountAnswer::kLowerCaseStatus:
      // The sum is taken over the lower-case text as well and is therefore right; only the
      // spelling of the status differs from kFull.
      return AnswerText({Section{"Status", {{"status", "ok"}}}, settings, filters, whitelist});
    case AccountAnswer::kMissingStatus:
      return AnswerText({settings, filters, whitelist});
    case AccountAnswer::kFilterGap: {
      // Goes from filter1 straight to filter3, leaving out filter2. at() throws if the content has
      // fewer than two lists.
      Section gap{"Filters", {}};
      gap.values = {{"filter1", Url(content.lists.at(0).path)},
                    {"filter1v", std::to_string(content.lists.at(0).version)},
                    {"filter3", Url(content.lists.at(1).path)},
                    {"filter3v", std::to_string(content.lists.at(1).version)}};
      return AnswerText(
          {ok, Section{"Settings", {{"filterversion", std::to_string(content.filter_version)}}},
           gap});
    }
    case AccountAnswer::kWhitelist:
      return AnswerText({ok, whitelist});
    case AccountAnswer::kDictionary:
      return AnswerText(
          {ok, Section{"Settings",
                       {{"dictionary", Url(kDictionaryPath)},
                        {"dictionaryv", std::to_string(content.dictionary_version)}}}});
    case AccountAnswer::kDictionaryWithoutVersion:
      return AnswerText({ok, Section{"Settings", {{"dictionary", Url(kDictionaryPath)}}}});
    case AccountAnswer::kUpdateRunningVersion:
      return AnswerText({ok, Section{"Settings",
                                     {{"pluginupdate", Url("/download/veloxa-0.8.8.msi")},
                                      {"pluginupdatev", "0.8.8"}}}});
    case AccountAnswer::kUpdateNewer:
      return AnswerText({ok, Section{"Settings",
                                     {{"pluginupdate",
                                       Url("/download/veloxa-" + content.update_version + ".msi")},
                                      {"pluginupdatev", content.update_version}}}});
    case AccountAnswer::kLongLine: {
      Section long_settings = settings;
      // Placed second, after the user id, so that ordinary settings follow the long line. "motd="
      // and 300 characters make a line of 305.
      long_settings.values.insert(long_settings.values.begin() + 1,
                                  {"motd", std::string(300, 'x')});
      return AnswerText({ok, long_settings, filters, whitelist});
    }
    case AccountAnswer::kForeignAddresses: {
      // The checksum and status are valid here, so only the addresses can be a reason to refuse.
      // The third filter is an ordinary one on this server, after two that are not web addresses.
      Section foreign_settings{"Settings",
                               {{"pluginupdate", "\\\\fileserver\\share\\veloxa.msi"},
                                {"pluginupdatev", "9.0.0"},
                                {"dictionary", "file:///etc/passwd"},
                                {"dictionaryv", "99"},
                                {"filterversion", std::to_string(content.filter_version)}}};
      Section foreign_filters{"Filters",
                              {{"filter1", "file:///etc/hosts"},
                               {"filter1v", "1"},
                               {"filter2", "/etc/veloxa-list.txt"},
                               {"filter2v", "1"},
                               {"filter3", Url(content.lists.at(0).path)},
                               {"filter3v", std::to_string(content.lists.at(0).version)}}};
      return AnswerText({ok, foreign_settings, foreign_filters});
    }
    case AccountAnswer::kFilters:
      return AnswerText(
          {ok, Section{"Settings", {{"filterversion", std::to_string(content.filter_version)}}},
           filters});
    // HandleScript deals with these two itself and doesn't ask for a body.
    case AccountAnswer::kNoAnswer:
    case AccountAnswer::kServerError:
      break;
  }
  return std::string();
}

HttpResponse AccountServer::HandleScript(const HttpRequest& http_request) {
  AccountRequest request = ParseAccountRequest(http_request.target);
  std::ostringstream line;
  line << http_request.method << " " << http_request.target << "\n";
  for (const auto& [name, value] : request.values) {
    line << "    " << name << " = " << Narrow(value) << "\n";
  }
  line << "    checksum " << (request.checksum_ok ? "ok" : "WRONG") << " (sent "
       << request.checksum_sent << ", expected " << request.checksum_expected << ")\n";

  // Checked before an answer is chosen, so a refused request doesn't use up a step of the answer
  // sequence.
  if (!request.checksum_ok) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the response is returned, so a client that has its answer can already find
      // the request in ScriptRequests.
      script_requests_.push_back(request);
    }
    Log(line.str() + "    -> 403 checksum mismatch\n");
    return Respond(403, "checksum mismatch\n");
  }
  if (request.path != kExchangePath) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      script_requests_.push_back(request);
    }
    Log(line.str() + "    -> page\n");
    return Respond(200, "<html><body><h1>Veloxa</h1><p>" + request.path + "</p></body></html>\n",
                   "text/html");
  }

  AccountAnswer answer;
  uint32_t hold_ms;
  {
    // Choosing the answer and recording the request share one lock, so parallel exchanges take
    // different steps and are recorded in the order of their answers.
    std::lock_guard<std::mutex> lock(mutex_);
    // The last answer repeats once the sequence runs out. With two answers, the third exchange has
    // index 2, which is limited to 1.
    answer = answers_[std::min(next_answer_, answers_.size() - 1)];
    ++next_answer_;
    hold_ms = hold_ms_;
    request.answer = answer;
    script_requests_.push_back(request);
  }
  Log(line.str() + "    -> " + AccountAnswerName(answer) + "\n");
  switch (answer) {
    case AccountAnswer::kNoAnswer: {
      std::unique_lock<std::mutex> lock(mutex_);
      // Read under the lock that the wait then uses, so no release can slip in between. The wait
      // gives up the mutex while sleeping, and other requests continue to be served.
      const uint64_t releases = releases_;
      auto released = [this, releases] { return stopping_ || releases_ != releases; };
      if (hold_ms == 0) {
        release_.wait(lock, released);
      } else {
        release_.wait_for(lock, std::chrono::milliseconds(hold_ms), released);
      }
      // Reached in the same way after a release, a shutdown or the end of the hold time.
      return HttpResponse().NoAnswer();
    }
    case AccountAnswer::kServerError:
      return Respond(500, "<html><body>Internal Server Error</body></html>\n", "text/html");
    default:
      return Respond(200, AnswerBody(answer));
  }
}

HttpResponse AccountServer::HandleFile(const HttpRequest& request) {
  const AccountContent content = Content();
  const std::string path = request.Path();
  // Starts from 404 and lets a match replace it. If two lists share a path, the later one wins.
  HttpResponse response = Respond(404, "Not Found\n");
  for (const AccountContent::List& list : content.lists) {
    if (list.path == path) {
      // A list set to a status other than 200 sends the short error text instead of its body,
      // whatever that status is.
      response = Respond(list.status, list.status == 200 ? list.body : "Not Found\n");
    }
  }
  if (path == kDictionaryPath) response = Respond(200, content.dictionary_body);
  // rfind with position 0 matches only at the start of the path. Each download path gets the same
  // installer body, whatever version its name carries.
  if (path.rfind("/download/", 0) == 0) {
    response = Respond(200, content.installer_body, "application/x-msi");
  }
  Log(request.method + " " + request.target + " -> " + std::to_string(response.status) + ", " +
      std::to_string(response.body.size()) + " bytes\n");
  return response;
}

// ---- ScopedEnvironment ------------------------------------------------------------

ScopedEnvironment::ScopedEnvironment(const std::wstring& name, const std::wstring& value)
    : name_(name), old_(platform::GetEnvironmentValue(name)) {
  // The old value is read in the initializer list, before this call overwrites it.
  platform::SetEnvironmentValue(name, value);
}

ScopedEnvironment::~ScopedEnvironment() {
  // Nested scopes for one name must end in reverse order, as local objects do, or an inner value
  // would be left behind.
  platform::SetEnvironmentValue(name_, old_);
}

}  // namespace veloxa::testing
