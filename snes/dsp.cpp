// The S-DSP's voices, envelopes, noise, echo unit and mix, one stereo frame
// per call of dsp_cycle, and its register file and output ring. Three
// shortcuts skip work whose result is known: a released voice at level 0
// that does not move only rereads its block header (and from its second
// such frame on, with no register written meanwhile, is not looked at
// otherwise), a voice at level 0 neither interpolates its sample nor adds
// its (zero) output to the sums, and an echo filter with every tap 0 sums
// nothing. SnesReference::voices turns them off; the plain form is what
// they are held to.
#include "dsp.h"

#include <cstdlib>
#include <cstring>

#include "apu.h"
#include "snes.h"

// Periods of the 32 envelope and noise rates, in frames, and the phase of
// each against the global counter.
// clang-format off
static const int32_t rateValues[32] = {0,   2048, 1536, 1280, 1024, 768, 640, 512, 384, 320, 256,
                                       192, 160,  128,  96,   80,   64,  48,  40,  32,  24,  20,
                                       16,  12,   10,   8,    6,    5,   4,   3,   2,   1};
static const int32_t rateOffsets[32] = {0,    0, 1040, 536, 0, 1040, 536, 0, 1040, 536, 0,
                                        1040, 536, 0,  1040, 536, 0, 1040, 536, 0, 1040, 536,
                                        0,    1040, 536, 0, 1040, 536, 0, 1040, 536, 0};

// The sound chip's 4-tap Gaussian interpolation table (hardware figures).
static const int32_t gaussValues[512] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2,
    2, 2, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 5, 5, 5, 5,
    6, 6, 6, 6, 7, 7, 7, 8, 8, 8, 9, 9, 9, 10, 10, 10,
    11, 11, 11, 12, 12, 13, 13, 14, 14, 15, 15, 15, 16, 16, 17, 17,
    18, 19, 19, 20, 20, 21, 21, 22, 23, 23, 24, 24, 25, 26, 27, 27,
    28, 29, 29, 30, 31, 32, 32, 33, 34, 35, 36, 36, 37, 38, 39, 40,
    41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
    58, 59, 60, 61, 62, 64, 65, 66, 67, 69, 70, 71, 73, 74, 76, 77,
    78, 80, 81, 83, 84, 86, 87, 89, 90, 92, 94, 95, 97, 99, 100, 102,
    104, 106, 107, 109, 111, 113, 115, 117, 118, 120, 122, 124, 126, 128, 130, 132,
    134, 137, 139, 141, 143, 145, 147, 150, 152, 154, 156, 159, 161, 163, 166, 168,
    171, 173, 175, 178, 180, 183, 186, 188, 191, 193, 196, 199, 201, 204, 207, 210,
    212, 215, 218, 221, 224, 227, 230, 233, 236, 239, 242, 245, 248, 251, 254, 257,
    260, 263, 267, 270, 273, 276, 280, 283, 286, 290, 293, 297, 300, 304, 307, 311,
    314, 318, 321, 325, 328, 332, 336, 339, 343, 347, 351, 354, 358, 362, 366, 370,
    374, 378, 381, 385, 389, 393, 397, 401, 405, 410, 414, 418, 422, 426, 430, 434,
    439, 443, 447, 451, 456, 460, 464, 469, 473, 477, 482, 486, 491, 495, 499, 504,
    508, 513, 517, 522, 527, 531, 536, 540, 545, 550, 554, 559, 563, 568, 573, 577,
    582, 587, 592, 596, 601, 606, 611, 615, 620, 625, 630, 635, 640, 644, 649, 654,
    659, 664, 669, 674, 678, 683, 688, 693, 698, 703, 708, 713, 718, 723, 728, 732,
    737, 742, 747, 752, 757, 762, 767, 772, 777, 782, 787, 792, 797, 802, 806, 811,
    816, 821, 826, 831, 836, 841, 846, 851, 855, 860, 865, 870, 875, 880, 884, 889,
    894, 899, 904, 908, 913, 918, 923, 927, 932, 937, 941, 946, 951, 955, 960, 965,
    969, 974, 978, 983, 988, 992, 997, 1001, 1005, 1010, 1014, 1019, 1023, 1027, 1032, 1036,
    1040, 1045, 1049, 1053, 1057, 1061, 1066, 1070, 1074, 1078, 1082, 1086, 1090, 1094, 1098, 1102,
    1106, 1109, 1113, 1117, 1121, 1125, 1128, 1132, 1136, 1139, 1143, 1146, 1150, 1153, 1157, 1160,
    1164, 1167, 1170, 1174, 1177, 1180, 1183, 1186, 1190, 1193, 1196, 1199, 1202, 1205, 1207, 1210,
    1213, 1216, 1219, 1221, 1224, 1227, 1229, 1232, 1234, 1237, 1239, 1241, 1244, 1246, 1248, 1251,
    1253, 1255, 1257, 1259, 1261, 1263, 1265, 1267, 1269, 1270, 1272, 1274, 1275, 1277, 1279, 1280,
    1282, 1283, 1284, 1286, 1287, 1288, 1290, 1291, 1292, 1293, 1294, 1295, 1296, 1297, 1297, 1298,
    1299, 1300, 1300, 1301, 1302, 1302, 1303, 1303, 1303, 1304, 1304, 1304, 1304, 1304, 1305, 1305,
};
// clang-format on

