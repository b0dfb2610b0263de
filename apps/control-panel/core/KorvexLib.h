// The control panel's device library: plain functions through which the
// controller reaches the two bridges, each held once per process. klh_
// functions go to the HAL bridge, klu_ functions to the USB bridge; without
// the bridge each does nothing and answers 0 (false, null). Main thread
// only, except that the HAL bridge's levels are written by its IO procedure.
#pragma once

#include <cstdint>

#include "apps/control-panel/core/BridgeController.h"
#include "apps/control-panel/core/QnKernelMixerFractions.h"

namespace hx::panel {

class HALBridge;
class USBBridge;

extern HALBridge* gHALBridge;
extern USBBridge* gUSBBridge;

// ---- HAL bridge
HALBridge* klh_create();
void klh_terminate();
void klh_open();
void klh_close();
void klh_savePref16Value(uint16_t value, const char* key);
bool klh_setMixerMode(uint32_t mode);
bool klh_sendSettingsValues(uint16_t monMix, uint16_t bitmap);
bool klh_readSettingsValues(uint16_t* monMix, uint16_t* bitmap);
float* klh_getInLevels(float* levels); // 32 floats

// ---- USB bridge
USBBridge* klu_create(BridgeController* controller);
bool klu_open(uint32_t vendor, uint32_t product);
// Ends the USB bridge at termination: its controller detached, its driver
// road and USB matching stopped, the bridge deleted (a send it queued finds
// it gone). Nothing the device reports reaches the program after it.
void klu_terminate();
uint32_t klu_getPID();
uint32_t klu_getSampleRate();
uint32_t klu_getSampleWidth();
int klu_getStatus();
void klu_getFirmwareVersionFromDriver(char* text); // 16 bytes
void klu_getDriverVersionFromDriver(char* text);   // 64 bytes
bool klu_isUSB2Device();
const char* klu_getProductString();
int klu_getCurrentClockSource();
int klu_getDigitalOutFormat();
int klu_sendSettingsValues(uint16_t monMix, uint16_t bitmap);
int klu_readSettingsValues(uint16_t* monMix, uint16_t* bitmap);
void klu_getOutLevels(int32_t* levels); // 32 words
uint32_t klu_getPortConfig();
int klu_sendMixerBuffer(const uint8_t* buffer, bool force); // 64 bytes
void klu_setSampleClockSource(int64_t source);
void klu_setDigitalOutputFormat(int64_t mode);
bool klu_setFootSwitchMode(int mode);
bool klu_setFootSwitchProtocol(int protocol);
bool klu_setRoutingMatrix(const uint8_t* matrix); // 32 bytes
uint8_t klu_getInputSelect();
bool klu_setMixerFraction(QnKernelMixerFractions fractions, int channelPair);
int klu_sendReverbBuffer(const uint8_t* block);    // 256 bytes
bool klu_sendReverbBuffers(const uint8_t* blocks); // 6 x 256 bytes
int klu_readReverbBuffer(uint8_t* block);          // 256 bytes; the request's status
bool klu_saveSettingsToFirmware(const uint8_t* reverbs, const uint8_t* mixer, uint16_t monMix,
                                uint16_t bitmap, uint32_t sampleRate);

} // namespace hx::panel
