// Filter files: which files fill an engine, how each is read, the default list
// written from the built-in copy, the personal file, downloads of lists and the
// reload that swaps a freshly built engine in.
//
// The files live in the data folder that every browser process of the user
// shares, so every read, write or replacement of one holds the filter file
// lock: the cross-process mutex "FilterFile" + file name, then one
// process-wide lock for all filter files. Nothing is done to a file whose
// mutex is not owned within its time-out.
//
// Lock order: filter file lock, then the manager's filter lock (held only to
// swap a built engine in). The download queue has a lock of its own that is
// held only around the queue.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "filter/plugin_filter.h"
#include "lists/list_downloads.h"
#include "platform/file_stamp.h"
#include "platform/sha256.h"

namespace veloxa {

class CPluginFilterManager;
class CPluginSettings;

class FilterFiles {
 public:
  // (file name, address) pairs of the filter files to read, ordered by name
  // and then address.
  using FileList = std::set<std::pair<std::wstring, std::wstring>>;

  // The personal filter file, read after every list.
  static constexpr wchar_t kPersonalFileName[] = L"easylist_personal.txt";
  // The default list, written from the built-in copy when missing.
  static constexpr wchar_t kDefaultFileName[] = L"easylist.txt";

  // The filter files of `settings`'s data folder, feeding `manager`'s engine.
  // Both are required and must outlive this object.
  FilterFiles(CPluginFilterManager* manager, CPluginSettings* settings);
  FilterFiles(const FilterFiles&) = delete;
  FilterFiles& operator=(const FilterFiles&) = delete;

  // The process's filter files; never destroyed.
  static FilterFiles* GetInstance();

  // Builds a new engine from the subscribed lists and the personal file and
  // installs it on the manager (CPluginFilterManager::SetFilter). In the main
  // process the default list is first written when missing (Create), and the
  // temporary files that writers ended midway left behind are removed
  // (RemoveStaleTemporaries). A subscribed address whose file name
  // IsValidFileName refuses is reported (area 9, code 8) and skipped. Called
  // by the tab thread when the tab-shared counter "filterversion" changed.
  void ReloadFilters();

  // What one LoadFilterFiles did and what each step cost, in milliseconds
  // (for measuring a load; steps that did not run stay 0).
  struct LoadSteps {
    bool from_stamps = false;  // the key came from the stamps; no list was read
    size_t lists_read = 0;     // lists read and hashed
    double stamps_ms = 0;      // stamp table read, every list stamped
    double read_ms = 0;        // lists read
    double hash_ms = 0;        // lists hashed into the key
    double lock_ms = 0;        // waiting for the compiled file's mutex
    double map_ms = 0;         // compiled file opened and mapped
    double check_ms = 0;       // compiled file checked (LoadCompiled)
    double parse_ms = 0;       // lists parsed
    double write_ms = 0;       // compiled file and stamp table written
  };

  // An engine filled from every file of `file_list` in its order and last the
  // personal file. A file that cannot be read leaves the filters of the
  // others; lists missing from the folder are queued for download.
  //
  // The engine comes from the compiled form of exactly these lists in the
  // data folder (CompiledFileName), mapped read-only and shared with every
  // other process that loads the same lists. The first process to load a
  // set of lists parses them and writes that file (temporary file, flushed,
  // renamed) under the file's mutex; the others wait for it and map it. A
  // compiled file that fails any check (format version, sizes, checksum, the
  // key of the lists) is ignored and written anew. When the file can be
  // neither mapped nor written, the engine is parsed as before and answers
  // alike.
  //
  // Lists are not read again while nothing changed: beside the compiled file
  // the data folder keeps the stamp table (kStampTableName), which records
  // for each list of the last complete load its stamp (size, times, file
  // identity; platform/file_stamp.h), taken before it was read, and the
  // SHA-256 of the bytes read. When every list's stamp equals its recorded
  // one, and its times lie clearly (kStampSettleTime) before the moment the
  // stamps were taken, the key comes from the recorded digests; otherwise
  // the lists are read and hashed, and the table is written anew.
  std::unique_ptr<CPluginFilter> LoadFilterFiles(const FileList& file_list,
                                                 LoadSteps* steps = nullptr);

  // The name, size and SHA-256 of the bytes of one list, in reading order.
  struct ListDigest {
    std::wstring file_name;
    uint64_t size = 0;
    platform::Sha256Digest digest{};
  };

  // The key that names the exact lists an engine is built from: SHA-256 over
  // the format version and, for each (file name, bytes) in reading order,
  // the name, the size and the SHA-256 of the bytes. False when hashing
  // failed.
  static bool ListsKey(const std::vector<std::pair<std::wstring, std::string>>& lists,
                       CPluginFilter::CompiledKey* key);
  // The same key from each list's name, size and digest.
  static bool ListsKey(const std::vector<ListDigest>& lists, CPluginFilter::CompiledKey* key);

  // The stamp table's file in the data folder.
  static constexpr wchar_t kStampTableName[] = L"filters.vxs";
  // How long after a list's last write its stamp is trusted, in 100 ns units:
  // a write within the file system's time granularity may leave the times
  // as they were.
  static constexpr int64_t kStampSettleTime = 2 * 10000000;

  // The data folder's name of the compiled form of the lists named by `key`.
  static std::wstring CompiledFileName(const CPluginFilter::CompiledKey& key);

