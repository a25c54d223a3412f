// Builds small synthetic ROM images for the tests: a header at a chosen
// position and a program at the reset vector.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

struct RomLayout {
  int size = 0x8000;
  int headerAt = 0x7fc0;  // position of the title
  uint8_t mapMode = 0x20;  // speed/type byte ($x0 LoROM, $x1 HiROM, $x5 ExHiROM)
  uint8_t chips = 0x02;  // ROM + RAM + battery
  uint8_t ramShift = 3;  // 1024 << ramShift bytes of battery RAM
  uint8_t region = 1;  // NTSC
  uint16_t reset = 0x8000;
  bool checksumOk = true;
  int copier = 0;  // 512 to prepend a copier header
};

// Places `code` at the image offset the reset vector reaches for that header
// position; for LoROM that is offset (reset & 0x7fff) of the header's bank.
inline std::vector<uint8_t> buildRom(const RomLayout& s, const std::vector<uint8_t>& code = {0x78}) {
  std::vector<uint8_t> img(s.size, 0);
  uint8_t* h = img.data() + s.headerAt;
  const char* title = "TEST ROM";
  memset(h, ' ', 21);
  memcpy(h, title, strlen(title));
  h[0x15] = s.mapMode;
  h[0x16] = s.chips;
  h[0x17] = 0x0c;
  h[0x18] = s.ramShift;
  h[0x19] = s.region;
  h[0x1a] = 0x01;
  h[0x1b] = 0;
  uint16_t sum = 0x1234, comp = s.checksumOk ? (uint16_t)(0xffff - sum) : 0;
  h[0x1c] = comp & 0xff;
  h[0x1d] = comp >> 8;
  h[0x1e] = sum & 0xff;
  h[0x1f] = sum >> 8;
  h[0x3c] = s.reset & 0xff;
  h[0x3d] = s.reset >> 8;
  size_t codeAt = (size_t)s.headerAt + 0x40 - 0x8000 + (s.reset & 0x7fff);
  for (size_t i = 0; i < code.size() && codeAt + i < img.size(); i++) img[codeAt + i] = code[i];
  if (s.copier) img.insert(img.begin(), (size_t)s.copier, 0);
  return img;
}

// Writes an image the test tools make to `path`; says so, naming the tool
// `maker`, when it cannot be written whole.
inline bool writeImageFile(const char* maker, const char* path, const std::vector<uint8_t>& img) {
  FILE* f = fopen(path, "wb");
  bool ok = f && fwrite(img.data(), 1, img.size(), f) == img.size();
  if (f && fclose(f) != 0) ok = false;
  if (!ok) printf("%s: cannot write %s\n", maker, path);
  return ok;
}
