// vm_driver_rate: the async driver's "2000 baud" (divisor 58) on a real port, for the
// kernel-driver tests. usage: vm_driver_rate COUNT HOLD_MS
// Opens COM1 at 2000 baud 8N1, sends COUNT bytes (0, 1, 2, ... modulo 256), says "sent N",
// keeps the port open HOLD_MS more (the scenario reads the device's settings meanwhile), closes.
// Written as the programs are: on the virtual PC, through the driver alone.

#include <cstdio>
#include <cstdlib>

#include "platform/dos.h"
#include "serial/async.h"

int main(int argc, char *argv[])
{
    if (argc != 3) {
        printf("usage: vm_driver_rate COUNT HOLD_MS\n");
        return 2;
    }
    const long count = std::atol(argv[1]);
    const long hold = std::atol(argv[2]);
    if (Async_Open(0, 2000, 8, 1, 0, 0) == 0) {
        printf("cannot open COM1\n");
        return 1;
    }
    long sent = 0;
    for (long i = 0; i < count; ++i)
        if (Async_Send(static_cast<uint8_t>(i & 0xFF)))
            ++sent;
    printf("sent %ld\n", sent);
    fflush(stdout);
    delay(static_cast<unsigned>(hold));
    Async_Close();
    return sent == count ? 0 : 3;
}
