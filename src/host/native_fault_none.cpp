// The native path as it is: no fault.
#include "native_fault.h"

void injectNativeFault(Snes*) {}