static inline int32_t clamp16(int32_t x) { return x < -32768 ? -32768 : (x > 32767 ? 32767 : x); }
static inline int32_t clip16(int32_t x) { return (int16_t)(uint16_t)(uint32_t)x; }

static inline uint8_t* dsp_soundRam(Dsp* dsp) { return dsp->apu->ram; }

// Whether the voice shortcuts are on (the reference switch).
static inline bool dsp_shortcuts(const Dsp* dsp) { return !dsp->apu->reference->voices; }

// A released voice at level 0 whose pitch does not move it on (before a
// key-on it may have waiting).
static inline bool dsp_releasedAtRest(const DspChannel* ch) {
  return ch->startDelay == 0 && ch->gain == 0 && ch->adsrState == 3 && ch->pitch == 0 && ch->pitchCounter < 0x4000;
}

// Builds without NDEBUG and with TBQ_CHECK_QUIET check, every frame, that
// each voice taken as standing still (Dsp::stillVoices) still is.
static bool dsp_standsStill(const Dsp* dsp, int v) {
  const DspChannel* ch = &dsp->channel[v];
  return dsp_releasedAtRest(ch) && !ch->keyOn && ch->preclampGain == (uint16_t)-8 && ch->sampleOut == 0 &&
         dsp->ram[16 * v + 8] == 0 && dsp->ram[16 * v + 9] == 0;
}

// The machine a check's stop line goes to (none for an S-DSP made alone).
static const Snes* dsp_owner(const Dsp* dsp) { return dsp->apu ? dsp->apu->snes : nullptr; }

static void dsp_checkStillVoices(const Dsp* dsp, unsigned still) {
  for (int v = 0; v < 8; v++) {
    if (!((still >> v) & 1) || dsp_standsStill(dsp, v)) continue;
    snes_stop(dsp_owner(dsp),
              "Sound stopped: S-DSP voice %d is taken as standing still but has moved. Whatever changed it must "
              "clear Dsp::stillVoices.",
              v);
  }
}

Dsp* dsp_init(Apu* apu) {
  Dsp* dsp = (Dsp*)calloc(1, sizeof(Dsp));
  if (!dsp) return nullptr;
  dsp->apu = apu;
  return dsp;
}

void dsp_free(Dsp* dsp) { free(dsp); }

void dsp_reset(Dsp* dsp) {
  memset(dsp->ram, 0, sizeof(dsp->ram));
  dsp->ram[0x7c] = 0xff;
  memset(dsp->channel, 0, sizeof(dsp->channel));
  dsp->counter = 0;
  dsp->dirPage = 0;
  dsp->evenCycle = true;
  dsp->mute = true;
  dsp->reset = true;
  dsp->masterVolumeL = dsp->masterVolumeR = 0;
  dsp->sampleOutL = dsp->sampleOutR = 0;
  dsp->echoOutL = dsp->echoOutR = 0;
  dsp->noiseSample = 0x4000;
  dsp->noiseRate = 0;
  dsp->echoWrites = false;
  dsp->echoVolumeL = dsp->echoVolumeR = 0;
  dsp->feedbackVolume = 0;
  dsp->echoBufferAdr = 0;
  dsp->echoDelay = 0;
  dsp->echoLength = 0;
  dsp->echoBufferIndex = 0;
  dsp->firBufferIndex = 0;
  memset(dsp->firValues, 0, sizeof(dsp->firValues));
  memset(dsp->firBufferL, 0, sizeof(dsp->firBufferL));
  memset(dsp->firBufferR, 0, sizeof(dsp->firBufferR));
  dsp_restartRing(dsp, 0);
  dsp->stillVoices = 0;
}

