// The exec hook the host runs the native code under: hookRecomp in every
// program but one test program, whose recompiled path goes wrong on purpose
// (recomp_hook_broken.cpp). Each program links one of the two.
#pragma once

#include "rc_rt.h"

extern const CpuExecHook host_recompHook;
