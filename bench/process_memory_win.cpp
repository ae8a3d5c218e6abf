#include <windows.h>

#include <malloc.h>
#include <psapi.h>

#include "process_memory.h"

namespace bench {

size_t HeapInUse() {
  // The C runtime's own heap, block by block.
  _HEAPINFO block{};
  block._pentry = nullptr;
  size_t in_use = 0;
  while (_heapwalk(&block) == _HEAPOK) {
    if (block._useflag == _USEDENTRY) in_use += block._size;
  }
  return in_use;
}

// The commit charge of the process (PagefileUsage, which Windows documents as
// the commit charge and Wine fills, unlike PrivateUsage): a read-only view of
// a file is backed by the file and not charged, so `shared_path` needs no
// exception here.
long PrivateKb(const std::string&) {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof(counters);
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(),
                              reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters))) {
    return 0;
  }
  return static_cast<long>(counters.PagefileUsage / 1024);
}

void ReturnFreedMemory() {
  _heapmin();
}

}  // namespace bench
