// SharedIniFile: one checksummed ini file of the data folder that every
// browser process of the user reads and changes (settings.ini,
// settings_tab.ini, settings_whitelist.ini), and the one way it is changed.
//
// A change owns the file's cross-process mutex, reads the file as it is now,
// applies the caller's change to the values read, writes the result in one
// step (platform::ReplaceFileContents) when it differs from what was read, and
// runs the caller's follow-up (raising a change counter of the tab-shared
// file) while the mutex is still owned. A read owns the mutex and reads; it
// never writes. What a read would repair (a file that failed its checksum,
// keys of older versions) is repaired by the next change: a file that failed
// its checksum is always written by a change, after a copy of it has been
// kept beside it (CPluginIniFile::KeepDamagedCopy).
//
// Failures are reported in the owner's error area: 4 a file that exists but
// cannot be read (nothing is then written over it), 5 a failed write, 6 a
// file that failed its checksum.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "persistence/plugin_ini_file.h"

namespace veloxa {

// How a read of a shared file under its mutex went.
enum class FileRead {
  kRead,       // read, checksum valid
  kMissing,    // no such file (yet)
  kFailed,     // exists but could not be read: nothing may be written over it
  kDamaged,    // read, checksum failed
  kNotLocked,  // the mutex was not owned in time: the file was not looked at
};

class SharedIniFile {
 public:
  // `mutex_suffix` and `mutex_base` name the file's CPluginMutex; `area` and
  // `name` (as in "Settings::Read") are what failures are reported with.
  SharedIniFile(const std::wstring& path, const wchar_t* mutex_suffix, int32_t mutex_base,
                int32_t area, const wchar_t* name);
  SharedIniFile(const SharedIniFile&) = delete;
  SharedIniFile& operator=(const SharedIniFile&) = delete;

  const std::wstring& GetPath() const { return file_.GetPath(); }

  // What a change did.
  struct Outcome {
    FileRead read = FileRead::kNotLocked;
    uint32_t error = 0;      // Windows error of a failed read or write
    bool attempted = false;  // a write was tried
    bool written = false;    // and succeeded
  };

  // Looks at the file as read: its sections (none unless kRead or kDamaged)
  // and how the read went.
  using Look = std::function<void(const CPluginIniFile& file, FileRead read)>;
  // Returns the sections the file is to hold, given the file as read and how
  // the read went (kRead, kMissing or kDamaged; never called otherwise).
  using Change = std::function<IniSections(const CPluginIniFile& file, FileRead read)>;
  // The sections `file` held as read: what a change returns to change
  // nothing.
  static IniSections AsRead(const CPluginIniFile& file);
  // Runs after a change while the mutex is still owned, with its outcome.
  using FollowUp = std::function<void(const Outcome& outcome)>;

  // Owns the mutex, reads the file and passes it to `look` (not called on
  // kNotLocked and kFailed). Never writes.
  Outcome Read(const Look& look);

  // Owns the mutex, reads the file, and unless the read failed: applies
  // `change`, writes its result when that differs from what the file held or
  // the file was missing or damaged, and runs `follow_up` (when given). The
  // mutex not owned or the read failed: nothing is changed or written.
  Outcome Update(const Change& change, const FollowUp& follow_up = nullptr);

  // How many times this object read and wrote its file (reads and writes
  // that failed included): what tells how much file traffic an operation
  // causes.
  struct Traffic {
    int64_t reads = 0;
    int64_t writes = 0;
  };
  Traffic GetTraffic() const { return {reads_.load(), writes_.load()}; }

 private:
  FileRead ReadLocked();

  std::wstring mutex_suffix_;
  int32_t mutex_base_;
  int32_t area_;
  std::wstring name_;
  CPluginIniFile file_;  // used only while the mutex is owned
  std::atomic<int64_t> reads_{0};
  std::atomic<int64_t> writes_{0};
};

}  // namespace veloxa