static bool dsp_checkCounter(Dsp* dsp, int rate) {
  if (rate == 0) return false;
  if (rate == 31) return true;  // every frame
  return ((dsp->counter + rateOffsets[rate]) % rateValues[rate]) == 0;
}

// Gaussian interpolation of the four decoded samples around the position.
static int16_t dsp_getSample(Dsp* dsp, int v) {
  DspChannel* ch = &dsp->channel[v];
  int pos = (ch->pitchCounter >> 12) + ch->bufferOffset;
  int f = (ch->pitchCounter >> 4) & 0xff;
  int32_t b0 = ch->decodeBuffer[pos % 12];
  int32_t b1 = ch->decodeBuffer[(pos + 1) % 12];
  int32_t b2 = ch->decodeBuffer[(pos + 2) % 12];
  int32_t b3 = ch->decodeBuffer[(pos + 3) % 12];
  int32_t t =
      ((gaussValues[255 - f] * b0) >> 11) + ((gaussValues[511 - f] * b1) >> 11) + ((gaussValues[256 + f] * b2) >> 11);
  t = clip16(t);
  t += (gaussValues[f] * b3) >> 11;
  return (int16_t)(clamp16(t) & ~1);
}

// Decodes the next 4 samples of the current BRR block (one pair of bytes).
static void dsp_decodeBrr(Dsp* dsp, int v) {
  DspChannel* ch = &dsp->channel[v];
  const uint8_t* ram = dsp_soundRam(dsp);
  int shift = ch->brrHeader >> 4;
  int filter = (ch->brrHeader >> 2) & 3;
  int bo = ch->bufferOffset;
  int32_t old = ch->decodeBuffer[bo == 0 ? 11 : bo - 1] >> 1;
  int32_t older = ch->decodeBuffer[bo == 0 ? 10 : bo - 2] >> 1;
  for (int i = 0; i < 4; i++) {
    uint8_t byte = ram[(uint16_t)(ch->decodeOffset + ch->blockOffset + i / 2)];
    int32_t n = (i & 1) ? (byte & 0xf) : (byte >> 4);
    n = (n ^ 8) - 8;
    int32_t s = shift <= 12 ? (n << shift) >> 1 : (n >> 3) << 12;
    switch (filter) {
      case 1: s += old + ((-old) >> 4); break;
      case 2: s += 2 * old + ((-3 * old) >> 5) - older + (older >> 4); break;
      case 3: s += 2 * old + ((-13 * old) >> 6) - older + ((3 * older) >> 4); break;
      default: break;
    }
    int32_t stored = clip16(clamp16(s) * 2);
    ch->decodeBuffer[bo + i] = (int16_t)stored;
    older = old;
    old = stored >> 1;
  }
  bo += 4;
  ch->bufferOffset = bo >= 12 ? 0 : (uint8_t)bo;
}

// The envelope level `g` one step on in the voice's GAIN mode (decrease
// linear or exponential, increase linear or bent), before the clamp.
static int32_t dsp_gainModeStep(const DspChannel* ch, int32_t g) {
  switch (ch->gainMode) {
    case 0: return g - 32;
    case 1: return g - (((g - 1) >> 8) + 1);
    case 2: return g + 32;
    default: return g + (ch->preclampGain < 0x600 ? 32 : 8);
  }
}

