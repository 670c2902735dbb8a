#pragma once
// Libraries with process-wide state: main starts them before the first thread
// exists and stops them after App::exiting has joined every thread.

namespace desktop::libraries {

void sound_init();  // sound_upkeep.cpp
void sound_shutdown();
void http_init();  // telemetry_upkeep.cpp
void http_shutdown();

}  // namespace desktop::libraries
