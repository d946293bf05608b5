// The services of platform/dos.h, on the installed machine.

#include "platform/dos.h"

#include <chrono>

#include "platform/machine/machine.h"

namespace {

// Offsets into the BIOS data segment run from 0 to 255; MK_FP refuses 256 and above.
constexpr uint16_t bios_data_size = 256;

}  // namespace

[[gnu::hot]] uint8_t inportb(uint16_t port) { return pc::machine().port_read(port); }
[[gnu::hot]] void outportb(uint16_t port, uint8_t value) { pc::machine().port_write(port, value); }
[[gnu::hot]] void disable() { pc::machine().set_interrupt_flag(false); }
[[gnu::hot]] void enable() { pc::machine().set_interrupt_flag(true); }

InterruptHandler getvect(int interruptno) { return pc::machine().vector(interruptno); }
void setvect(int interruptno, InterruptHandler isr) { pc::machine().set_vector(interruptno, isr); }

void *MK_FP(uint16_t segment, uint16_t offset)
{
    // Any other segment, or an offset past the range, gives nullptr, so a caller must test the
    // result before it reads or writes through it.
    if (segment != pc::bios_data_segment || offset >= bios_data_size)
        return nullptr;
    // The cast comes before the addition so that `offset` counts bytes: offset 16 is 16 bytes into
    // the window, whatever its element type.
    return reinterpret_cast<uint8_t *>(pc::far_memory_window().data()) + offset;
}

uint16_t biosequip() { return pc::machine().equipment_word(); }

// Gives exactly 1 or 0.
[[gnu::hot]] int kbhit() { return pc::machine().key_waiting() ? 1 : 0; }
int getch() { return pc::machine().read_key(); }

void sound(unsigned frequency) { pc::machine().start_tone(frequency); }
void nosound() { pc::machine().stop_tone(); }
void delay(unsigned milliseconds) { pc::machine().wait(std::chrono::milliseconds(milliseconds)); }