// One envelope step (ADSR, GAIN or release).
static void dsp_handleGain(Dsp* dsp, int v) {
  DspChannel* ch = &dsp->channel[v];
  int32_t g = ch->gain;
  int rate = 0;
  if (ch->adsrState == 3) {
    rate = 31;
    g -= 8;
  } else if (!ch->useGain) {
    rate = ch->adsrRates[ch->adsrState];
    if (ch->adsrState == 0) {
      g += rate == 31 ? 1024 : 32;
    } else {
      g -= ((g - 1) >> 8) + 1;
    }
  } else if (ch->directGain) {
    rate = 31;
    g = ch->gainValue;
  } else {
    rate = ch->adsrRates[3];
    g = dsp_gainModeStep(ch, g);
  }
  if (ch->adsrState == 1 && (g >> 8) == (ch->useGain ? ch->gainSustainLevel : ch->sustainLevel)) ch->adsrState = 2;
  ch->preclampGain = (uint16_t)g;
  if (g < 0 || g > 0x7ff) {
    g = g < 0 ? 0 : 0x7ff;
    if (ch->adsrState == 0) ch->adsrState = 1;
  }
  if (dsp_checkCounter(dsp, rate)) ch->gain = (uint16_t)g;
}

// A released voice at level 0 that does not move: of all a voice's cycle,
// only the header byte is read again and the release step's level before
// the clamp (0 - 8) kept; the output is 0. Without a key-on waiting it
// stays so until a register is written.
static void dsp_cycleVoiceAtRest(Dsp* dsp, int v, const uint8_t* ram) {
  DspChannel* ch = &dsp->channel[v];
  ch->brrHeader = ram[ch->decodeOffset];
  ch->preclampGain = (uint16_t)-8;
  dsp->ram[16 * v + 8] = 0;
  dsp->ram[16 * v + 9] = 0;
  ch->sampleOut = 0;
  if (!ch->keyOn) dsp->stillVoices |= (uint8_t)(1 << v);
}

// The sample address the directory entry at `entry` holds (read where it
// is used: nothing in a voice's cycle writes sound RAM).
static uint16_t dsp_sampleAdr(const uint8_t* ram, uint16_t entry) {
  return (uint16_t)(ram[entry] | (ram[(uint16_t)(entry + 1)] << 8));
}

// One step of the start delay after a key-on: the first goes to the
// sample's start (the directory entry `entry`), the others wait with the
// envelope at 0.
static void dsp_startDelayStep(Dsp* dsp, int v, const uint8_t* ram, uint16_t entry) {
  DspChannel* ch = &dsp->channel[v];
  if (ch->startDelay == 5) {
    ch->decodeOffset = dsp_sampleAdr(ram, entry);
    ch->blockOffset = 1;
    ch->brrHeader = 0;
    ch->bufferOffset = 0;
    dsp->ram[0x7c] &= ~(1 << v);
    ch->gain = 0;
    ch->startDelay = 4;
    ch->pitchCounter = 0;
  } else {
    ch->gain = 0;
    ch->startDelay--;
    ch->pitchCounter = (ch->startDelay >= 1 && ch->startDelay <= 3) ? 0x4000 : 0;
  }
}

// The end of a block, the reset or the keys move the envelope's state; the
// envelope steps unless the voice is starting. On even cycles a key-off
// releases the voice and a key-on starts it.
static void dsp_envelopeStep(Dsp* dsp, int v) {
  DspChannel* ch = &dsp->channel[v];
  if (dsp->reset || (ch->brrHeader & 3) == 1) {
    ch->adsrState = 3;
    ch->gain = 0;
  }
  if (dsp->evenCycle) {
    if (ch->keyOff) ch->adsrState = 3;
    if (ch->keyOn) {
      ch->startDelay = 5;
      ch->adsrState = 0;
      ch->keyOn = false;
      return;
    }
  }
  if (ch->startDelay == 0) dsp_handleGain(dsp, v);
}

// The pitch counter has passed a sample group: the next four samples are
// decoded, and at the end of a block the voice goes on to the next one, or
// to the loop address (the directory entry `entry`) with the end flag set.
static void dsp_nextSamples(Dsp* dsp, int v, const uint8_t* ram, uint16_t entry) {
  DspChannel* ch = &dsp->channel[v];
  dsp_decodeBrr(dsp, v);
  if (ch->blockOffset > 6) {
    if (ch->brrHeader & 1) {
      dsp->ram[0x7c] |= 1 << v;
      ch->decodeOffset = dsp_sampleAdr(ram, entry);
    } else {
      ch->decodeOffset += 9;
    }
    ch->blockOffset = 1;
  } else {
    ch->blockOffset += 2;
  }
}

