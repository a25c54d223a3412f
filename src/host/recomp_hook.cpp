// The native path as it is: no fault.
#include "recomp_hook.h"

void injectNativeFault(Snes*) {}
