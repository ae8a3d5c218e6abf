// What the benchmark asks the operating system about this process's memory.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Bytes of the C heap in use (allocated blocks, large mapped ones included).
size_t HeapInUse();

// KiB of the mappings of the file at `path` that this process wrote or that
// have no file behind them (Private_Dirty and Anonymous): what its mapping of
// the file costs it on its own. A read-only view of a file has none.
long MappingWrittenKb(const std::string& path);

// Gives freed heap memory back to the system where the heap keeps it.
void ReturnFreedMemory();

}  // namespace bench