// The voice's pitch, modulated by the previous voice's output of this frame.
static uint16_t dsp_voicePitch(const Dsp* dsp, int v) {
  const DspChannel* ch = &dsp->channel[v];
  uint16_t p = ch->pitch;
  if (v > 0 && ch->pitchModulation) p = (uint16_t)(p + (((dsp->channel[v - 1].sampleOut >> 5) * (int32_t)p) >> 10));
  return p;
}

// The voice's sample (or the noise) at its envelope level; 0 at level 0,
// whatever the sample, unless `plain` works it out in full.
static int32_t dsp_voiceOutput(Dsp* dsp, int v, bool plain) {
  const DspChannel* ch = &dsp->channel[v];
  if (ch->gain == 0 && !plain) return 0;
  int32_t s = ch->useNoise ? clip16(dsp->noiseSample * 2) : dsp_getSample(dsp, v);
  return ((s * ch->gain) >> 11) & ~1;
}

// The voice's output `out` added to the main and echo sums.
static void dsp_mixVoice(Dsp* dsp, const DspChannel* ch, int32_t out) {
  dsp->sampleOutL = (int16_t)clamp16(dsp->sampleOutL + ((out * ch->volumeL) >> 7));
  dsp->sampleOutR = (int16_t)clamp16(dsp->sampleOutR + ((out * ch->volumeR) >> 7));
  if (ch->echoEnable) {
    dsp->echoOutL = (int16_t)clamp16(dsp->echoOutL + ((out * ch->volumeL) >> 7));
    dsp->echoOutR = (int16_t)clamp16(dsp->echoOutR + ((out * ch->volumeR) >> 7));
  }
}

// `plain`: the voice in full, without the shortcuts (SnesReference::voices).
static void dsp_cycleChannel(Dsp* dsp, int v, bool plain) {
  DspChannel* ch = &dsp->channel[v];
  const uint8_t* ram = dsp_soundRam(dsp);
  if (dsp_releasedAtRest(ch) && !(dsp->evenCycle && ch->keyOn) && !plain) {
    dsp_cycleVoiceAtRest(dsp, v, ram);
    return;
  }
  uint16_t p = dsp_voicePitch(dsp, v);
  ch->brrHeader = ram[ch->decodeOffset];
  // the directory entry: start address during the start delay, else loop
  // address
  const uint16_t entry = (uint16_t)(dsp->dirPage + 4 * ch->srcn + (ch->startDelay == 0 ? 2 : 0));
  if (ch->startDelay != 0) {
    dsp_startDelayStep(dsp, v, ram, entry);
    p = 0;
  }
  int32_t out = dsp_voiceOutput(dsp, v, plain);
  dsp_envelopeStep(dsp, v);
  if (ch->pitchCounter >= 0x4000) dsp_nextSamples(dsp, v, ram, entry);
  uint16_t pc = (uint16_t)((ch->pitchCounter & 0x3fff) + p);
  ch->pitchCounter = (pc & 0x8000) ? 0x7fff : pc;
  dsp->ram[16 * v + 8] = (uint8_t)(ch->gain >> 4);
  dsp->ram[16 * v + 9] = (uint8_t)((uint16_t)out >> 8);
  ch->sampleOut = (int16_t)out;
  if (out == 0 && !plain) return;  // adds nothing to the sums
  dsp_mixVoice(dsp, ch, out);
}

