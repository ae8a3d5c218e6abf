// Helpers shared by the fuzz targets: a private temporary folder for the
// files a target writes (and for the data, cache and lock folders the
// persistence code finds through the environment), and a failure that
// libFuzzer records as a finding.
#pragma once

#include <stdlib.h>  // mkdtemp, setenv

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace veloxa::fuzz {

// A fresh folder under the system's temporary folder, created on first use
// with "data", "cache" and "run" inside it, which VELOXA_DATA_DIR,
// VELOXA_CACHE_DIR and XDG_RUNTIME_DIR then name. Removed when the process
// exits normally.
inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / "veloxa-fuzz-XXXXXX").string();
    if (error || !mkdtemp(pattern.data())) {
      std::fprintf(stderr, "cannot create a temporary folder\n");
      std::abort();
    }
    const std::filesystem::path root = pattern;
    for (const char* name : {"data", "cache", "run"}) {
      std::filesystem::create_directory(root / name);
    }
    setenv("VELOXA_DATA_DIR", (root / "data").c_str(), 1);
    setenv("VELOXA_CACHE_DIR", (root / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return root;
  }();
  return folder;
}

// Reports a broken property and stops, so that libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "FUZZ FAILURE: %s\n%.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

inline void Check(bool holds, const char* what, std::string_view detail = {}) {
  if (!holds) Fail(what, detail);
}

}  // namespace veloxa::fuzz
