#pragma once
// The DOS, BIOS and PC hardware services the programs and the driver call.
// Each call is a platform service: it costs machine time and is a point at which a pending
// hardware interrupt is taken, as on a PC between two instructions.

#include <cstdint>

// --- PC hardware: I/O ports, the processor's interrupt flag, the interrupt vectors ---------
uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);
void disable();  // clear the interrupt flag (CLI)
void enable();   // set the interrupt flag (STI)

typedef void (*InterruptHandler)();
InterruptHandler getvect(int interruptno);            // DOS function 0x35
void setvect(int interruptno, InterruptHandler isr);  // DOS function 0x25

// --- PC BIOS --------------------------------------------------------------------------------
// A real-mode far pointer. Segment 0x0040 (the BIOS data area) is the only memory provided.
void *MK_FP(uint16_t segment, uint16_t offset);
uint16_t biosequip();  // interrupt 0x11: the equipment word

// --- DOS keyboard -----------------------------------------------------------------------------
int kbhit();  // DOS function 0x0B: non-zero when a key is waiting; never waits
int getch();  // DOS function 0x07: the next key code without echo, waiting for it

// --- PC speaker and interval timer ------------------------------------------------------------
void sound(unsigned frequency);     // start a tone of `frequency` hertz
void nosound();                     // stop it
void delay(unsigned milliseconds);  // wait on the interval timer; interrupts are still taken

// --- Program start --------------------------------------------------------------------------
// A DOS program starts at main(argc, argv). The platform's own start-up runs first (machine,
// console, arguments split as DOS splits them) and then calls the program's main under this
// name, so the programs keep their plain `int main(int argc, char *argv[])`.
#define main dos_main
int dos_main(int argc, char *argv[]);
