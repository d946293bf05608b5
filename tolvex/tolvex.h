#pragma once
// tolvex: loads a program image into the processor unit over COM1. The load frame it sends:
// Sync, Begin (high, low), end address (high, low), the image, Sync, checksum (high, low).

#include <cstdint>
#include <cstdio>

extern uint16_t Begin;  // load address of the image in the processor unit
extern uint8_t Sync;    // frame marker
// The frame around the image: marker and two addresses before it, marker and checksum after.
constexpr uint32_t FrameHeader = 5;
constexpr uint32_t FrameTrailer = 3;
// Room for any file name the host can open, with its terminating zero.
constexpr unsigned fNameSize = FILENAME_MAX;

uint8_t ParseCommandLine(int argc, char *argv[], char *fName);
uint16_t C_Summ(const uint8_t *buffer, uint32_t Volume);
// The frame in `buffer` (FrameHeader + Volume + FrameTrailer bytes): the header before the
// image, and after it the second marker and the checksum.
void PutHeader(uint8_t *buffer, uint32_t Volume);
void PutTrailer(uint8_t *buffer, uint32_t Volume);
