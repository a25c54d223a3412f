// The program's entry point; the test libraries of the host code leave it out.
#include "host.h"

int main(int argc, char** argv) { return tbqMain(argc, argv); }
