// A program run as a child process with pipes for all three standard streams, so that a test
// decides exactly what the child reads and never leaves it waiting on a terminal. A child that
// outlives its time limit is killed at the next wait, which fails the test naming the program,
// so that a hanging build fails in minutes instead of at the test driver's timeout.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace test {

// How long a child may run: the largest program takes about 2 s, under the sanitizers up to 7 s
// (unique_10m under the thread sanitizer), so a child still running after this long hangs.
inline constexpr int kChildTimeLimitMs = 120'000;

class ChildProcess {
public:
    // Starts `path` with `args` (after the program name), to be killed after `timeLimitMs`.
    ChildProcess(const std::string& path, const std::vector<std::string>& args, int timeLimitMs = kChildTimeLimitMs);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes `text` to the child's standard input.
    void Write(const std::string& text);
    // Closes the child's standard input: its next read sees end of file.
    void CloseInput();
    // Collects output until standard output holds `text`; false when it does not within the time
    // or the child's time limit.
    bool WaitForOutput(const std::string& text, int timeoutMs);
    // Collects output until the child ends; false when it is still running after the time or
    // has been killed for its time limit.
    bool ExitsWithin(int timeoutMs);

    const std::string& Out() const { return out_; }
    const std::string& Err() const { return err_; }
    // The exit status (0-255) once the child has ended; -1 while it runs or when it was killed.
    int Status() const { return status_; }

private:
    // Reads whatever the child has written, waiting at most `timeoutMs`.
    void Collect(int timeoutMs);
    // Records the child's end if it has ended.
    bool Reap();
    // The earlier of `deadline` and the end of the child's time limit.
    std::chrono::steady_clock::time_point Bound(std::chrono::steady_clock::time_point deadline) const;
    // Kills the child if it has outlived its time limit, failing the test; true when it was killed.
    bool KillIfOverTime();

    std::string path_;
    int timeLimitMs_;
    std::chrono::steady_clock::time_point killAt_;
    pid_t pid_ = -1;
    int in_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    bool ended_ = false;
    int status_ = -1;
    std::string out_;
    std::string err_;
};

}  // namespace test
