// The native code's exec hook as it is.
#include "recomp_hook.h"

extern const CpuExecHook host_recompHook = hookRecomp;
