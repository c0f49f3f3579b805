// Wakes the device's workers each on a CPU of its own after they have slept. Internal to the
// device.
//
// A worker that waits longer than its spin sleeps. When a parallel region wakes such a team, the
// scheduler places each worker again, and on a virtual machine it often puts two workers on one
// CPU (it does not count a halted virtual CPU as idle): the second then waits for the first's
// time slice, about 3 ms on 15 CPUs, and every barrier of the region waits with it. A sort of
// 10,000,000 keys after half a second of host work took 25 ms against 12 back to back. So before
// a region that follows a long idle time, the host thread binds each worker it knows to one CPU
// (the one it last ran on, unless the host or another worker holds it), and each worker lifts its
// binding as it starts.
//
// Use: `TeamWake wake(team);` on the host thread right before `#pragma omp parallel
// num_threads(team)`, and `wake.Join();` first in the region, on every thread.
#pragma once

namespace emu {

class TeamWake {
public:
    // Binds the known workers of a team of `team` threads when the team has slept.
    explicit TeamWake(int team);
    // Notes when the team's work ended; lifts any binding that a worker did not lift itself.
    ~TeamWake();
    TeamWake(const TeamWake&) = delete;
    TeamWake& operator=(const TeamWake&) = delete;

    // Records the calling thread of the region (its thread id and CPU) and lifts its binding.
    void Join() const;

private:
    int team_;
    bool tracked_;  // the calling host thread's team is the one whose workers are known
    bool bound_ = false;  // the constructor bound workers, whose bindings the destructor checks
};

}  // namespace emu
