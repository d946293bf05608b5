#pragma once
// The texts the programs print for their file and memory failures, in code page 866.
// The file texts are format strings: the file name takes the place of the "%s".

extern const char Err_NoMemory[];
extern const char Err_OpenFile[];
extern const char Err_ReadFile[];
extern const char Err_WriteFile[];  // the terminals' capture file could not be written whole
// The serial port did not open; the port's base address takes the place of the "%X".
extern const char Err_OpenPort[];