// The echo unit: read the delay line, filter it, mix, write back.
static void dsp_handleEcho(Dsp* dsp) {
  uint8_t* ram = dsp_soundRam(dsp);
  dsp->firBufferIndex = (dsp->firBufferIndex + 1) & 7;
  uint16_t adr = (uint16_t)(dsp->echoBufferAdr + dsp->echoBufferIndex);
  int idx = dsp->firBufferIndex;
  dsp->firBufferL[idx] = (int16_t)((int16_t)(ram[adr] | (ram[(uint16_t)(adr + 1)] << 8)) >> 1);
  dsp->firBufferR[idx] = (int16_t)((int16_t)(ram[(uint16_t)(adr + 2)] | (ram[(uint16_t)(adr + 3)] << 8)) >> 1);
  int32_t sumL = 0, sumR = 0;
  uint64_t taps;
  memcpy(&taps, dsp->firValues, sizeof taps);
  for (int i = 0; i < 8 && (taps != 0 || dsp->apu->reference->voices); i++) {  // every tap 0: both sums stay 0
    int k = (idx + 1 + i) & 7;
    sumL += (dsp->firBufferL[k] * dsp->firValues[i]) >> 6;
    sumR += (dsp->firBufferR[k] * dsp->firValues[i]) >> 6;
    if (i == 6) {
      sumL = clip16(sumL);
      sumR = clip16(sumR);
    }
  }
  sumL = clamp16(sumL) & ~1;
  sumR = clamp16(sumR) & ~1;
  dsp->sampleOutL = (int16_t)clamp16(((dsp->sampleOutL * dsp->masterVolumeL) >> 7) + ((sumL * dsp->echoVolumeL) >> 7));
  dsp->sampleOutR = (int16_t)clamp16(((dsp->sampleOutR * dsp->masterVolumeR) >> 7) + ((sumR * dsp->echoVolumeR) >> 7));
  if (dsp->echoWrites) {
    int32_t outL = clamp16(dsp->echoOutL + clip16((sumL * dsp->feedbackVolume) >> 7)) & ~1;
    int32_t outR = clamp16(dsp->echoOutR + clip16((sumR * dsp->feedbackVolume) >> 7)) & ~1;
    ram[adr] = (uint8_t)outL;
    ram[(uint16_t)(adr + 1)] = (uint8_t)(outL >> 8);
    ram[(uint16_t)(adr + 2)] = (uint8_t)outR;
    ram[(uint16_t)(adr + 3)] = (uint8_t)(outR >> 8);
  }
  if (dsp->echoBufferIndex == 0) dsp->echoLength = (uint16_t)(dsp->echoDelay * 4);
  dsp->echoBufferIndex += 4;
  if (dsp->echoBufferIndex >= dsp->echoLength) dsp->echoBufferIndex = 0;
}

static void dsp_handleNoise(Dsp* dsp) {
  if (dsp_checkCounter(dsp, dsp->noiseRate)) {
    int32_t n = dsp->noiseSample;
    dsp->noiseSample = (int16_t)((((n ^ (n >> 1)) & 1) << 14) | ((n >> 1) & 0x3fff));
  }
}

[[noreturn]] static void dsp_headerStale(const Dsp* dsp, int v) {
  snes_stop(dsp_owner(dsp),
            "Sound stopped: S-DSP voice %d stands still but its block header has changed in sound RAM that was "
            "taken as unchanged. Whatever writes the sound RAM between the frames must run them one by one "
            "(dsp_cycle).",
            v);
}

// The eight voices; one that stood still in the last frame, with no
// register written since, only rereads its block header (the rest of its
// state and outputs are what the still voice's step leaves them), and not
// even that when the sound RAM is as it was in the last frame.
template <bool ramSame>
static void dsp_cycleVoices(Dsp* dsp) {
  const bool plain = !dsp_shortcuts(dsp);
  if (plain) dsp->stillVoices = 0;
  const unsigned still = dsp->stillVoices;
  if (snes_checkQuiet && still != 0) dsp_checkStillVoices(dsp, still);
  const uint8_t* ram = dsp_soundRam(dsp);
  if (ramSame && still == 0xff) {
    for (int v = 0; v < 8 && snes_checkQuiet; v++) {
      if (dsp->channel[v].brrHeader != ram[dsp->channel[v].decodeOffset]) dsp_headerStale(dsp, v);
    }
    return;
  }
  for (int v = 0; v < 8; v++) {
    DspChannel* ch = &dsp->channel[v];
    if ((still >> v) & 1) ch->brrHeader = ram[ch->decodeOffset];
    else dsp_cycleChannel(dsp, v, plain);
  }
}

template <bool ramSame>
static void dsp_frame(Dsp* dsp) {
  dsp->sampleOutL = dsp->sampleOutR = 0;
  dsp->echoOutL = dsp->echoOutR = 0;
  dsp_cycleVoices<ramSame>(dsp);
  dsp_handleEcho(dsp);
  dsp->counter = dsp->counter == 0 ? 0x7800 : dsp->counter - 1;
  dsp_handleNoise(dsp);
  dsp->evenCycle = !dsp->evenCycle;
  if (dsp->mute) dsp->sampleOutL = dsp->sampleOutR = 0;
  int k = dsp->sampleOffset & 0x3ff;
  dsp->sampleBuffer[2 * k] = dsp->sampleOutL;
  dsp->sampleBuffer[2 * k + 1] = dsp->sampleOutR;
  dsp->sampleOffset++;
}

