// Every way the program ends, on the whole stack: "Quit", Command-q, the
// window closed, the driver's launch request (kernel state change 35),
// SIGTERM and SIGINT. Each runs applicationWillTerminate: once, writes the
// preferences and returns from run (exit 0); after it nothing of the
// program reaches the unit or the kernel: no level poll, no queued send.
#include "abi/QN_RequestCodes.h"
#include "platform/appkit/NSAlert.h"
#include "platform/base/HXClock.h"
#include "driver/engine/ZrKernelDeviceKorvexHX5100.h"
#include "tests/apps/control-panel/app/ProgramStackFixture.h"

#include <signal.h>
#include <unistd.h>

namespace hx::panel::test {
namespace {

using namespace hx::appkit;

enum class Ending { QuitItem, CommandQ, CloseWindow, StateChange35, Sigterm, Sigint };

const char* nameOf(Ending e) {
    switch (e) {
    case Ending::QuitItem:
        return "QuitItem";
    case Ending::CommandQ:
        return "CommandQ";
    case Ending::CloseWindow:
        return "CloseWindow";
    case Ending::StateChange35:
        return "StateChange35";
    case Ending::Sigterm:
        return "Sigterm";
    case Ending::Sigint:
        return "Sigint";
    }
    return "?";
}

class Termination : public ProgramOnTheStack, public ::testing::WithParamInterface<Ending> {};

TEST_P(Termination, OnceThePreferencesWrittenRunReturnsAndNothingAfter) {
    bool connected = false;
    uint64_t pollsBefore = 0;
    const int status = runProgram({}, [&](PanelSessionContext& ctx) {
        if (!(connected = waitConnected(ctx))) return ctx.fail("connect");
        // The mixer pane polls the levels while connected.
        ctx.controller->gotoPaneWithId(1);
        pollsBefore = controlServed(EQN_GetOutputLevels);
        ctx.idle(0.2);
        EXPECT_GT(controlServed(EQN_GetOutputLevels), pollsBefore) << "the level poll runs";
        switch (GetParam()) {
        case Ending::QuitItem:
            EXPECT_TRUE(ctx.driver->chooseMenu("Panel/Quit")) << ctx.driver->failure();
            break;
        case Ending::CommandQ:
            EXPECT_TRUE(ctx.driver->key("q", NSEventModifierFlagCommand));
            break;
        case Ending::CloseWindow:
            ctx.window->close();
            break;
        case Ending::StateChange35:
            harness->service()->messageToClients(35, 0, 0, 0);
            break;
        case Ending::Sigterm:
            ::kill(::getpid(), SIGTERM);
            break;
        case Ending::Sigint:
            ::kill(::getpid(), SIGINT);
            break;
        }
        for (int i = 0; i < 40 && !ctx.terminated(); ++i)
            ctx.idle(0.05);
        EXPECT_TRUE(ctx.terminated());
        return true;
    });
    ASSERT_TRUE(connected);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(count(out, "Core::term();"), 1u) << "applicationWillTerminate: once";
    Ref<CFDictionaryRef> prefs =
        dictionaryWithContentsOfFile(stringWithUTF8(domainFile(kPanelBundleIdentifier)));
    ASSERT_TRUE(prefs) << "the preferences written";
    EXPECT_TRUE(CFDictionaryGetValue(prefs, CFSTR("General")));
    EXPECT_EQ(gUSBBridge, nullptr);
    EXPECT_FALSE(NSApp->isRunning());

    // The machine goes on; nothing of the program answers it any more.
    const uint64_t served = servedTotal();
    const size_t vendor = model().trace().size();
    settle(200);
    EXPECT_EQ(servedTotal(), served);
    EXPECT_EQ(model().trace().size(), vendor);
}

INSTANTIATE_TEST_SUITE_P(Endings, Termination,
                         ::testing::Values(Ending::QuitItem, Ending::CommandQ, Ending::CloseWindow,
                                           Ending::StateChange35, Ending::Sigterm, Ending::Sigint),
                         [](const auto& info) { return std::string(nameOf(info.param)); });

} // namespace
} // namespace hx::panel::test

namespace hx::panel::test {
namespace {

// SIGTERM, or the window closed, while "Save mixer settings?" waits for its
// answer: the alert answers Cancel (nothing is saved to the unit), then the
// termination runs once.
TEST_F(ProgramOnTheStack, SigtermOrTheWindowClosedDuringTheSaveAlertCancelsItThenTerminatesOnce) {
    for (const bool closeWindow : {false, true}) {
        SCOPED_TRACE(closeWindow ? "window closed" : "SIGTERM");
        ModalResponder::reset();
        // The scripted answer would come only after 30 s: the ending, 0.1 s
        // into the alert, comes first whatever the machine's load, and an
        // alert the ending did not end would be answered OK and save.
        constexpr double kAnswerAfter = 30.0;
        ModalResponder::script(ModalAnswer::button("OK", kAnswerAfter));
        bool connected = false;
        uint64_t alertNanos = 0;
        const int status = runProgram({}, [&](PanelSessionContext& ctx) {
            if (!(connected = waitConnected(ctx))) return ctx.fail("connect");
            // The ending comes while the alert runs its loop (a timer of
            // every common mode, the modal's included).
            CFRunLoopTimerContext cx{0, closeWindow ? ctx.window : nullptr, nullptr, nullptr,
                                     nullptr};
            CFRunLoopTimerRef t = CFRunLoopTimerCreate(
                nullptr, CFAbsoluteTimeGetCurrent() + 0.1, 0, 0, 0,
                [](CFRunLoopTimerRef, void* window) {
                    if (window)
                        static_cast<NSWindow*>(window)->close();
                    else
                        ::kill(::getpid(), SIGTERM);
                },
                &cx);
            CFRunLoopAddTimer(CFRunLoopGetMain(), t, kCFRunLoopCommonModes);
            const uint64_t opened = hx::clock::nowNanos();
            EXPECT_TRUE(ctx.driver->chooseMenu("Panel/Save to Unit…")) << ctx.driver->failure();
            alertNanos = hx::clock::nowNanos() - opened;
            for (int i = 0; i < 40 && !ctx.terminated(); ++i)
                ctx.idle(0.05);
            CFRunLoopTimerInvalidate(t);
            CFRelease(t);
            return true;
        });
        ASSERT_TRUE(connected);
        EXPECT_EQ(status, 0) << err;
        ASSERT_EQ(ModalResponder::seen().size(), 1u);
        EXPECT_EQ(ModalResponder::seen()[0].messageText, "Save mixer settings?");
        EXPECT_LT(alertNanos, uint64_t(kAnswerAfter * 1e9))
            << "the alert ended by the ending, before its answer";
        EXPECT_TRUE(requests(model(), 0x55).empty()) << "nothing saved to the unit";
        EXPECT_EQ(count(out, "Core::term();"), 1u);
        ModalResponder::reset();
    }
}

} // namespace
} // namespace hx::panel::test
