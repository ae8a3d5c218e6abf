// Downloads of lists: the queue of lists a load found missing, and the names
// of the temporary files that downloads go through in the browser cache
// folder (FilterFiles downloads the lists one by one).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace veloxa {

// The (file name, address) pairs of the lists waiting for their download,
// ordered by file name and then address. Safe to use from any thread: the
// queue's lock is held only around the queue.
class DownloadQueue {
 public:
  // Queues a pair (no effect when already queued).
  void Add(const std::wstring& file_name, const std::wstring& address);

  // Takes the first queued pair out of the queue into *next; false when
  // nothing was queued.
  bool TakeFirst(std::pair<std::wstring, std::wstring>* next);

  // The queued pairs, in download order.
  std::vector<std::pair<std::wstring, std::wstring>> List();

 private:
  std::mutex lock_;
  std::set<std::pair<std::wstring, std::wstring>> queued_;
};

// True iff `name` is one of the download temporary files of the cache folder:
// "vx_" (GetTempFileName) or "vxd" (the download's own), one to four
// hexadecimal digits and ".tmp", in any case.
bool IsDownloadTemporaryName(const std::wstring& name);

}  // namespace veloxa
