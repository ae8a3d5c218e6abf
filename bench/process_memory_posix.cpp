/*
 * Reads the process's memory use from glibc's malloc statistics and the kernel's /proc/self/smaps
 * text.
 */
#include <malloc.h>

#include <cctype>
#include <cstdlib>
#include <fstream>

#include "process_memory.h"

namespace bench {

size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

long MappingWrittenKb(const std::string& path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long total = 0;
  bool counted = false;
  while (std::getline(in, line)) {
    // "Anonymous:" also starts with a hex digit, so the dash and the space before the first colon
    // must decide.
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
      // A mapping's first line: "start-end perms offset dev inode path".
      counted = !path.empty() && line.size() >= path.size() &&
                line.compare(line.size() - path.size(), path.size(), path) == 0;
    } else if (counted &&
               (line.rfind("Private_Dirty:", 0) == 0 || line.rfind("Anonymous:", 0) == 0)) {
      // atol skips the padding and stops at the unit: "Anonymous:   12 kB" adds 12.
      total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

void ReturnFreedMemory() {
  // Zero keeps no spare room at the heap's top.
  malloc_trim(0);
}

}  // namespace bench
