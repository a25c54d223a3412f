// The over-generated set of the benchmarks that time the generator and the
// compiler: every byte offset of a 32 KiB LoROM image in all four states
// (tools/recomp/overgen_lorom32k.txt), banks $00 and $80.
#pragma once

#include <string>

// The generator's command line (for a shell) that writes the set of `rom`
// into the folder `out`, each bank split over `parts` files and any other
// bank into o.cpp; `recomp` is the generator, `sourceDir` the checkout.
inline std::string og_command(const std::string& recomp, const std::string& sourceDir, const std::string& rom,
                              const std::string& out, int parts) {
  return "'" + recomp + "' --rom '" + rom + "' --list '" + sourceDir + "/tools/recomp/overgen_lorom32k.txt' --out '" +
         out + "' --banks 00,80 --parts " + std::to_string(parts) + " --other o.cpp";
}
