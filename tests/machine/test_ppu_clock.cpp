// Where the picture processor meets the machine clock: each line is drawn
// whole at master cycle 512, so a write before that changes the line and a
// later one only the next line; overscan frames draw lines 225-239; the
// frame hooks toggle the field and sample interlace at vertical blank.
#include "test_ppu_support.h"

namespace {

class ClockTest : public PpuTest {
 protected:
  // Steps the clock until the beam is at (line, dot cycle) or past it.
  void runTo(int line, int h) {
    for (int guard = 0; guard < 400000; guard++) {
      if (snes->vPos == line && snes->hPos >= h) return;
      snes_runCycle(snes);
    }
    FAIL() << "beam never reached line " << line;
  }
  int redOf(int line) { return mainPixel(line, 128).r; }
};

}  // namespace

TEST_F(ClockTest, WritesTakeEffectFromTheLineBeingDrawnAtCycle512) {
  w(0x2100, 0x0f);
  cgramWord(0, bgr15(1, 0, 0));
  runTo(50, 510);
  cgramWord(0, bgr15(2, 0, 0));  // before 512: line 50 already shows it
  runTo(60, 514);
  cgramWord(0, bgr15(3, 0, 0));  // after the step at 512: from line 61 on
  runTo(100, 512);
  cgramWord(0, bgr15(4, 0, 0));  // the line is drawn by the step that begins at 512
  runTo(225, 0);
  ASSERT_TRUE(ppu->evenFrame);
  struct Case {
    int line, red;
  };
  const Case cases[] = {{1, 1}, {49, 1}, {50, 2}, {60, 2}, {61, 3}, {99, 3}, {100, 4}, {224, 4}};
  for (const auto& c : cases) EXPECT_EQ(redOf(c.line), expand5(c.red)) << "line " << c.line;
}

TEST_F(ClockTest, OverscanFramesDrawLines225To239) {
  w(0x2100, 0x0f);
  cgramWord(0, bgr15(9, 0, 0));
  for (bool overscan : {false, true}) {
    SCOPED_TRACE(overscan);
    ppu_reset(ppu);
    ppu_setPixelOutputFormat(ppu, ppu_pixelOutputFormatBGRX);
    w(0x2100, 0x0f);
    cgramWord(0, bgr15(9, 0, 0));
    w(0x2133, overscan ? 0x04 : 0x00);
    runTo(0, 0);
    runTo(0, 2);  // the frame start toggled the field
    bool even = ppu->evenFrame;
    runTo(241, 0);
    EXPECT_EQ(snes->inVblank, true);
    ppu->evenFrame = even;  // read back the field that was drawn
    EXPECT_EQ(redOf(224), expand5(9));
    EXPECT_EQ(redOf(230), overscan ? expand5(9) : 0);
    EXPECT_EQ(redOf(239), overscan ? expand5(9) : 0);
    EXPECT_EQ(ppu->frameOverscan, overscan);
    runTo(0, 0);
  }
}

TEST_F(ClockTest, FieldsAlternateAndInterlaceIsSampledAtVblank) {
  w(0x2100, 0x0f);
  runTo(0, 2);
  bool first = ppu->evenFrame;
  w(0x2133, 0x01);
  EXPECT_FALSE(ppu->frameInterlace);
  runTo(225, 2);
  EXPECT_TRUE(ppu->frameInterlace);
  runTo(0, 2);
  EXPECT_NE(ppu->evenFrame, first);
  EXPECT_EQ((r(0x213f) & 0x80) != 0, ppu->evenFrame);
}
