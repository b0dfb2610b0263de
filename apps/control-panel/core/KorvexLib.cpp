/*
 * Holds the two process-wide bridge pointers and forwards each klh_ call to the HAL bridge and
 * each klu_ call to the USB bridge, answering 0, false or null when that pointer is null.
 * klh_create and klu_create set the pointers. klh_terminate and klu_terminate delete the bridges
 * and null the pointers, so any call made after termination takes the null branch. klh_open
 * selects driver 0 before testOpen. klu_open records the vendor and product IDs before starting
 * the bridge.
 */
#include "apps/control-panel/core/KorvexLib.h"

#include "apps/control-panel/core/HALBridge.h"
#include "apps/control-panel/core/USBBridge.h"

#include <utility>

namespace hx::panel {

HALBridge* gHALBridge = nullptr;
USBBridge* gUSBBridge = nullptr;

// ---- HAL bridge

HALBridge* klh_create() {
    // The returned pointer is what the caller tests for failure; every other klh_ call reaches the
    // same bridge through gHALBridge.
    gHALBridge = new HALBridge();
    return gHALBridge;
}

void klh_terminate() {
    // Deleting a null pointer does nothing, so a second klh_terminate is harmless.
    delete gHALBridge;
    gHALBridge = nullptr;
}

void klh_open() {
    if (!gHALBridge) return;
    // Driver index 0 is selected on every open, before testOpen runs.
    gHALBridge->selectDriver(0);
    gHALBridge->testOpen();
}

void klh_close() {
    if (gHALBridge) gHALBridge->testClose();
}

void klh_savePref16Value(uint16_t value, const char* key) {
    if (gHALBridge) gHALBridge->savePref16Value(value, key);
}

bool klh_setMixerMode(uint32_t mode) {
    // The && short-circuits: without a bridge the answer is false and setMixerMode is never
    // called.
    return gHALBridge && gHALBridge->setMixerMode(mode);
}

bool klh_sendSettingsValues(uint16_t monMix, uint16_t bitmap) {
    return gHALBridge && gHALBridge->sendSettingsValues(monMix, bitmap);
}

// The HAL path offers no read-back: it always answers false and leaves both pointers untouched.
bool klh_readSettingsValues(uint16_t*, uint16_t*) {
    return false;
}

float* klh_getInLevels(float* levels) {
    // Answers null without a bridge; otherwise it answers the caller's own buffer, filled by the
    // bridge.
    if (!gHALBridge) return nullptr;
    gHALBridge->getInLevels(levels);
    return levels;
}

// ---- USB bridge

USBBridge* klu_create(BridgeController* controller) {
    // The result of initWithControler is stored even when it is null, and then every other klu_
    // call does nothing.
    gUSBBridge = USBBridge::initWithControler(controller);
    return gUSBBridge;
}

void klu_terminate() {
    // std::exchange clears the global first, so any klu_ call made during the teardown below finds
    // no bridge.
    USBBridge* bridge = std::exchange(gUSBBridge, nullptr);
    if (!bridge) return;
    bridge->setControler(nullptr);
    bridge->IOTerm();
    delete bridge;
}

bool klu_open(uint32_t vendor, uint32_t product) {
    // The IDs are recorded before the null check, so they are kept even when the call answers
    // false.
    vendorID = vendor;
    productID = product;
    if (!gUSBBridge) return false;
    // true only means startUp was called; it does not say whether a device was found.
    gUSBBridge->startUp();
    return true;
}

uint32_t klu_getPID() {
    return gUSBBridge ? gUSBBridge->getPID() : 0;
}

uint32_t klu_getSampleRate() {
    // -1 (no device, failed request) reads 0xFFFFFFFF.
    return gUSBBridge ? uint32_t(gUSBBridge->GetSampleRate()) : 0;
}

uint32_t klu_getSampleWidth() {
    return gUSBBridge ? uint32_t(gUSBBridge->GetSampleWidth()) : 0;
}

int klu_getStatus() {
    return gUSBBridge ? gUSBBridge->GetStatus() : 0;
}

void klu_getFirmwareVersionFromDriver(char* text) {
    if (gUSBBridge) gUSBBridge->getFirmwareVersionFromDriver(text);
}

void klu_getDriverVersionFromDriver(char* text) {
    if (gUSBBridge) gUSBBridge->getDriverVersionFromDriver(text);
}

bool klu_isUSB2Device() {
    // Only a held device at USB 2 speed is one (-1 means no device).
    return gUSBBridge && gUSBBridge->isUSB2Device() == 1;
}

const char* klu_getProductString() {
    return gUSBBridge ? gUSBBridge->getProductString() : nullptr;
}

int klu_getCurrentClockSource() {
    return gUSBBridge ? int(gUSBBridge->getCurrentClockSource()) : 0;
}

int klu_getDigitalOutFormat() {
    return gUSBBridge ? int(gUSBBridge->getDigitalOutFormat()) : 0;
}

// Answers whatever the bridge's bitmap command reports, and 0 without a bridge.
int klu_sendSettingsValues(uint16_t monMix, uint16_t bitmap) {
    return gUSBBridge ? gUSBBridge->sendTatakuSanKomandoBitmap(monMix, bitmap) : 0;
}

int klu_readSettingsValues(uint16_t* monMix, uint16_t* bitmap) {
    return gUSBBridge ? gUSBBridge->readTatakuSanKomandoBitmap(monMix, bitmap) : 0;
}

void klu_getOutLevels(int32_t* levels) {
    if (gUSBBridge) gUSBBridge->getOutLevels(levels);
}

uint32_t klu_getPortConfig() {
    return gUSBBridge ? gUSBBridge->getPortConfig() : 0;
}

// Always answers 0, whichever send runs; force picks sendMixerBufferForce over sendMixerBuffer.
int klu_sendMixerBuffer(const uint8_t* buffer, bool force) {
    if (!gUSBBridge) return 0;
    if (force)
        gUSBBridge->sendMixerBufferForce(buffer);
    else
        gUSBBridge->sendMixerBuffer(buffer);
    return 0;
}

void klu_setSampleClockSource(int64_t source) {
    if (gUSBBridge) gUSBBridge->SampleClockSource(source);
}

void klu_setDigitalOutputFormat(int64_t mode) {
    if (gUSBBridge) gUSBBridge->DigitalOutputFormat(mode);
}

bool klu_setFootSwitchMode(int mode) {
    return gUSBBridge && gUSBBridge->setFootSwitchMode(mode);
}

bool klu_setFootSwitchProtocol(int protocol) {
    return gUSBBridge && gUSBBridge->setFootSwitchProtocol(protocol);
}

bool klu_setRoutingMatrix(const uint8_t* matrix) {
    return gUSBBridge && gUSBBridge->setRoutingMatrix(matrix);
}

uint8_t klu_getInputSelect() {
    return gUSBBridge ? uint8_t(gUSBBridge->getInputSelect()) : 0;
}

bool klu_setMixerFraction(QnKernelMixerFractions fractions, int channelPair) {
    return gUSBBridge && gUSBBridge->setMixerFractionForChannel(fractions, channelPair);
}

int klu_sendReverbBuffer(const uint8_t* block) {
    return gUSBBridge ? gUSBBridge->sendReverbBuffer(block) : 0;
}

bool klu_sendReverbBuffers(const uint8_t* blocks) {
    return gUSBBridge && gUSBBridge->sendReverbBuffers(blocks);
}

int klu_readReverbBuffer(uint8_t* block) {
    return gUSBBridge ? gUSBBridge->readReverbBuffer(block) : 0;
}

// The reverb blocks, mixer buffer, monitor mix, bitmap and rate all go in one bridge call, which
// answers false without a bridge.
bool klu_saveSettingsToFirmware(const uint8_t* reverbs, const uint8_t* mixer, uint16_t monMix,
                                uint16_t bitmap, uint32_t sampleRate) {
    return gUSBBridge && gUSBBridge->sendToFirmwareReverbsAndMixerAndMonMixAndBitmapAndSampleRate(
                             reverbs, mixer, monMix, bitmap, sampleRate);
}

} // namespace hx::panel
