// Reading and writing the generator's files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "recomp.h"

bool rg_readText(const std::string& path, std::string& out, std::string* why) {
  // Only a plain file, and only up to a bound: a pipe or a device would keep
  // the tool waiting or reading for ever.
  const size_t maxBytes = (size_t)64 << 20;
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    if (why) *why = std::filesystem::is_directory(st) ? "a folder, not a file" : "a pipe or a device, not a file";
    return false;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    if (why) *why = strerror(errno);
    return false;
  }
  char buf[65536];
  size_t n;
  out.clear();
  while (out.size() <= maxBytes && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  const bool ok = ferror(f) == 0 && out.size() <= maxBytes;
  if (why) *why = out.size() > maxBytes ? "longer than 64 MiB" : "a read failed";
  fclose(f);
  return ok;
}

bool rg_writeIfChanged(const std::string& path, const std::string& text, std::string& err, int* written) {
  // Leave an unchanged file alone, so that the build does not recompile it.
  // (At most one byte more than the text is read: the old file may be long.)
  if (FILE* old = fopen(path.c_str(), "rb")) {
    std::string had(text.size() + 1, '\0');
    const size_t n = fread(had.data(), 1, had.size(), old);
    fclose(old);
    if (n == text.size() && had.compare(0, n, text) == 0) return true;
  }
  FILE* f = fopen(path.c_str(), "wb");
  const bool ok = f && fwrite(text.data(), 1, text.size(), f) == text.size();
  if ((f && fclose(f) != 0) || !ok) {
    err = "cannot write " + path;
    return false;
  }
  if (written) ++*written;
  return true;
}

std::string rg_baseName(const std::string& path) {
  const size_t s = path.find_last_of("/\\");
  return s == std::string::npos ? path : path.substr(s + 1);
}