void dsp_cycle(Dsp* dsp) { dsp_frame<false>(dsp); }

void dsp_cycleFrames(Dsp* dsp, uint32_t frames) {
  if (frames == 0) return;
  dsp_frame<false>(dsp);
  for (uint32_t i = 1; i < frames; i++) dsp_frame<true>(dsp);
}

uint8_t dsp_read(Dsp* dsp, uint8_t adr) { return dsp->ram[adr & 0x7f]; }

void dsp_write(Dsp* dsp, uint8_t adr, uint8_t val) {
  dsp->stillVoices = 0;  // whatever the register, each voice is looked at afresh
  adr &= 0x7f;
  int v = adr >> 4;
  DspChannel* ch = &dsp->channel[v];
  switch (adr & 0xf) {
    case 0x0: ch->volumeL = (int8_t)val; break;
    case 0x1: ch->volumeR = (int8_t)val; break;
    case 0x2: ch->pitch = (ch->pitch & 0x3f00) | val; break;
    case 0x3: ch->pitch = ((val << 8) & 0x3fff) | (ch->pitch & 0xff); break;
    case 0x4: ch->srcn = val; break;
    case 0x5:
      ch->adsrRates[0] = (val & 0xf) * 2 + 1;
      ch->adsrRates[1] = ((val >> 4) & 7) * 2 + 16;
      ch->useGain = (val & 0x80) == 0;
      break;
    case 0x6:
      ch->adsrRates[2] = val & 0x1f;
      ch->sustainLevel = val >> 5;
      break;
    case 0x7:
      ch->directGain = (val & 0x80) == 0;
      ch->gainMode = (val >> 5) & 3;
      ch->adsrRates[3] = val & 0x1f;
      ch->gainValue = (val & 0x7f) * 16;
      ch->gainSustainLevel = val >> 5;
      break;
    case 0xf: dsp->firValues[v] = (int8_t)val; break;
    case 0xc:
      switch (v) {
        case 0: dsp->masterVolumeL = (int8_t)val; break;
        case 1: dsp->masterVolumeR = (int8_t)val; break;
        case 2: dsp->echoVolumeL = (int8_t)val; break;
        case 3: dsp->echoVolumeR = (int8_t)val; break;
        case 4:
          for (int i = 0; i < 8; i++) dsp->channel[i].keyOn = (val >> i) & 1;
          break;
        case 5:
          for (int i = 0; i < 8; i++) dsp->channel[i].keyOff = (val >> i) & 1;
          break;
        case 6:
          dsp->reset = (val & 0x80) != 0;
          dsp->mute = (val & 0x40) != 0;
          dsp->echoWrites = (val & 0x20) == 0;
          dsp->noiseRate = val & 0x1f;
          break;
        default:  // ENDX: any write clears every end flag
          val = 0;
          break;
      }
      break;
    case 0xd:
      switch (v) {
        case 0: dsp->feedbackVolume = (int8_t)val; break;
        case 2:
          for (int i = 0; i < 8; i++) dsp->channel[i].pitchModulation = (val >> i) & 1;
          break;
        case 3:
          for (int i = 0; i < 8; i++) dsp->channel[i].useNoise = (val >> i) & 1;
          break;
        case 4:
          for (int i = 0; i < 8; i++) dsp->channel[i].echoEnable = (val >> i) & 1;
          break;
        case 5: dsp->dirPage = val << 8; break;
        case 6: dsp->echoBufferAdr = val << 8; break;
        case 7: dsp->echoDelay = (val & 0xf) * 512; break;
        default: break;  // $1D: register only
      }
      break;
    default:  // ENVX, OUTX and the unused slots: register only
      break;
  }
  dsp->ram[adr] = val;
}

