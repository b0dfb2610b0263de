// The process table a fuzz target's code under test reads: this process
// and the fake processes the target adds; no other process of the host.
// Code that names a client or looks for a running program reads the whole
// table each time: read from /proc, that is every process of the host (on a
// busy host, half or more of an input's time, and an answer that depends on
// what else the host runs). This process is in the table as an entry of its
// own identity (its name and user, as a read of /proc/self gives them):
// read from a folder holding only its /proc entry, each read still opened,
// read and parsed its files, some 6 % of a server target's processor (the
// host's reads of a device's properties name their caller, a dozen at each
// discovery and configuration change). Called before the first input.
#pragma once

#include <unistd.h>

#include "platform/sys/HXProcess.h"

namespace hxfuzz {

// This process's entry: what a read of its /proc entry shows (the name and
// user the process runs as), running.
inline const hx::sys::FakeProcess& ownProcessEntry() {
    static const hx::sys::FakeProcess own = [] {
        const std::string name = hx::sys::ownProcessName();
        return hx::sys::FakeProcess{::getpid(), name, name, 'R', hx::sys::ownUid()};
    }();
    return own;
}

inline void ownProcessTable() {
    static const bool done = [] {
        hx::sys::hideRealProcesses(true);
        hx::sys::addFakeProcess(ownProcessEntry());
        return true;
    }();
    (void)done;
}

// The fake processes an input added are gone; this process stays.
inline void clearFakeProcesses() {
    hx::sys::clearFakeProcesses();
    hx::sys::addFakeProcess(ownProcessEntry());
}

} // namespace hxfuzz
