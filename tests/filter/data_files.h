// The data files of the engine's tests: the lists of the source tree and the
// request corpus the build unpacks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/text.h"
#include "support/test_support.h"

namespace veloxa {

// A path of the build folder as this build's file functions open it.
inline std::wstring BuildPath(const char* path) {
  return testing::HostPath(platform::Utf8ToWide(path));
}

// Reads a data file of the source or build tree. Not through the platform
// layer: its exclusive opens would make test processes that run at the same
// time fail each other.
inline std::string ReadBytes(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  EXPECT_TRUE(in.good()) << platform::WideToUtf8(path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace veloxa
