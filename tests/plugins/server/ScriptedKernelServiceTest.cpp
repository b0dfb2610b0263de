// The scripted kernel service through the plug-in's IOKit wrapper: the
// script's answers, the areas the test writes seen in the client's mappings,
// and the record of calls.
#include "tests/plugins/server/ScriptedKernelService.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "abi/AudioSM.h"
#include "platform/base/HXPath.h"
#include "platform/base/testing/TempRoot.h"
#include "plugins/server/QnASPlugInIOKitObject.h"

using hx::test::KernelCall;
using hx::test::KernelScript;
using hx::test::ScriptedKernelService;
using hx::test::ScriptedReply;

namespace {

// Each test gets a fresh temp root, a published scripted service, and a plug-in IOKit object
// wrapping the first entry that matches the service's class name.
class Scripted : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(hx::path::map("/tmp"));
        service = ScriptedKernelService::publish("SCRIPTED-UID");
        ASSERT_NE(service, nullptr);
        QnASPlugInIOKitIterator it(IOServiceMatching("ScriptedKernelService"));
        object = QnASPlugInIOKitObject(it.Next());
    }
    // The connection is closed and the object dropped before the service is unpublished, so the
    // wrapper never holds an entry of a service that is gone.
    void TearDown() override {
        object.CloseConnection();
        object = QnASPlugInIOKitObject();
        ScriptedKernelService::unpublish(service);
    }
    // The root is declared first, so it is built before SetUp runs and destroyed only after the
    // object and the service pointer are.
    hx::test::TempRoot root;
    ScriptedKernelService* service = nullptr;
    QnASPlugInIOKitObject object;
};

} // namespace

// Each area type is checked by writing through the service's pointer and reading through the
// client's mapping. The types and sizes are 1 at 30744 bytes, and 4 and 5 at 0x83FF0 (540656)
// bytes each.
TEST_F(Scripted, MapsTheThreeAreasTheTestWrites) {
    // The connection is opened as client type 3. The last test shows that type 0 is refused.
    ASSERT_TRUE(object.OpenConnection(3));
    struct {
        UInt32 type, bytes;
    } const areas[] = {{1, 30744}, {4, 0x83FF0}, {5, 0x83FF0}};
    for (const auto& a : areas) {
        SCOPED_TRACE(a.type);
        // Only the first 64 bytes are filled, with the type's value, so user[63] must read back
        // the type.
        std::memset(service->area(a.type), int(a.type), 64);
        // The size goes in and comes back through MapMemory; a good mapping leaves it at the
        // area's size.
        UInt32 size = a.bytes;
        auto* user = static_cast<uint8_t*>(object.MapMemory(a.type, 0, size));
        ASSERT_NE(user, nullptr);
        EXPECT_EQ(size, a.bytes);
        // The two addresses differ, yet the write at offset 100 that follows shows up through the
        // client's pointer: both map the same memory.
        EXPECT_NE(user, service->area(a.type)); // two mappings of one area
        EXPECT_EQ(user[63], a.type);
        service->area(a.type)[100] = 0x5A;
        EXPECT_EQ(user[100], 0x5A);
        // Each mapping is released before the next type is mapped.
        object.ReleaseMemory(user, a.type);
    }
    UInt32 size = 4096;
    // Type 2 is not one of the mappable areas, so the map gives null.
    EXPECT_EQ(object.MapMemory(2, 0, size), nullptr);
    size = 4096; // a size other than the area's
    // Type 1 exists, but asking for 4096 bytes instead of its 30744 is refused.
    EXPECT_EQ(object.MapMemory(1, 0, size), nullptr);
}

