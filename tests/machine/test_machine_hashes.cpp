// Whole runs of the machine against fingerprints recorded earlier from the
// step-by-step machine (tests/machine_hashes.inc, written by the
// machine_hashes tool): every public test ROM the tests use and synthetic
// script ROMs, with the complete save state, the picture and the sound
// output hashed after every frame; and blocks of random renderer scenes.
// Any change to what the machine computes shows up here; a change that is
// meant to alter the machine's behaviour must re-record the table and say
// why.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>

#include "machine_record.h"

namespace {

struct Expected {
  const char* name;
  int frames;
  uint64_t state, picture, sound;
};

const Expected kExpected[] = {
#include "machine_hashes.inc"
};

void PrintTo(const Expected& e, std::ostream* os) { *os << e.name; }

std::string hex(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "%016" PRIx64, v);
  return b;
}

class MachineHashes : public ::testing::TestWithParam<Expected> {};

void check(const Expected& e, bool reference) {
  mrec::Fingerprint got;
  std::string name = e.name;
  if (name.rfind("render_", 0) == 0) {
    got = mrec::renderBlock(atoi(name.c_str() + 7), reference);
  } else {
    const mrec::Case* c = nullptr;
    for (const mrec::Case& k : mrec::cases())
      if (k.name == name) c = &k;
    ASSERT_NE(c, nullptr) << "no case named " << name << " (re-record the table)";
    std::vector<uint8_t> rom;
    if (!mrec::caseImage(*c, rom)) GTEST_SKIP() << "test ROM not present: ../shared/" << c->sharedPath;
    got = mrec::runRom(
        rom, e.frames,
        reference ? [](Snes* s) { snes_useReference(s, snes_referenceAll); } : [](Snes* s) { snes_useReference(s, 0); });
  }
  EXPECT_EQ(hex(got.state), hex(e.state)) << "save states differ";
  EXPECT_EQ(hex(got.picture), hex(e.picture)) << "pictures differ";
  EXPECT_EQ(hex(got.sound), hex(e.sound)) << "sound differs";
}

TEST_P(MachineHashes, RunMatchesTheRecordedFingerprint) { check(GetParam(), false); }

// The machine with every path in its reference form (the step-by-step
// clock among them), what the fast paths are held to, still computes what
// was recorded.
TEST_P(MachineHashes, StepByStepRunMatchesTheRecordedFingerprint) { check(GetParam(), true); }

std::string caseName(const ::testing::TestParamInfo<Expected>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Recorded, MachineHashes, ::testing::ValuesIn(kExpected), caseName);

}  // namespace
