#pragma once
// Break requests: Ctrl-C (SIGINT), a closed terminal (SIGHUP), a termination signal (SIGTERM)
// and output that has gone away (a closed pipe) end the run the way Esc does. The keyboard
// reports an Esc waiting, ahead of the typed keys, so the program closes its port and writes
// its capture as it would on Esc.
//
// A second request while the first is being handled ends the program at once, at the next
// keyboard call (or end_if_repeated_break()): everything registered with exit_guard is
// restored, nothing more is written or flushed, and the process ends with _exit and the
// status 128 + the number of the signal that asked (SIGPIPE's for output that went away).
//
// The handlers only set flags and write one byte into a wake-up pipe, whose read end the idle
// machine waits on beside the keyboard and the serial lines.

namespace pc::host {

// Installs the handlers of SIGINT, SIGTERM and SIGHUP and creates the wake-up pipe; SIGPIPE
// is ignored, so a write to a closed pipe fails with EPIPE instead; SIGQUIT (Ctrl-\) still
// ends the program at once, but with everything restored first. A signal ignored at start
// (nohup) stays ignored. Call it once at start-up, before the machine is built. False when
// the pipe or a handler cannot be had; whatever could be installed is in place all the same.
bool install_break_requests();

// The read end of the wake-up pipe, for Machine::add_wake_fd; -1 before installation.
int break_wake_fd();

// For the console: the output is gone (EPIPE). Counts as the first break request, never as
// a second one.
void request_break_from_output();

// True when a break request is waiting to be reported as Esc.
bool break_pending();
// Reports the waiting request as taken (the Esc was read) and empties the wake-up pipe.
void take_break();
// Ends the program as described above when a second request has come.
void end_if_repeated_break();

}  // namespace pc::host
