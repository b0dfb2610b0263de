// The configuration counter of the driver's shared area.
//
// Every client of a device shares one 32-bit counter: the process that finds
// the device unconfigured and takes the counter 0 -> 1 restores the stored
// settings, the others wait for the device to become configured. The kernel
// clears the counter whenever it prepares a configuration, and a client
// counting the plain way (up, then down again when it did not get 1) passes
// through it at any time, so the holder gives back only its own count.
#pragma once

struct DriverSM;

// Takes the counter 0 -> 1 by compare-and-swap: true for the new holder.
bool takeConfigurationToken(DriverSM* area);

// The holder gives the counter back 1 -> 0. A 0 (the kernel cleared it)
// stays. Above 1, another client's passing count is waited out (on the
// platform clock, at most 100 ms) before the counter goes 1 -> 0; a count
// that stays above 1 is another's and left as it is.
void giveBackConfigurationToken(DriverSM* area);
