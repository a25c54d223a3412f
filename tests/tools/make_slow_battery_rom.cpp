// Writes the slow-writing cartridge that the battery save's end-to-end tests
// quit in the middle of a write: 32 KiB LoROM with 8 KiB of battery RAM. Its
// program adds 1 to every byte of that RAM in a pass of 64 frames (128 bytes
// a frame, just after each vertical blank), over and over. After a pass it
// leaves the RAM alone for 60 frames, as long as the bytes are below $80;
// from $80 on it starts the next pass at once (a game that never stops
// writing). So a save is whole when all its bytes are equal.
#include <cstdio>

#include "rombuild.h"

namespace {

// A small assembler: bytes at $00:8000 on, with labels for the branches
// and calls.
struct Code {
  std::vector<uint8_t> bytes;
  uint16_t here() const { return (uint16_t)(0x8000 + bytes.size()); }
  void put(std::initializer_list<int> b) {
    for (int v : b) bytes.push_back((uint8_t)v);
  }
  // A relative branch (`op`) back to `to`.
  void branchBack(int op, uint16_t to) {
    int rel = (int)to - (int)(here() + 2);
    put({op, rel & 0xff});
  }
  // A relative branch forward, resolved by `land`.
  size_t branchForward(int op) {
    put({op, 0});
    return bytes.size() - 1;
  }
  void land(size_t at) { bytes[at] = (uint8_t)(bytes.size() - (at + 1)); }
};

constexpr int bytesPerFrame = 128;  // 8192 / 128 = 64 frames a pass
constexpr int restFrames = 60;

std::vector<uint8_t> program() {
  Code c;
  c.put({0x78});  // SEI
  c.put({0x18, 0xFB});  // CLC; XCE (native mode)
  c.put({0xC2, 0x10});  // REP #$10 (16-bit X and Y)
  c.put({0xE2, 0x20});  // SEP #$20 (8-bit A)
  size_t toStart = c.branchForward(0x80);  // BRA over the frame wait
  // waitFrame: until the vertical blank begins, then until it ends.
  uint16_t waitFrame = c.here();
  c.put({0xAD, 0x12, 0x42});  // LDA $4212
  c.branchBack(0x10, waitFrame);  // BPL
  uint16_t inBlank = c.here();
  c.put({0xAD, 0x12, 0x42});  // LDA $4212
  c.branchBack(0x30, inBlank);  // BMI
  c.put({0x60});  // RTS
  c.land(toStart);
  uint16_t pass = c.here();
  c.put({0xA2, 0x00, 0x00});  // LDX #$0000
  uint16_t frame = c.here();
  c.put({0xA0, bytesPerFrame & 0xff, bytesPerFrame >> 8});  // LDY #bytesPerFrame
  uint16_t byte = c.here();
  c.put({0xBF, 0x00, 0x00, 0x70});  // LDA $70:0000,X
  c.put({0x1A});  // INC A
  c.put({0x9F, 0x00, 0x00, 0x70});  // STA $70:0000,X
  c.put({0xE8});  // INX
  c.put({0x88});  // DEY
  c.branchBack(0xD0, byte);  // BNE
  c.put({0x20, waitFrame & 0xff, waitFrame >> 8});  // JSR waitFrame
  c.put({0xE0, 0x00, 0x20});  // CPX #$2000
  c.branchBack(0xD0, frame);  // BNE
  c.put({0xAF, 0x00, 0x00, 0x70});  // LDA $70:0000
  c.branchBack(0x30, pass);  // BMI: from $80 on, no rest
  c.put({0xA0, restFrames & 0xff, restFrames >> 8});  // LDY #restFrames
  uint16_t rest = c.here();
  c.put({0x20, waitFrame & 0xff, waitFrame >> 8});  // JSR waitFrame
  c.put({0x88});  // DEY
  c.branchBack(0xD0, rest);  // BNE
  c.branchBack(0x80, pass);  // BRA
  return c.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    printf("usage: make_slow_battery_rom OUTPUT\n");
    return 1;
  }
  RomLayout layout;
  layout.ramShift = 3;  // 8 KiB
  std::vector<uint8_t> rom = buildRom(layout, program());
  return writeImageFile("make_slow_battery_rom", argv[1], rom) ? 0 : 1;
}
