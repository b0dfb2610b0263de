// What a program (or a test) tells the property-list and run-loop stand-in
// about itself, and the seams tests use.
#pragma once

#include "platform/cf/CFBase.h"

#include <functional>
#include <string>

namespace hx::cf {

// ---- Process identity

// Makes the calling thread the main thread: CFRunLoopGetMain answers its
// loop from then on. By default the main thread is the process's first one.
void setMainThread();
// A process without a main run loop (tests of code that must cope with
// one): CFRunLoopGetMain answers null while set.
void setMainRunLoopAbsent(bool absent);
bool isMainThread();

// Marks the calling thread as one that only hands records to run-loop
// sources (a notification port's reader): the loops its signals wake, it
// wakes itself, each at once, rather than waking one that passes the rest
// on. Its own time matters less than how soon the last loop runs.
void setWakesLoopsItself(bool itself);

// Run-loop sources and timers this process holds (made and not yet freed),
// so a test can show that nothing was left behind.
long liveRunLoopSourceCount();
long liveRunLoopTimerCount();

// A file-attribute dictionary holding only kCFURLFilePOSIXMode = mode, for
// the property-list writer; null when it cannot be made. The caller
// releases it.
CFMutableDictionaryRef posixModeAttributes(SInt32 mode);

// The program's bundle identifier, set at start; empty for none.
void setMainBundleIdentifier(const std::string& identifier);

// ---- Bundles

// Registers the bundle folder at otherPath (a path of the other system,
// under the root). Answers it (not retained), or null when the folder has
// no readable Info file with an identifier.
CFBundleRef registerBundle(const std::string& otherPath);
// ---- Paths

// Where a path's last component's extension starts (its dot), or npos: a
// dot that is neither the component's first character nor its last.
std::size_t pathExtensionDot(const std::string& path);

// ---- Files

// Test seam: when set and answering true for a file's path (on this
// machine), a write of that file fails after its temporary file was written
// and before the rename, as a full disk would. nullptr clears it.
void setWriteFailureHook(std::function<bool(const std::string& path)> hook);
// Test seam: when set and answering an errno value other than 0 for a
// file's path (on this machine), a read of that regular file fails with it,
// as a disk error or a process out of descriptors would. nullptr clears it.
void setReadFailureHook(std::function<int(const std::string& path)> hook);

// Forgets this process's cached preference domains and pending changes, as
// if the process had just started (tests switching roots).
void resetPreferences();

// A preferences file found unreadable: the domain reads as empty, and the
// file is set aside under `copy` (".bad", ".bad.2", ...) by the next write
// of the domain, which replaces it.
struct PreferencesSetAside {
    std::string file; // on this machine
    std::string copy; // on this machine
    std::string why;
};
// Called once for each unreadable file a read of a domain finds (as its log
// line is written), on the reading thread, with no lock of the domains
// held: a program tells its person. nullptr clears it.
void setPreferencesSetAsideHandler(std::function<void(const PreferencesSetAside&)> handler);

} // namespace hx::cf
