// What the benchmark asks the operating system about this process's memory.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// Bytes of the C heap in use (allocated blocks, large mapped ones included).
size_t HeapInUse();

// Private memory of this process in KiB, without the pages of the file at
// `shared_path` (mapped read-only, so other processes share them).
long PrivateKb(const std::string& shared_path);

// Gives freed heap memory back to the system where the heap keeps it.
void ReturnFreedMemory();

}  // namespace bench
