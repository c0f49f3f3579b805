// A program run as a child process with pipes for all three standard streams, so that a test
// decides exactly what the child reads and never leaves it waiting on a terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace test {

class ChildProcess {
public:
    // Starts `path` with `args` (after the program name).
    ChildProcess(const std::string& path, const std::vector<std::string>& args);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Writes `text` to the child's standard input.
    void Write(const std::string& text);
    // Closes the child's standard input: its next read sees end of file.
    void CloseInput();
    // Collects output until standard output holds `text`; false when it does not within the time.
    bool WaitForOutput(const std::string& text, int timeoutMs);
    // Collects output until the child ends; false when it is still running after the time.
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