void dsp_getSamples(Dsp* dsp, int16_t* sampleData, int samplesPerFrame) {
  bool pal = dsp->apu && dsp->apu->snes && dsp->apu->snes->palTiming;
  float wanted = pal ? 641.0f : 534.0f;
  if (samplesPerFrame < 1) return;
  double step = (double)(wanted / (float)samplesPerFrame);
  double location = (double)((float)dsp->sampleOffset - wanted);
  for (int i = 0; i < samplesPerFrame; i++) {
    int k = ((int)location) & 0x3ff;
    sampleData[2 * i] = dsp->sampleBuffer[2 * k];
    sampleData[2 * i + 1] = dsp->sampleBuffer[2 * k + 1];
    location += step;
  }
}

void dsp_restartRing(Dsp* dsp, uint32_t soundCycles) {
  memset(dsp->sampleBuffer, 0, sizeof(dsp->sampleBuffer));
  dsp->sampleOffset = (uint16_t)(((uint64_t)soundCycles + 31) >> 5);
}

void dsp_handleState(Dsp* dsp, StateHandler* sh) {
  dsp->stillVoices = 0;
  sh_handleBools(sh, &dsp->evenCycle, &dsp->mute, &dsp->reset, &dsp->echoWrites, nullptr);
  sh_handleBytes(sh, &dsp->noiseRate, &dsp->firBufferIndex, nullptr);
  sh_handleBytesS(sh, &dsp->masterVolumeL, &dsp->masterVolumeR, &dsp->echoVolumeL, &dsp->echoVolumeR,
                  &dsp->feedbackVolume, &dsp->firValues[0], &dsp->firValues[1], &dsp->firValues[2], &dsp->firValues[3],
                  &dsp->firValues[4], &dsp->firValues[5], &dsp->firValues[6], &dsp->firValues[7], nullptr);
  sh_handleWords(sh, &dsp->counter, &dsp->dirPage, &dsp->echoBufferAdr, &dsp->echoDelay, &dsp->echoLength,
                 &dsp->echoBufferIndex, nullptr);
  sh_handleWordsS(sh, &dsp->sampleOutL, &dsp->sampleOutR, &dsp->echoOutL, &dsp->echoOutR, &dsp->noiseSample, nullptr);
  for (int i = 0; i < 8; i++) sh_handleWordsS(sh, &dsp->firBufferL[i], nullptr);
  for (int i = 0; i < 8; i++) sh_handleWordsS(sh, &dsp->firBufferR[i], nullptr);
  for (int v = 0; v < 8; v++) {
    DspChannel* ch = &dsp->channel[v];
    sh_handleBools(sh, &ch->pitchModulation, &ch->useNoise, &ch->useGain, &ch->directGain, &ch->keyOn, &ch->keyOff,
                   &ch->echoEnable, nullptr);
    sh_handleBytes(sh, &ch->bufferOffset, &ch->srcn, &ch->blockOffset, &ch->brrHeader, &ch->startDelay,
                   &ch->adsrRates[0], &ch->adsrRates[1], &ch->adsrRates[2], &ch->adsrRates[3], &ch->adsrState,
                   &ch->sustainLevel, &ch->gainSustainLevel, &ch->gainMode, nullptr);
    sh_handleBytesS(sh, &ch->volumeL, &ch->volumeR, nullptr);
    sh_handleWords(sh, &ch->pitch, &ch->pitchCounter, &ch->decodeOffset, &ch->gainValue, &ch->preclampGain, &ch->gain,
                   nullptr);
    for (int i = 0; i < 12; i++) sh_handleWordsS(sh, &ch->decodeBuffer[i], nullptr);
    sh_handleWordsS(sh, &ch->sampleOut, nullptr);
  }
  sh_handleByteArray(sh, dsp->ram, sizeof(dsp->ram));
  if (sh->saving) return;
  // A loaded state is taken as it is, except where a field indexes a table
  // or a buffer; every other field only feeds arithmetic, comparisons or
  // countdowns that already wrap or end by themselves.
  dsp->noiseRate &= 0x1f;  // indexes the 32-entry rate tables
  for (int v = 0; v < 8; v++) {
    DspChannel* ch = &dsp->channel[v];
    // the first decodeBuffer slot of a group of 4: 0, 4 or 8
    ch->bufferOffset = (uint8_t)(((ch->bufferOffset >> 2) % 3) << 2);
    for (int i = 0; i < 4; i++) ch->adsrRates[i] &= 0x1f;  // index the 32-entry rate tables
    ch->adsrState &= 3;  // indexes adsrRates[4]
  }
}
