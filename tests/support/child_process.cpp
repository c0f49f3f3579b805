/*
 * Starts a program with its standard streams on pipes and follows it from the parent. Both waiting
 * methods loop over Collect, which appends what arrives to the output strings and sets a
 * descriptor to -1 at end of file, the sign that the stream is finished. The kill time is fixed at
 * construction and caps every deadline, but it is enforced only during a wait. Once the child is
 * reaped, ended_ keeps the other methods from signalling or waiting for its pid again.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

extern char** environ;

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// A pipe whose ends are closed on exec, so a child inherits only the ends it is given.
void MakePipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// Clamped at 0 because poll takes a negative timeout as wait forever.
int MillisecondsLeft(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args, int timeLimitMs)
    : path_(path), timeLimitMs_(timeLimitMs), killAt_(Clock::now() + std::chrono::milliseconds(timeLimitMs)) {
    int in[2], out[2], err[2];
    MakePipe(in);
    MakePipe(out);
    MakePipe(err);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lack the close-on-exec flag, so they survive into the program while
    // the original pipe ends close.
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop the child's ends: while it held a write end itself, reading that pipe
    // would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    outFd_ = out[0];
    errFd_ = err[0];
    if (spawned != 0) throw std::runtime_error("cannot start " + path);
    signal(SIGPIPE, SIG_IGN);  // a child that has ended must not kill the test through a write
}

// Killing and then reaping leaves neither a running child nor a zombie when a test finishes early.
ChildProcess::~ChildProcess() {
    if (!ended_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (const int fd : {in_, outFd_, errFd_}) {
        if (fd >= 0) close(fd);
    }
}

void ChildProcess::Write(const std::string& text) {
    // With SIGPIPE ignored, writing to an ended child returns -1, which lands here as an
    // exception.
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error("short write to child");
    }
}

void ChildProcess::CloseInput() {
    close(in_);
    in_ = -1;
}

bool ChildProcess::WaitForOutput(const std::string& text, int timeoutMs) {
    const auto deadline = Bound(Clock::now() + std::chrono::milliseconds(timeoutMs));
    // The whole string is searched each time, since the text may arrive split over several reads.
    while (out_.find(text) == std::string::npos) {
        if (KillIfOverTime() || Clock::now() >= deadline || (outFd_ < 0 && errFd_ < 0)) return false;
        Collect(MillisecondsLeft(deadline));
    }
    return true;
}

bool ChildProcess::ExitsWithin(int timeoutMs) {
    const auto deadline = Bound(Clock::now() + std::chrono::milliseconds(timeoutMs));
    // Both pipes are drained before the exit is awaited, because a child blocked on a full pipe
    // would never end.
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (KillIfOverTime() || Clock::now() >= deadline) return false;
        Collect(MillisecondsLeft(deadline));
    }
    // End of file can come shortly before the exit itself, hence the retry every millisecond.
    while (!Reap()) {
        if (KillIfOverTime() || Clock::now() >= deadline) return false;
        usleep(1000);
    }
    return true;
}

void ChildProcess::Collect(int timeoutMs) {
    // poll skips negative descriptors, so a stream already closed needs no special case.
    pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return;
    std::string* sinks[2] = {&out_, &err_};
    int* owners[2] = {&outFd_, &errFd_};
    for (int k = 0; k < 2; ++k) {
        // A hang-up also sets revents, and the read then returns 0, which closes the stream below.
        if (fds[k].fd < 0 || fds[k].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = read(fds[k].fd, buffer, sizeof buffer);
        if (got > 0) {
            sinks[k]->append(buffer, static_cast<size_t>(got));
        } else {
            close(*owners[k]);
            *owners[k] = -1;
        }
    }
}

bool ChildProcess::Reap() {
    if (ended_) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ended_ = true;
    // An exit with 3 gives 3; death by a signal gives -1.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

Clock::time_point ChildProcess::Bound(Clock::time_point deadline) const {
    return std::min(deadline, killAt_);
}

bool ChildProcess::KillIfOverTime() {
    if (ended_ || Clock::now() < killAt_) return false;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    ended_ = true;
    ADD_FAILURE() << path_ << " was still running after its time limit of " << timeLimitMs_ / 1000
                  << " s and was killed";
    return true;
}

}  // namespace test
