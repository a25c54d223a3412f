// recomp: the code generator's command line (tools/recomp/command.cpp,
// README.md).
#include "recomp.h"

int main(int argc, char** argv) { return rg_command(argc, argv); }
