// The fault of the one test program whose native path goes wrong on purpose
// (native_fault_broken.cpp), so that the verification mode has a difference
// to find: the verify mode calls it before each frame of the machine that
// runs the native code. Every other program links native_fault_none.cpp, where it
// does nothing; each program links one of the two.
#pragma once

struct Snes;

void injectNativeFault(Snes* snes);
