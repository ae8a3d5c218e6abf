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

// Private_Clean + Private_Dirty of every mapping of /proc/self/smaps but those
// of the file at `shared_path` (a file page that only this process happens to
// map counts as private in /proc, though it costs no memory of its own).
long PrivateKb(const std::string& shared_path) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  long total = 0;
  bool counted = true;
  while (std::getline(in, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find('-') != std::string::npos && line.find(':') > line.find(' ')) {
      // A mapping's first line: "start-end perms offset dev inode path".
      counted =
          shared_path.empty() || line.size() < shared_path.size() ||
          line.compare(line.size() - shared_path.size(), shared_path.size(), shared_path) != 0;
    } else if (counted &&
               (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)) {
      total += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return total;
}

void ReturnFreedMemory() {
  malloc_trim(0);
}

}  // namespace bench
