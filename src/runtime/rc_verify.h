// The check of the native code against the interpreter, shared by the host's
// --verify and the generated test programs: two machines, one interpreter
// only and one under the native code's hook, compared after every frame.
#pragma once

#include <cstdint>

#include "rc_rt.h"

// Sets the inputs of both machines before a frame, the same on each.
typedef void (*RcFrameInputs)(Snes* reference, Snes* tested, uint32_t frame);

// Runs `frames` frames of `reference` with no exec hook and of `tested` under
// `hook`, each frame after `inputs` (null: no inputs), and compares the two
// complete save states after every frame. At the first difference it says
// the frame, the first differing state offset and both CPUs' bank and pc
// ("MISMATCH after frame ...") and returns false; when every frame is the
// same it says so and prints the statistics line, and returns true.
// Before each frame `stop` (null: never) may end the run there: the
// statistics line of the frames compared is printed and true returned, as
// they were all the same; `compared` (when given) gets their number.
bool rc_verifyFrames(Snes* reference, Snes* tested, uint32_t frames, CpuExecHook hook, RcFrameInputs inputs,
                     bool (*stop)() = nullptr, uint32_t* compared = nullptr);
