// The long walks and scans of this room (a tree removed, files handed to the build user, a project
// scanned for secrets) say now and then that the process still makes progress. The program points this
// at the service watchdog, so that the room needs nothing of the service loop.
#pragma once

#include <functional>

namespace quorvane::agent {

// Installs what keep_alive() calls; empty: nothing. Set once, before any other thread starts.
void set_keep_alive(std::function<void()> ping);

// Calls the installed ping; cheap enough for any loop (the ping itself limits how often it sends).
void keep_alive();

}  // namespace quorvane::agent
