// State changes on the real stack from the senders the machine has: the
// device's launch button, a sleep and a wake, another client's configuration
// or Sorvik name, a device object's own ring attach, and the re-preparation
// that follows another client's new settings or data source.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "abi/ProductIdentities.h"
#include "abi/QN_StateChange.h"
#include "device/DriverConnection.h"
#include "device/OSXDeviceManager.h"
#include "device/ProcessNames.h"
#include "device/ZrOSXDevice.h"
#include "sim/harness/kernel/ClientHarness.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "platform/iokit/HXIOKit.h"
#include "platform/sys/HXProcess.h"
#include "platform/usb/devices/HX5100Model.h"
#include "tests/device/StateChangeStackFixtures.h"

namespace {

using namespace statechangestack;

class StateChangeSenders : public StateChangeTable {
protected:
    // Code 56 after the row's sender: once its notice is there, every
    // message sent before it has been handled. The journal without it.
    std::vector<std::string> journalUpToSentinel() {
        harness->service()->messageToClients(56, 0, 0, 0);
        EXPECT_TRUE(runUntil([&] {
            const auto w = journal->whats();
            return std::find(w.begin(), w.end(), "dev QvRt") != w.end();
        }));
        settle();
        auto whats = journal->whats();
        if (whats.empty() || whats.back() != "dev QvRt") {
            ADD_FAILURE() << "the sentinel is not last: " << testing::PrintToString(whats);
            return whats;
        }
        whats.pop_back();
        return whats;
    }
    // A code the device object does nothing for: `send` makes its sender
    // act; the kernel sends the code once to every client, as the harness's
    // client records, and the device makes no request or notice and calls no
    // callback.
    void expectNothingFor(uint32_t code, const std::function<void()>& send) {
        settle();
        journal->clear();
        client.events.clear();
        const auto before = harness->report().stateChanges;
        send();
        EXPECT_EQ(journalUpToSentinel(), std::vector<std::string>{});
        EXPECT_TRUE(client.events.empty()) << testing::PrintToString(client.events);
        const auto after = harness->report().stateChanges;
        ASSERT_GE(after.size(), before.size());
        const std::vector<uint32_t> sent(after.begin() + std::ptrdiff_t(before.size()),
                                         after.end());
        EXPECT_EQ(std::count(sent.begin(), sent.end(), code), 1) << testing::PrintToString(sent);
    }
};

// Code 35 from the device's launch button (held, then let go): the login
// window's device object and the helper application's (which names its own
// type) start the control panel, one command with the process id after
// --args, unless a process named "Korvex HX-5100 M..." runs; another client
// type starts nothing. 'QvLC' every time.
TEST_F(StateChangeSenders, LaunchButtonStartsThePanelByClientTypeUnlessItRuns) {
    ShellCommands shell;
    struct Row {
        const char* processName;
        int namedType; // the type the host names for itself; 0: none
        int type;      // the type the device object acts as
        bool panelRunning;
        bool launches;
    };
    const Row rows[] = {
        {"loginwindow", 0, kClientLoginWindow, false, true},
        {"loginwindow", 0, kClientLoginWindow, true, false},
        {"HXHelper", kClientHelperApp, kClientHelperApp, false, true},
        {"HXHelper", kClientHelperApp, kClientHelperApp, true, false},
        {"hx_device_tests", 0, kClientOther, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.processName << (r.panelRunning ? ", panel runs" : ""));
        // The table shows this process alone (and the row's panel): a panel
        // program another test runs on the same machine would otherwise
        // stop the launch.
        hx::sys::hideRealProcesses(true);
        hx::sys::FakeProcess self;
        self.pid = pid_t(hx::sys::ownPid());
        self.commandLine = std::string(r.processName) + '\0';
        self.comm = std::string(r.processName).substr(0, 15);
        self.uid = ::getuid();
        hx::sys::addFakeProcess(self);
        reopenAs(r.processName);
        if (r.namedType) manager->setClientAppType(r.namedType);
        ASSERT_EQ(manager->clientAppType(), r.type);
        if (r.panelRunning) {
            hx::sys::FakeProcess panel;
            panel.pid = 999999;
            panel.commandLine = std::string("Korvex HX-5100 Mixer") + '\0';
            panel.comm = "Korvex HX-5100";
            hx::sys::addFakeProcess(panel);
        }
        shell.commands.clear();
        journal->clear();
        harness->model()->setLaunchButton(true);
        harness->idle(10000);
        harness->model()->setLaunchButton(false);
        ASSERT_TRUE(runUntil([&] { return journal->size() >= 1; }));
        EXPECT_EQ(journalUpToSentinel(), (std::vector<std::string>{"dev QvLC"}));
        const std::vector<std::string> expected =
            r.launches ? std::vector<std::string>{"open -b com.korvex.hx5100.control --args " +
                                                  std::to_string(hx::sys::ownPid())}
                       : std::vector<std::string>{};
        EXPECT_EQ(shell.commands, expected);
        hx::sys::clearFakeProcesses();
    }
}

// Code 0x10000 from the second stage of the recovery after a power-down: a
// sleep and a wake (recovered with Req 31 and 32) call onQN_StateChange
// once; a broken stream, recovered the same way with no power-down, never
// calls it, before the wake or after.
TEST_F(StateChangeSenders, PowerDownRecoveryCallsTheStateChangeCallback) {
    stream();
    struct Row {
        const char* name;
        bool wake;
        std::size_t calls;
    };
    for (const Row& row : {Row{"broken stream", false, 0}, Row{"sleep and wake", true, 1},
                           Row{"broken stream after the wake", false, 0}}) {
        SCOPED_TRACE(row.name);
        if (row.wake) {
            harness->systemSleep();
            settle();
        }
        journal->clear();
        client.events.clear();
        if (row.wake)
            harness->systemWakeUp();
        else
            breakStream();
        ASSERT_TRUE(runUntil([&] {
            const auto w = journal->whats();
            return std::find(w.begin(), w.end(), "req 32") != w.end() &&
                   harness->device()->isStreamingStarted();
        }));
        const auto whats = journalUpToSentinel();
        EXPECT_EQ(std::count(whats.begin(), whats.end(), "req 31"), 1);
        EXPECT_EQ(std::count(whats.begin(), whats.end(), "req 32"), 1);
        EXPECT_EQ(client.count("stateChange 65536"), row.calls)
            << testing::PrintToString(client.events);
        harness->run(100000);
        settle();
    }
}

// A second-generation Farlane: another client can name it.
class SorvikSenders : public StateChangeSenders {
protected:
    hx::harness::HarnessOptions options() const override {
        hx::harness::HarnessOptions o;
        o.device = hx::harness::DeviceKind::Farlane2;
        o.rate = 48000;
        return o;
    }
};

// Code 14: the kernel's configuration of the device, after another client's
// request 1.
TEST_F(StateChangeSenders, ConfigurationDoneDoesNothing) {
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    expectNothingFor(STC_ConfigurationDone,
                     [&] { ASSERT_TRUE(harness->configure()) << harness->lastError(); });
}

// Code 0x20001: another client names the Sorvik device (dispatch code 71).
TEST_F(SorvikSenders, NameChangeDoesNothing) {
    ASSERT_TRUE(harness->openClient()) << harness->lastError();
    expectNothingFor(STC_SorvikNameChanged, [&] {
        std::vector<uint8_t> name(32, 0);
        std::memcpy(name.data(), "Studio B", 8);
        ASSERT_TRUE(otherDispatch(71, name));
    });
}

// Codes 11 and 12 of a device object's own ring attach and detach call
// nothing on its own client, while the other device object on the same
// device gets onOtherClientAttached and then onOtherClientDetached, once
// each; either way round.
TEST_F(StateChangeStack, OwnAttachAndDetachCallNothingAnotherObjectsCallBoth) {
    second = std::make_unique<OSXDeviceManager>(nullptr, &secondClient, false);
    ASSERT_TRUE(runUntil([&] { return second->getCountDevices() == 1; }));
    ZrOSXDevice* other = second->getDevice(0);
    ASSERT_TRUE(other && other->isDeviceOpen());
    settle();
    struct Row {
        const char* name;
        ZrOSXDevice* streams;
        Recorder* own;
        Recorder* watcher;
    };
    const Row rows[] = {{"the first object streams", device, &client, &secondClient},
                        {"the second object streams", other, &secondClient, &client}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        for (Recorder* c : {&client, &secondClient}) {
            c->events.clear();
            c->attachedParams.clear();
            c->detachedParams.clear();
        }
        CycleCounter counter;
        IOProcEntry* id = r.streams->addIOProcID(&CycleCounter::proc, &counter);
        ASSERT_TRUE(r.streams->onDeviceStartProcOrID(id));
        ASSERT_TRUE(runUntil([&] { return r.watcher->count("attached") == 1; }));
        ASSERT_TRUE(runUntil([&] { return counter.calls > 20; }));
        EXPECT_TRUE(r.streams->isRunningStream());
        ASSERT_TRUE(r.streams->onDeviceStopProcOrID(id));
        ASSERT_TRUE(runUntil([&] { return r.watcher->count("detached") == 1; }));
        settle();
        r.streams->removeIOProcID(id);
        EXPECT_FALSE(r.streams->isRunningStream());
        EXPECT_EQ(r.watcher->events, (devicetest::Events{"attached", "detached"}));
        // The kernel's words: the clients attached after each change.
        EXPECT_EQ(r.watcher->attachedParams,
                  (std::vector<std::pair<uint32_t, uint32_t>>{{1u, 0u}}));
        EXPECT_EQ(r.watcher->detachedParams, (std::vector<uint32_t>{0u}));
        EXPECT_TRUE(r.own->events.empty()) << testing::PrintToString(r.own->events);
    }
}

// Codes 3 (another client's new rate, request 6) and 10 (another client's
// data source, request 19) while the device's procedure streams: the device
// detaches and prepares again. Prepared, its audio thread attaches again
// (state 2, a slot in the kernel's client table) and the procedure keeps
// getting cycles, at the new rate for 3. When the rings cannot be mapped
// again (every mapping reported short), the device stays detached: no slot,
// state 0, no more cycles; the change itself is still taken.
TEST_F(StateChangeStack, ReprepareAfterAnotherClientsChangeAttachesAgainOrStaysDetached) {
    auto other = otherClient();
    ASSERT_TRUE(other);
    struct Row {
        const char* name;
        bool newRate; // else a data source
        bool mapFails;
    };
    const Row rows[] = {{"data source", false, false},
                        {"data source, the rings fail to map", false, true},
                        {"new rate", true, false},
                        {"new rate, the rings fail to map", true, true},
                        {"data source after the failures", false, false}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        CycleCounter counter;
        IOProcEntry* id = device->addIOProcID(&CycleCounter::proc, &counter);
        ASSERT_TRUE(device->onDeviceStartProcOrID(id));
        ASSERT_TRUE(runUntil([&] { return counter.calls > 20 && device->threadState() == 2; }));
        const uint32_t rate = device->cycleRate();
        const uint32_t expectedRate = r.newRate ? (rate == 44100u ? 48000u : 44100u) : rate;
        const std::size_t changes = client.count("dataSource");
        if (r.mapFails) hx::iokit::setMapSizeShortfall(64);
        {
            DriverConnection::RecordGuard g(*other);
            std::memset(g.record().payload, 0, sizeof g.record().payload);
            if (r.newRate) {
                const uint32_t words[6] = {expectedRate, 2, 24, 2, 24, 0};
                std::memcpy(g.record().payload, words, sizeof words);
            }
            ASSERT_TRUE(other->callDriver(r.newRate ? 6 : 19));
        }
        if (r.newRate) {
            ASSERT_TRUE(
                runUntil([&] { return device->currentSettings().Frequency == expectedRate; }));
        } else {
            ASSERT_TRUE(runUntil([&] { return client.count("dataSource") == changes + 1; }));
        }
        settle();
        hx::iokit::setMapSizeShortfall(0);
        EXPECT_EQ(device->currentSettings().Frequency, expectedRate);
        if (r.mapFails) {
            EXPECT_EQ(device->threadState(), 0);
            EXPECT_EQ(device->attachedSlot(), -1);
            EXPECT_FALSE(device->isRunningStream());
            const uint64_t calls = counter.calls;
            settle();
            EXPECT_EQ(counter.calls, calls);
        } else {
            const uint64_t calls = counter.calls;
            ASSERT_TRUE(runUntil([&] { return counter.calls > calls + 20; }));
            EXPECT_EQ(device->threadState(), 2);
            EXPECT_GE(device->attachedSlot(), 0);
            EXPECT_TRUE(device->isRunningStream());
            EXPECT_EQ(device->cycleRate(), expectedRate);
        }
        ASSERT_TRUE(device->onDeviceStopProcOrID(id));
        settle();
        device->removeIOProcID(id);
    }
}

} // namespace
