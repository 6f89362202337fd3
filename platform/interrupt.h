// Requests to stop from the user or the system (Ctrl-C, a closed terminal, a polite kill)
// handed to the program instead of ending it, so that a run can stop at a safe point.
#pragma once

namespace plat {

// Signal numbers of the requests, as POSIX numbers them (the exit status of a program that
// stops for one is 128 plus the number).
constexpr int kInterruptHangUp = 1;     // SIGHUP: the terminal went away (on Windows: the console closes)
constexpr int kInterruptKeyboard = 2;   // SIGINT: Ctrl-C (on Windows: Ctrl-C or Ctrl-Break)
constexpr int kInterruptTerminate = 15; // SIGTERM

// From now on each request calls fn(number) instead of ending the program. fn runs in a
// signal handler (or on a thread of the system's): it may only set atomic flags. Null puts
// the system's default back.
void CatchInterrupts(void (*fn)(int number));

}  // namespace plat
