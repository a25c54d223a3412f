/*
 * Boots and steps a machine for the tests, takes its picture and sound, and converts them to and
 * from files. rr_boot sets the pixel format whose byte order the picture writers and
 * rr_compareReference rely on. BMP and WAV files are built whole in memory through put16 and
 * put32, then handed to rr_writeFile, while PNG files go through libpng.
 */
#include "romrun.h"

#include <png.h>

#include <cstdio>
#include <cstring>

#include "ppu.h"

std::string rr_shared(const std::string& rel) { return std::string(TBQ_SHARED_DIR) + "/" + rel; }

bool rr_exists(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

// The old contents of `out` are dropped only once the file is open, so a failed open leaves them
// as they were. An empty file gives true and an empty vector.
bool rr_readFile(const std::string& path, std::vector<uint8_t>& out) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  out.clear();
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return true;
}

bool rr_writeFile(const std::string& path, const void* data, size_t size) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data, 1, size, f) == size;
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // because buffered bytes may reach the disk only then.
  return fclose(f) == 0 && ok;
}

// The caller owns the machine and releases it with snes_free; when the image is refused it is
// freed here.
Snes* rr_boot(const std::vector<uint8_t>& rom) {
  Snes* snes = snes_init();
  if (!snes_loadRom(snes, rom.data(), (int)rom.size())) {
    snes_free(snes);
    return nullptr;
  }
  // The picture helpers below take blue, green and red from bytes 0, 1 and 2
  // of each pixel: the machine's output format 0.
  snes_setPixelFormat(snes, ppu_pixelOutputFormatXBGR);
  return snes;
}

// Each frame appends 1068 values, so 60 frames add 64080. Existing contents of `sound` are kept,
// which lets a caller collect one recording over several calls.
void rr_runFrames(Snes* snes, int frames, std::vector<int16_t>* sound) {
  static int16_t buf[534 * 2];
  for (int i = 0; i < frames; i++) {
    snes_runFrame(snes);
    if (sound) {
      snes_copySamples(snes, buf, 534);
      sound->insert(sound->end(), buf, buf + 534 * 2);
    }
  }
}

std::vector<uint8_t> rr_picture(Snes* snes) {
  std::vector<uint8_t> pic(512 * 480 * 4);
  snes_copyPixels(snes, pic.data());
  return pic;
}

static void put16(std::vector<uint8_t>& v, uint32_t x) {
  v.push_back(x & 0xff);
  v.push_back((x >> 8) & 0xff);
}
// Low half first, so 0x11223344 is stored as 44 33 22 11 whatever the host's byte order.
static void put32(std::vector<uint8_t>& v, uint32_t x) {
  put16(v, x & 0xffff);
  put16(v, x >> 16);
}

bool rr_writeBmp(const std::string& path, const std::vector<uint8_t>& bgrx, int w, int h) {
  std::vector<uint8_t> f;
  uint32_t rowBytes = (uint32_t)w * 3;
  // BMP rows are padded to a multiple of 4 bytes. A width of 5 has 15 bytes and needs 1 more; at
  // 512 the row is 1536 bytes, and the outer % 4 turns the 4 into 0.
  uint32_t pad = (4 - rowBytes % 4) % 4;
  uint32_t imageSize = (rowBytes + pad) * h;
  f.push_back('B');
  f.push_back('M');
  put32(f, 54 + imageSize);
  put32(f, 0);
  put32(f, 54);
  put32(f, 40);
  put32(f, (uint32_t)w);
  put32(f, (uint32_t)h);
  put16(f, 1);
  put16(f, 24);
  put32(f, 0);
  put32(f, imageSize);
  put32(f, 2835);
  put32(f, 2835);
  put32(f, 0);
  put32(f, 0);
  // A positive height in the header means the bottom row comes first. BMP also stores blue, green,
  // red, so the bytes are copied in order and the fourth is dropped.
  for (int y = h - 1; y >= 0; y--) {
    for (int x = 0; x < w; x++) {
      const uint8_t* p = &bgrx[((size_t)y * w + x) * 4];
      f.push_back(p[0]);
      f.push_back(p[1]);
      f.push_back(p[2]);
    }
    for (uint32_t i = 0; i < pad; i++) f.push_back(0);
  }
  return rr_writeFile(path, f.data(), f.size());
}

bool rr_writePng(const std::string& path, const std::vector<uint8_t>& bgrx, int w, int h) {
  FILE* fp = fopen(path.c_str(), "wb");
  if (!fp) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // An error inside the libpng calls below jumps back here with a non-zero value, so this must
  // come before the first of them.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(fp);
    return false;
  }
  png_init_io(png, fp);
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row((size_t)w * 3);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      const uint8_t* p = &bgrx[((size_t)y * w + x) * 4];
      // PNG wants red first, so bytes 0 and 2 change places.
      row[x * 3 + 0] = p[2];
      row[x * 3 + 1] = p[1];
      row[x * 3 + 2] = p[0];
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return fclose(fp) == 0;
}

bool rr_writeWav(const std::string& path, const std::vector<int16_t>& stereo, int rate) {
  std::vector<uint8_t> f;
  uint32_t dataBytes = (uint32_t)(stereo.size() * 2);
  f.insert(f.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own first 8 bytes: 44 bytes of header less 8 is 36.
  put32(f, 36 + dataBytes);
  f.insert(f.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(f, 16);
  put16(f, 1);
  put16(f, 2);
  put32(f, (uint32_t)rate);
  // Bytes per second: two channels of two bytes, so a rate of 48000 gives 192000.
  put32(f, (uint32_t)rate * 4);
  put16(f, 4);
  put16(f, 16);
  f.insert(f.end(), {'d', 'a', 't', 'a'});
  put32(f, dataBytes);
  for (int16_t s : stereo) put16(f, (uint16_t)s);
  return rr_writeFile(path, f.data(), f.size());
}

bool rr_readPng(const std::string& path, std::vector<uint8_t>& rgb, int& w, int& h) {
  png_image image;
  memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Must be set before PNG_IMAGE_SIZE, which computes from it, and makes libpng convert whatever
  // the file holds. A 256 x 224 image needs 172032 bytes.
  image.format = PNG_FORMAT_RGB;
  rgb.assign(PNG_IMAGE_SIZE(image), 0);
  if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  w = (int)image.width;
  h = (int)image.height;
  return true;
}

// A caller must tell -1 from a count: it means nothing was compared.
int rr_compareReference(const std::vector<uint8_t>& bgrx, const std::vector<uint8_t>& rgb, int w, int h) {
  if (bgrx.size() != 512 * 480 * 4 || w != 256 || h != 224 || rgb.size() < (size_t)w * h * 3) return -1;
  int diff = 0;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      // The last reference pixel, x 255 and y 223, maps to column 511 of row 462, still inside the
      // picture.
      const uint8_t* p = &bgrx[((size_t)(16 + 2 * y) * 512 + 2 * x + 1) * 4];
      const uint8_t* q = &rgb[((size_t)y * w + x) * 3];
      // Five bits of each component remain: 0xF8 and 0xFF match, 0xF7 and 0xF8 do not. The indices
      // cross because one side is BGR and the other RGB.
      if ((p[2] >> 3) != (q[0] >> 3) || (p[1] >> 3) != (q[1] >> 3) || (p[0] >> 3) != (q[2] >> 3)) diff++;
    }
  }
  return diff;
}
