/*
 * Reads and changes an ini file under a cross-process mutex held for the whole operation. Both
 * public paths lock, load the file through ReadLocked, hand it to the caller's function and clear
 * the memory again, so no values are carried over to the next call. Update also compares the
 * caller's result with what was read to decide whether to write.
 */
#include "persistence/shared_ini_file.h"

#include <utility>

#include "persistence/plugin_mutex.h"
#include "platform/error.h"
#include "platform/error_report.h"

namespace veloxa {
namespace {

constexpr wchar_t kChecksumSection[] = L"Checksum";

}  // namespace

IniSections SharedIniFile::AsRead(const CPluginIniFile& file) {
  IniSections sections = file.GetSections();
  sections.erase(kChecksumSection);  // no value of its own
  return sections;
}

SharedIniFile::SharedIniFile(const std::wstring& path, const wchar_t* mutex_suffix,
                             int32_t mutex_base, int32_t area, const wchar_t* name)
    : mutex_suffix_(mutex_suffix),
      mutex_base_(mutex_base),
      area_(area),
      name_(name),
      file_(path, /*checksum_on=*/true) {}

FileRead SharedIniFile::ReadLocked() {
  ++reads_;
  if (!file_.Read()) {
    const uint32_t error = file_.GetLastError();
    if (error == platform::kErrorFileNotFound) return FileRead::kMissing;
    // Memory may be older than the file: nothing may be written over it.
    ReportError(error, area_, SETTINGS_FILE_ERROR_READ, name_ + L"::Read", false);
    return FileRead::kFailed;
  }
  if (file_.IsValidChecksum()) return FileRead::kRead;
  ReportError(0, area_, SETTINGS_FILE_ERROR_CHECKSUM, name_ + L"::Read - Checksum", false);
  return FileRead::kDamaged;
}

SharedIniFile::Outcome SharedIniFile::Read(const Look& look) {
  Outcome outcome;
  CPluginMutex mutex(mutex_suffix_, mutex_base_);
  // The default outcome already says kNotLocked, so returning it untouched tells the caller why
  // nothing happened.
  if (!mutex.IsLocked()) return outcome;
  outcome.read = ReadLocked();
  // Taken before Clear; a missing file leaves its not-found error here too.
  outcome.error = file_.GetLastError();
  if (outcome.read != FileRead::kFailed) look(file_, outcome.read);
  file_.Clear();
  return outcome;
}

SharedIniFile::Outcome SharedIniFile::Update(const Change& change, const FollowUp& follow_up) {
  Outcome outcome;
  CPluginMutex mutex(mutex_suffix_, mutex_base_);
  if (!mutex.IsLocked()) return outcome;
  outcome.read = ReadLocked();
  outcome.error = file_.GetLastError();
  if (outcome.read == FileRead::kFailed) {
    file_.Clear();
    return outcome;
  }
  IniSections sections = change(file_, outcome.read);
  // A change that changes nothing writes nothing; a missing file is created
  // and a damaged one repaired (its copy kept first) by any change.
  if (outcome.read != FileRead::kRead || sections != AsRead(file_)) {
    // The copy has to be kept before Write replaces the damaged content.
    if (outcome.read == FileRead::kDamaged) file_.KeepDamagedCopy();
    // The loop touches only sections in the result, so without clearing first a section the change
    // dropped would stay.
    file_.Clear();
    for (const auto& [name, values] : sections) file_.UpdateSection(name, values);
    ++writes_;
    outcome.attempted = true;
    outcome.written = file_.Write();
    outcome.error = file_.GetLastError();
    if (!outcome.written)
      ReportError(outcome.error, area_, SETTINGS_FILE_ERROR_WRITE, name_ + L"::Write", false);
  }
  file_.Clear();
  // Runs even when nothing was written or the write failed, so a follow-up must look at the
  // outcome: an unchanged file gives attempted and written both false.
  if (follow_up) follow_up(outcome);
  return outcome;
}

}  // namespace veloxa
