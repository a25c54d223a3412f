// Lockstep cost per frame: both ends of a link in one process over the
// loopback of a private network namespace, without emulating the frames. It
// prints the time of the messages per frame, of the work-RAM hash every 120
// frames, and their share of one frame period (1 / 60.0988 s).
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "netplay.h"
#include "rombuild.h"
#include "romrun.h"
#include "snes.h"
#include "test_net_ns.h"

int main(int argc, char** argv) {
  // Sockets only inside a private network namespace with nothing but its
  // loopback interface.
  if (!getenv("TBQ_NETNS")) {
    netnsReexec(argc, argv);
    printf("bench_net: unshare -rn is not available; no sockets are opened outside a namespace\n");
    return 1;
  }
  if (!netnsReady()) {
    printf("bench_net: the namespace has other interfaces than an active loopback; not run\n");
    return 1;
  }
  const uint32_t frames = argc > 1 ? (uint32_t)atoi(argv[1]) : 20000;
  net_loopback_only = true;
  net_rom_crc = 1;
  RomLayout romSpec;
  Snes* hs = rr_boot(buildRom(romSpec));
  Snes* gs = rr_boot(buildRom(romSpec));
  Net* host = (Net*)calloc(1, sizeof(Net));
  Net* guest = (Net*)calloc(1, sizeof(Net));
  if (!net_host_listen(host, 7845, 2)) return 1;
  bool joined = false;
  std::thread th([&] { joined = net_join(guest, "127.0.0.1", gs, 5000); });
  for (int i = 0; i < 5000 && !net_host_poll(host, hs); i++) usleep(1000);
  th.join();
  if (!joined) return 1;

  using clk = std::chrono::steady_clock;
  auto t0 = clk::now();
  uint64_t waits = 0;
  while (host->frame < frames || guest->frame < frames) {
    for (int side = 0; side < 2; side++) {
      Net* n = side ? guest : host;
      Snes* s = side ? gs : hs;
      if (n->frame >= frames) continue;
      uint16_t p1, p2;
      if (net_next_frame(n, (uint16_t)(n->frame * 7), &p1, &p2)) net_after_frame(n, s);
      else waits++;
    }
    if (host->state != NET_PLAYING || guest->state != NET_PLAYING) return 1;
  }
  double link = std::chrono::duration<double>(clk::now() - t0).count();

  // The hash alone: 128 KiB of work RAM once per 120 frames.
  auto t1 = clk::now();
  volatile uint32_t sink = 0;
  const int hashes = 2000;
  for (int i = 0; i < hashes; i++) {
    uint32_t h = 0x811c9dc5u;
    for (size_t k = 0; k < sizeof hs->ram; k++) h = (h ^ hs->ram[k]) * 0x01000193u;
    sink = sink + h;
  }
  double hash = std::chrono::duration<double>(clk::now() - t1).count() / hashes;

  const double period = 1.0 / 60.0988;
  double perFrame = link / (2.0 * frames);  // both ends ran every frame
  printf("bench_net: %u frames per side, %llu waits, desyncs %u/%u\n", frames, (unsigned long long)waits, host->desyncs,
         guest->desyncs);
  printf("lockstep per frame and PC (messages, with the hash every 120 frames): %.2f us, %.4f%% of a frame\n",
         perFrame * 1e6, 100.0 * perFrame / period);
  printf("work-RAM hash: %.1f us each, %.4f%% of a frame spread over 120 frames\n", hash * 1e6,
         100.0 * hash / 120.0 / period);
  net_close(guest);
  net_close(host);
  return 0;
}
