// Temporary folders and whole-file reads and writes for the host tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/tbq_host_XXXXXX";
    path = mkdtemp(t);
    path += "/";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str()) != 0) {
    }
  }
  std::string operator/(const std::string& n) const { return path + n; }
};

void writeBytes(const std::string& p, const std::vector<uint8_t>& d) {
  std::ofstream f(p, std::ios::binary);
  f.write((const char*)d.data(), (std::streamsize)d.size());
}

std::vector<uint8_t> readBytes(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace
