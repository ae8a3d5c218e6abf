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

// The view is mapped read-only (PAGE_READONLY): Windows never gives it a
// written or private page, so it costs the process nothing of its own.
long MappingWrittenKb(const std::string&) {
  return 0;
}

void ReturnFreedMemory() {
  _heapmin();
}

}  // namespace bench
