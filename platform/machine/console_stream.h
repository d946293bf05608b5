#pragma once
// Standard output in DOS text mode: the programs write with printf, every line feed goes out
// as carriage return and line feed, and the bytes reach the machine's console through
// console_write(). On a screen the stream is unbuffered; otherwise it is written in 512-byte
// blocks, the rest at the end. A failed console write makes the stream's write fail, so
// ferror(stdout) shows it.
//
// Order at the end of a run: flush while the machine is still installed, then let the machine
// go. exit() flushes stdio only after every atexit handler, so a caller whose machine may be
// gone by then flushes first (flush_stdout() in its atexit handler), or keeps the machine to
// the end of the process, or detaches the stream before destroying the machine.

namespace pc {

// Replaces stdout by the text-mode stream on machine() (once; a second call changes nothing).
void attach_stdout_to_machine();
// Writes out what the stream holds.
void flush_stdout();
// Flushes the stream and puts the process's original stdout back.
void detach_stdout_from_machine();

}  // namespace pc
