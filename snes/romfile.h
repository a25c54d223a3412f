// Reading a ROM image file for the machine: the file's size is checked
// before anything is read, so that a file far larger than any cartridge (or
// than an int can count) is refused at once instead of being read whole, and
// only a plain file is opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "snes.h"

enum RomFileResult { romFileOk, romFileUnreadable, romFileTooBig };

// Reads the whole file at `path` into `out`. On a failure `why` says what is
// wrong, naming the file `name` (the path when empty).
inline RomFileResult romfile_read(const std::string& path, std::vector<uint8_t>& out, std::string& why,
                                  const std::string& name = "") {
  const std::string shown = name.empty() ? path : name;
  std::error_code ec;
  // Only a file is read: a pipe or a device would keep the open or the reads
  // waiting on the outside for as long as it likes.
  const std::filesystem::file_status st = std::filesystem::status(std::filesystem::path(path), ec);
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st)) {
    why = shown + (std::filesystem::is_directory(st) ? " is a folder, not a ROM image"
                                                     : " is a device or a pipe, not a ROM image file");
    return romFileUnreadable;
  }
  const uintmax_t n = std::filesystem::file_size(std::filesystem::path(path), ec);
  auto tooBig = [&](uintmax_t size) {
    char b[160];
    snprintf(b, sizeof b, " has %llu bytes, longer than any ROM image (at most %d bytes)", (unsigned long long)size,
             snes_maxImageLength);
    why = shown + b;
    return romFileTooBig;
  };
  if (!ec && n > (uintmax_t)snes_maxImageLength) return tooBig(n);
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    why = "cannot read the ROM image " + shown;
    return romFileUnreadable;
  }
  out.clear();
  uint8_t buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    out.insert(out.end(), buf, buf + got);
    if (out.size() > (size_t)snes_maxImageLength) {  // a file that grew, or a device
      fclose(f);
      return tooBig(out.size());
    }
  }
  const bool bad = ferror(f) != 0;
  fclose(f);
  if (bad) {
    why = "cannot read the ROM image " + shown;
    return romFileUnreadable;
  }
  return romFileOk;
}