  // How long after its last write a temporary file of ours is taken as left
  // behind by a writer that ended midway, in 100 ns units: far longer than
  // any write of ours lasts (a compiled file is written in seconds, a list
  // or a dictionary downloaded in minutes at most).
  static constexpr int64_t kStaleTemporaryAge = 24LL * 60 * 60 * 10000000;

  // Removes the temporary files of ours last written kStaleTemporaryAge or
  // longer ago: in the data folder those of the compiled files, the stamp
  // table and the lists of `file_list` (their name followed by ".tmp"); in
  // the browser cache folder those of downloads ("vx_" or "vxd", hexadecimal
  // digits, ".tmp"). A younger one may belong to a write still under way and
  // stays. Best effort: nothing is reported.
  void RemoveStaleTemporaries(const FileList& file_list);

  // False: LoadFilterFiles always parses (for measuring the parse).
  void SetUseCompiled(bool use) { use_compiled_ = use; }
  // How long after its last write a list's stamp is trusted (default
  // kStampSettleTime; 0 for a file system whose times change with every
  // write).
  void SetStampSettleTime(int64_t time) { stamp_settle_time_ = time; }

  // Reads the data folder's file `file_name` (UTF-8, or else 8-bit text in
  // the ANSI code page: ListText; any mix of "\r" and "\n" line ends) and
  // adds its filters to `filter`. True iff the file was read completely. A
  // missing file is queued for download from `address` when that is not
  // empty; a missing personal file is created with its comment header. Other
  // failures are reported (area 9, code 3); a name that IsValidFileName
  // refuses is reported (area 9, code 8) and not opened.
  bool ParseFilters(CPluginFilter* filter, const std::wstring& file_name,
                    const std::wstring& address);

  // Queues the download of a missing list (no effect when already queued).
  void AddPendingDownload(const std::wstring& file_name, const std::wstring& address);

  // Downloads the first queued list (by file name, then address) and removes
  // it from the queue. When it replaced the file, raises the tab-shared
  // counter "filterversion" so that every tab of every process reloads, and
  // returns true. False when nothing was queued or the download failed (the
  // list is queued again by the next reload that finds it missing).
  bool DownloadNextPendingFilter();

  // The queued (file name, address) pairs, in download order.
  std::vector<std::pair<std::wstring, std::wstring>> GetPendingDownloads();

  // Writes the built-in list to the data folder as "easylist.txt" when that
  // file cannot be opened for reading, and then records version 1 for the
  // default list's address in `settings` and writes them.
  static void Create(CPluginSettings* settings);

  // Downloads `address` into a temporary file of the browser cache folder and
  // moves (across volumes: copies) it over the data folder's `file_name`.
  // True iff the file was replaced. On failure the old file stays as it was
  // and no temporary file is left behind; a name that IsValidFileName refuses
  // is reported (area 9, code 8) and nothing is downloaded.
  static bool DownloadFilterFile(const std::wstring& address, const std::wstring& file_name,
                                 CPluginSettings* settings);

  // The local file name of a list: the text after the last "/" of its
  // address (the whole address when it has none).
  static std::wstring GetFileName(const std::wstring& address);

  // True iff `file_name` may name a list's file: it can only name a file
  // directly inside the data folder (not empty, at most 200 characters, none
  // of them a control character or one of \ / : * ? " < > |; not "." or
  // ".."; not ending in "." or " "; not a Windows device name: CON, PRN, AUX,
  // NUL, CONIN$, CONOUT$, CLOCK$, COM0-9, LPT0-9, in any case, also followed
  // by an extension), and in no spelling Windows accepts one of the module's
  // own files there or their companions: not settings.ini, settings_tab.ini,
  // settings_whitelist.ini, dictionary_w.ini, dictionary.ini, the personal
  // file or the stamp table, nor any of them followed by "." and more; not
  // ending in ".tmp", ".damaged", ".vxc" or ".vxs" (temporary files, copies
  // of damaged files, compiled files); and not of the form of a short 8.3
  // name with a "~", which may be another file's alias. Case does not count.
  // The default list's "easylist.txt" is a list's name like any other.
  static bool IsValidFileName(const std::wstring& file_name);

  // The text of a filter file's bytes (ListText: UTF-8 when they are valid
  // UTF-8, else the ANSI code page; zero bytes dropped), converted in one
  // piece (the engine reads the bytes themselves the same way, line by line:
  // CPluginFilter::ParseFilterBytes).
  static std::wstring FilterFileText(std::string bytes);

 private:
  friend class ListLoad;  // the stages of LoadFilterFiles

  CPluginFilterManager* Manager() const;
  CPluginSettings* Settings() const;
  // Reads the data folder's file `file_name` under its lock, as ParseFilters
  // describes; true iff `bytes` holds all of it. `stamp`, when not null,
  // receives the file's stamp taken under the lock before reading (its size
  // 0 and its times 0 when no stamp could be taken).
  bool ReadFilterFile(const std::wstring& file_name, const std::wstring& address,
                      std::string* bytes, platform::FileStamp* stamp = nullptr);

  bool use_compiled_ = true;
  int64_t stamp_settle_time_ = kStampSettleTime;

  CPluginFilterManager* manager_;
  CPluginSettings* settings_;

  DownloadQueue pending_downloads_;
};

}  // namespace veloxa
