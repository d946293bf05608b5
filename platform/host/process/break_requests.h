#pragma once
// Break requests: Ctrl-C (SIGINT), a closed terminal (SIGHUP), a termination signal (SIGTERM)
// and output that has gone away (a closed pipe) end the run the way Esc does. The keyboard
// reports an Esc waiting, ahead of the typed keys, so the program closes its port and writes
// its capture as it would on Esc.
//
// One request is one, however many signals bring it: a request that comes within a second of
// the first counts as the same, so two signals back to back never cost the capture. A request
// a second or more after the first finds a program that the first did not end (a stuck one):
// its handler puts the terminal and line settings back from the exit guard's slots and ends
// the process as that signal does. Otherwise a handler only sets a flag and writes one byte
// into a wake-up pipe, whose read end the idle machine waits on beside the keyboard and the
// serial lines.

#include <chrono>
#include <functional>
#include <vector>

namespace pc::host {

// Within this of the first request, a request is the same one.
inline constexpr std::chrono::seconds same_request_window{1};

// Installs the handlers of SIGINT, SIGTERM and SIGHUP and creates the wake-up pipe; SIGPIPE
// is ignored, so a write to a closed pipe fails with EPIPE instead; SIGQUIT (Ctrl-\) and the
// other ending signals are the exit guard's (install_fatal_signal_restore). A signal ignored
// at start (nohup) stays ignored. Call it once at start-up, before the machine is built. False
// when the pipe or a handler cannot be had; whatever could be installed is in place all the
// same.
bool install_break_requests();

// The read end of the wake-up pipe, for Machine::add_wake_fd; -1 before installation.
int break_wake_fd();

// For the console: the output is gone (EPIPE). Counts as the first break request, never as
// a later one.
void request_break_from_output();

// True when a break request is waiting to be reported as Esc.
bool break_pending();
// Reports the waiting request as taken (the Esc was read) and empties the wake-up pipe.
void take_break();

// For the job-control handlers: the program continued after a stop. Sets a flag and wakes
// the machine; the keyboard takes it on the main path (take_continued) and enters raw mode.
void note_continued() noexcept;
// True once after each continue; empties the wake-up pipe.
bool take_continued();
// How many continues there were, taken or not: the console's sign that the shell may have
// written to the terminal meanwhile.
int continues();

// Waits outside the machine's idle wait (a network line's connect at the program's first reach
// for it) end early when the user asks to end the run: by a break request or by an Esc typed.
// The keyboard tells where its input comes from and how to look for an Esc among what has come
// without taking any key from the program; none while no keyboard is there.
void watch_keyboard_for_esc(int fd, std::function<bool()> esc_typed);
void stop_watching_keyboard();
// What such a wait polls beside its own descriptors (the wake-up pipe, the keyboard's input).
std::vector<int> end_request_fds();
// True when the run is asked to end: a break request waits, or an Esc has been typed.
bool end_requested();
// How long such a wait may sleep at a time, so that a lone Esc (told from the start of a key's
// sequence only by the time after it) is seen soon.
inline constexpr std::chrono::milliseconds end_request_step{20};

}  // namespace pc::host