TEST_F(Scripted, AnswersSelectorsAndRequestsFromTheScript) {
    // Selector 7 answers userClassId and selector 2 answers slot. Queued replies for request 4 are
    // used up in order. The standing reply for 42 answers every call to 42.
    service->script([](KernelScript& s) {
        s.slot = 9;
        s.userClassId = 0xABC;
        s.queued[4].push_back({kIOReturnSuccess, {1, 2, 3}, true, 3});
        s.queued[4].push_back({kIOReturnError, {}, false, 0});
        s.standing[42] = {kIOReturnSuccess, {1, 0, 0, 0}, false, 0};
    });
    ASSERT_TRUE(object.OpenConnection(3));
    EXPECT_EQ(object.CallMethod(0, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    UInt64 out = 0;
    UInt32 outCount = 1;
    EXPECT_EQ(object.CallMethod(7, nullptr, 0, nullptr, 0, &out, &outCount, nullptr, nullptr), 0);
    EXPECT_EQ(out, 0xABCu);
    const UInt64 frames = 512;
    outCount = 1;
    // Selector 2 takes one scalar, the frame count 512, and answers the scripted slot 9.
    EXPECT_EQ(object.CallMethod(2, &frames, 1, nullptr, 0, &out, &outCount, nullptr, nullptr), 0);
    EXPECT_EQ(out, 9u);
    UInt32 size = 0x83FF0;
    auto* ring = static_cast<uint8_t*>(object.MapMemory(5, 0, size));
    ASSERT_NE(ring, nullptr);
    // Offset 524324 in area 5 holds the attach word. It reads 1 after selector 2 under the default
    // attach mode.
    EXPECT_EQ(audiosm::load32(ring + 524324), 1u); // attached at start

    OSXDispatch record{};
    record.payload[0] = 0x77;
    ASSERT_TRUE(object.CallDriver(4, record));
    // The first queued reply's last field, 3, becomes iReq, and its payload bytes 1, 2, 3 replace
    // the record's first three bytes.
    EXPECT_EQ(record.iReq, 3u);
    EXPECT_EQ(record.payload[2], 3);
    EXPECT_FALSE(object.CallDriver(4, record)); // the second reply fails
    ASSERT_TRUE(object.CallDriver(42, record));
    EXPECT_EQ(record.payload[0], 1);
    ASSERT_TRUE(object.CallDriver(42, record)); // standing: every time
    // Selector 3 detaches, clearing the word that selector 2 set.
    EXPECT_EQ(object.CallMethod(3, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(audiosm::load32(ring + 524324), 0u);
    object.ReleaseMemory(ring, 5);

    // requests() lists each CallDriver's request code in call order.
    EXPECT_EQ((service->requests()), (std::vector<uint32_t>{4, 4, 42, 42}));
    const auto calls = service->calls();
    // The eight calls are selectors 0, 7 and 2, the four driver calls, then selector 3. So
    // calls[3] is the first driver call, holding the payload as sent (0x77), not the reply's.
    ASSERT_EQ(calls.size(), 8u);
    EXPECT_EQ(calls[2].selector, 2u);
    EXPECT_EQ(calls[2].scalars, (std::vector<uint64_t>{512}));
    EXPECT_EQ(calls[3].payload[0], 0x77);
}

TEST_F(Scripted, NeverAttachesAndRefusesOtherClientTypes) {
    // With Attach::Never, selector 2 still succeeds, but the attach word stays 0.
    service->script([](KernelScript& s) { s.attach = KernelScript::Attach::Never; });
    io_connect_t other = 0;
    // Client type 0 is refused, so only the type-3 connection counts in openClients().
    EXPECT_NE(IOServiceOpen(object.GetObject(), mach_task_self(), 0, &other), KERN_SUCCESS);
    ASSERT_TRUE(object.OpenConnection(3));
    EXPECT_EQ(service->openClients(), 1u);
    const UInt64 frames = 256;
    UInt64 out = 0;
    UInt32 outCount = 1;
    EXPECT_EQ(object.CallMethod(2, &frames, 1, nullptr, 0, &out, &outCount, nullptr, nullptr), 0);
    EXPECT_EQ(audiosm::load32(service->area(5) + 524324), 0u);
    object.CloseConnection();
    EXPECT_EQ(service->openClients(), 0u);
}

TEST_F(Scripted, UnrecordedCallsAreAnsweredAlikeAndNoReplyOutlivesItsCall) {
    std::vector<uint32_t> seen; // request, first payload byte
    service->script([&seen](KernelScript& s) {
        // With recording off, calls() stays empty, but onRequest still sees every driver call.
        s.recordCalls = false;
        s.queued[4].push_back({kIOReturnError, {9, 9}, true, 7});
        s.standing[42] = {kIOReturnSuccess, {1, 0, 0, 0}, true, 5};
        // The hook receives the call's payload as the client sent it (0x77, 0x66, 0x55), not the
        // scripted reply's bytes.
        s.onRequest = [&seen](const KernelCall& call, ScriptedReply&, uint8_t*) {
            seen.push_back(call.request);
            seen.push_back(call.payload.at(0));
        };
    });
    ASSERT_TRUE(object.OpenConnection(3));
    OSXDispatch record{};
    record.payload[0] = 0x77;
    // The queued reply's error status makes CallDriver fail even though the reply also carries
    // payload bytes.
    EXPECT_FALSE(object.CallDriver(4, record)); // queued: an error
    record = {};
    record.payload[0] = 0x66;
    ASSERT_TRUE(object.CallDriver(42, record)); // standing
    EXPECT_EQ(record.iReq, 5u);
    EXPECT_EQ(record.payload[0], 1);
    record = {};
    record.payload[0] = 0x55;
    // Nothing scripted: success with the payload unchanged and no count, not
    // the last reply again.
    ASSERT_TRUE(object.CallDriver(4, record));
    // With nothing scripted, iReq echoes the request code, 4. payload[1] staying 0 shows the
    // earlier {9, 9} reply was not reused.
    EXPECT_EQ(record.iReq, 4u);
    EXPECT_EQ(record.payload[0], 0x55);
    EXPECT_EQ(record.payload[1], 0);
    EXPECT_EQ(seen, (std::vector<uint32_t>{4, 0x77, 42, 0x66, 4, 0x55}));
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(service->countSelector(0), 0u);
    // The hook captures the local `seen` by reference, while the service lives on until TearDown.
    // Clearing the hook keeps it from touching `seen` after the test body returns.
    service->script([](KernelScript& s) { s.onRequest = nullptr; });
}
