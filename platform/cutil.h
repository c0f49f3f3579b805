// The utility layer of the benchmark: one family of wall-clock timers in milliseconds, and the
// command-line queries.
//
// Command-line syntax: a flag is an argument of the form `-name` or `--name`; an integer option
// is `-name=value` or `--name=value`. Names match whole (`-devices` is not `-device`). Arguments
// that match no query are ignored. The program name, argv[0], is never examined.
#pragma once

// Result of the timer operations: CUTTrue (1) is success, anything else a failure.
enum CUTBoolean { CUTFalse = 0, CUTTrue = 1 };

// Nonzero when argv[1..argc-1] holds the flag `name`, with or without a value; 0 otherwise.
int cutCheckCmdLineFlag(int argc, const char* const* argv, const char* name);

// Stores the value of the first `name=value` argument in *value and returns CUTTrue when that
// value is a whole decimal int32 (optional sign, nothing trailing); otherwise leaves *value
// untouched and returns CUTFalse.
CUTBoolean cutGetCmdLineArgumenti(int argc, const char* const* argv, const char* name, int* value);

// Creates a timer with zero accumulated time and stores its handle in *name.
CUTBoolean cutCreateTimer(unsigned int* name);
// Releases the timer; its handle names nothing afterwards.
CUTBoolean cutDeleteTimer(unsigned int name);
// Begins an interval.
CUTBoolean cutStartTimer(unsigned int name);
// Ends the running interval and adds its length to the accumulated time.
CUTBoolean cutStopTimer(unsigned int name);
// Sets the accumulated time to zero (a running interval restarts now).
CUTBoolean cutResetTimer(unsigned int name);
// The accumulated time in milliseconds, plus the running interval so far; 0 for an unknown handle.
float cutGetTimerValue(unsigned int name);
