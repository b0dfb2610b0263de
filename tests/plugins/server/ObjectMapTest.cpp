// The object base class and the process-wide object map.
#include "plugins/server/QnASPlugInObject.h"
#include "plugins/server/QnASPlugInObjectMap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugins/server/CADispatchQueue.h"
#include "plugins/server/CAException.h"

namespace {

// What each test object's destructor saw.
struct Destruction {
    // How many times the destructor ran for this tag.
    int count = 0;
    // Whether the destructor ran on the global serial queue, judged by that queue's label.
    bool onGlobalQueue = false;
    // The gSequence value taken at destruction, compared in EightThreadsCopyReleaseAndRetire
    // against marker items queued earlier.
    std::uint64_t sequence = 0;
};

// Guards gDestructions: destructors write to it on the global queue while test threads read it.
std::mutex gLogMutex;
std::map<int, Destruction> gDestructions;
// A single counter shared by destructors and marker items, giving every one of them a place in one
// total order.
std::atomic<std::uint64_t> gSequence{0};

// A device-class object owned by the plug-in object, whose destructor records its tag, the queue
// it ran on and a sequence number.
class TestObject : public QnASPlugInObject {
public:
    TestObject(AudioObjectID id, int tag)
        : QnASPlugInObject(id, kAudioDeviceClassID, kAudioObjectClassID, kAudioObjectPlugInObject),
          mTag(tag) {}
    ~TestObject() override {
        std::lock_guard<std::mutex> lock(gLogMutex);
        Destruction& d = gDestructions[mTag];
        d.count++;
        d.onGlobalQueue = std::string(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)) ==
                          "com.apple.audio.CADispatchQueue.SerialQueue";
        d.sequence = ++gSequence;
    }

private:
    int mTag;
};

// Each test object gets a fresh tag, so destructions from different tests and threads never share
// an entry.
std::atomic<int> gNextTag{1};

// Waits until the global serial queue has run everything queued on it, so any deferred deletion
// has already happened.
void drainGlobal() {
    hx::dispatch::drain(CADispatchQueue::GetGlobalSerialQueue().GetDispatchQueue());
}

// Returns a copy taken under the lock. A tag that was never destroyed gives a count of 0 and
// false.
Destruction destructionOf(int tag) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    auto it = gDestructions.find(tag);
    return it == gDestructions.end() ? Destruction{} : it->second;
}

// Consecutive calls give consecutive IDs, and the first is at least 32.
TEST(QnASPlugInObjectMap, IDsGrowByOneAndAreNeverReused) {
    const UInt32 a = QnASPlugInObjectMap::GetNextObjectID();
    const UInt32 b = QnASPlugInObjectMap::GetNextObjectID();
    EXPECT_GE(a, 32u);
    EXPECT_EQ(b, a + 1);
}

// Traces the map's counts. Mapping gives 1, and a second ID for the same object adds nothing. The
// copy makes 2 and the retain 3, and the later copy of idA makes 4. Releases then return 3, 2, 1
// and finally 0. Retain and release on the never-mapped b return 0 and change nothing.
TEST(QnASPlugInObjectMap, MappingRulesAndCounts) {
    const int tag = gNextTag++;
    const UInt32 idA = QnASPlugInObjectMap::GetNextObjectID();
    const UInt32 idB = QnASPlugInObjectMap::GetNextObjectID();
    auto* a = new TestObject(idA, tag);
    auto* b = new TestObject(idB, gNextTag++);
    // ID 0 and a null object are both refused. An ID already in use is refused even when it is
    // remapped to the same object.
    EXPECT_FALSE(QnASPlugInObjectMap::MapObject(0, a));
    EXPECT_FALSE(QnASPlugInObjectMap::MapObject(idA, nullptr));
    ASSERT_TRUE(QnASPlugInObjectMap::MapObject(idA, a));
    EXPECT_FALSE(QnASPlugInObjectMap::MapObject(idA, b)); // the ID still names a
    EXPECT_FALSE(QnASPlugInObjectMap::MapObject(idA, a));
    ASSERT_TRUE(QnASPlugInObjectMap::MapObject(idB, a)); // a second ID of a
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(idB), a);
    EXPECT_EQ(QnASPlugInObjectMap::RetainObject(a), 3u);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(0), nullptr);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(0xFFFFFFF0u), nullptr);
    QnASPlugInObjectMap::UnmapObject(idA, b); // names a: nothing
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(idA), a);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(a), 3u);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(a), 2u);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(a), 1u);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(b), 0u); // unmapped
    EXPECT_EQ(QnASPlugInObjectMap::RetainObject(b), 0u);
    // The last reference goes: both IDs vanish from the map at once, and the delete is queued on
    // the global serial queue.
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(a), 0u);
    // Gone from the map at once, deleted later on the global serial queue.
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(idA), nullptr);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(idB), nullptr);
    drainGlobal();
    EXPECT_EQ(destructionOf(tag).count, 1);
    EXPECT_TRUE(destructionOf(tag).onGlobalQueue);
    QnASPlugInObjectMap::DestroyObject(b); // not in the map: deleted at once
}

// Counts: mapping gives 1 and the copy gives 2. Unmapping the last ID takes the map's reference,
// leaving 1. DestroyObject does nothing while a count remains, and the final release reaching 0
// queues the delete.
TEST(QnASPlugInObjectMap, HeldObjectWhoseLastIDIsUnmappedLivesUntilReleased) {
    const int tag = gNextTag++;
    const UInt32 id = QnASPlugInObjectMap::GetNextObjectID();
    auto* a = new TestObject(id, tag);
    ASSERT_TRUE(QnASPlugInObjectMap::MapObject(id, a));
    QnASPlugInObject* held = QnASPlugInObjectMap::CopyObjectByObjectID(id);
    ASSERT_EQ(held, a);
    QnASPlugInObjectMap::UnmapObject(id, a);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(id), nullptr); // hidden at once
    QnASPlugInObjectMap::DestroyObject(a); // still held by the map: nothing
    drainGlobal();
    EXPECT_EQ(destructionOf(tag).count, 0);
    EXPECT_EQ(held->GetObjectID(), id); // still valid
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(held), 0u);
    drainGlobal();
    EXPECT_EQ(destructionOf(tag).count, 1);
    EXPECT_TRUE(destructionOf(tag).onGlobalQueue);
}

// Entries removed before, between and after others: every remaining ID
// still names its own object (with its count), the removed ones none, and
// IDs mapped afterwards join the right entries.
TEST(QnASPlugInObjectMap, RemovingEntriesKeepsTheOthersIDs) {
    // Five objects with two IDs each. A mapped object starts at a count of 1, held by the map, so
    // one release of each of objects 0, 2 and 4 deletes them.
    constexpr int kObjects = 5;
    TestObject* objects[kObjects];
    UInt32 ids[kObjects][2];
    for (int i = 0; i < kObjects; ++i) {
        ids[i][0] = QnASPlugInObjectMap::GetNextObjectID();
        ids[i][1] = QnASPlugInObjectMap::GetNextObjectID();
        objects[i] = new TestObject(ids[i][0], gNextTag++);
        ASSERT_TRUE(QnASPlugInObjectMap::MapObject(ids[i][0], objects[i]));
        ASSERT_TRUE(QnASPlugInObjectMap::MapObject(ids[i][1], objects[i]));
    }
    // The first, the middle and the last go.
    for (int gone : {0, 2, 4})
        EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(objects[gone]), 0u);
    for (int i = 0; i < kObjects; ++i)
        for (UInt32 id : ids[i]) {
            QnASPlugInObject* found = QnASPlugInObjectMap::CopyObjectByObjectID(id);
            // The even indexes are exactly the removed objects 0, 2 and 4.
            if (i % 2 == 0) {
                EXPECT_EQ(found, nullptr) << "object " << i;
                continue;
            }
            EXPECT_EQ(found, objects[i]) << "object " << i;
            // Each successful copy added a reference, which is released straight back to the map's
            // 1.
            EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(found), 1u);
        }
    const UInt32 extra = QnASPlugInObjectMap::GetNextObjectID();
    // A new ID mapped to a surviving object joins that object's existing entry rather than making
    // a second one.
    ASSERT_TRUE(QnASPlugInObjectMap::MapObject(extra, objects[3]));
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(extra), objects[3]);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(objects[3]), 1u);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(ids[1][1]), objects[1]);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(objects[1]), 1u);
    for (int kept : {1, 3})
        EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(objects[kept]), 0u);
    // Once object 3's last reference is gone, the extra ID finds nothing either.
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(extra), nullptr);
    drainGlobal();
}

// Devices come and go under new IDs (never reused): the index keeps pages
// only for IDs still mapped, so a thousand devices of forty IDs each, one
// after another, end with the index as large as it began, while an object
// that stays keeps its IDs, across pages, found.
TEST(QnASPlugInObjectMap, TheIndexDoesNotGrowWithDevicesThatCameAndWent) {
    // A kept object is mapped before the page count is measured. Then 1000 devices each map 40 IDs
    // and unmap them all, which consumes 40000 IDs in total.
    const UInt32 keptID = QnASPlugInObjectMap::GetNextObjectID();
    auto* kept = new TestObject(keptID, gNextTag++);
    ASSERT_TRUE(QnASPlugInObjectMap::MapObject(keptID, kept));
    const std::size_t pagesBefore = QnASPlugInObjectMap::IndexPages();
    constexpr int kDevices = 1000, kIDsPerDevice = 40;
    std::size_t mostPages = 0;
    for (int d = 0; d < kDevices; ++d) {
        const UInt32 first = QnASPlugInObjectMap::GetNextObjectID();
        auto* device = new TestObject(first, gNextTag++);
        ASSERT_TRUE(QnASPlugInObjectMap::MapObject(first, device));
        std::vector<UInt32> ids{first};
        for (int k = 1; k < kIDsPerDevice; ++k) {
            ids.push_back(QnASPlugInObjectMap::GetNextObjectID());
            ASSERT_TRUE(QnASPlugInObjectMap::MapObject(ids.back(), device));
        }
        EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(ids.back()), device);
        // The lookup above added a reference. Releasing it leaves the map's 1, which the final
        // UnmapObject of the device's IDs then takes away.
        EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(device), 1u);
        mostPages = std::max(mostPages, QnASPlugInObjectMap::IndexPages());
        // As the plug-in retires a device: every ID unmapped, the last one
        // taking the map's reference with it.
        for (UInt32 id : ids)
            QnASPlugInObjectMap::UnmapObject(id, device);
        EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(first), nullptr);
    }
    drainGlobal();
    EXPECT_GT(QnASPlugInObjectMap::GetNextObjectID(),
              keptID + kDevices * kIDsPerDevice); // well past one page
    // At no point did the index hold more than two pages beyond its starting size, and it ends
    // exactly where it began.
    EXPECT_LE(mostPages, pagesBefore + 2);
    EXPECT_EQ(QnASPlugInObjectMap::IndexPages(), pagesBefore);
    EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(keptID), kept);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(kept), 1u);
    EXPECT_EQ(QnASPlugInObjectMap::ReleaseObject(kept), 0u);
    drainGlobal();
}

// An object that was never mapped is deleted synchronously on the calling thread, not on the
// global queue. Null is ignored.
TEST(QnASPlugInObjectMap, DestroyObjectDeletesAnUnmappedObjectAtOnce) {
    const int tag = gNextTag++;
    QnASPlugInObjectMap::DestroyObject(new TestObject(QnASPlugInObjectMap::GetNextObjectID(), tag));
    EXPECT_EQ(destructionOf(tag).count, 1);
    EXPECT_FALSE(destructionOf(tag).onGlobalQueue);
    QnASPlugInObjectMap::DestroyObject(nullptr);
    QnASPlugInObjectMap::Dump();
}

// Eight threads copy and release every object while each retires its own:
// every destructor runs once, on the global serial queue, after what was
// queued there before the retiring release.
TEST(QnASPlugInObjectMap, EightThreadsCopyReleaseAndRetire) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 16;
    // Items live behind unique_ptr because std::atomic can be neither copied nor moved, and
    // because the marker lambdas keep raw pointers to them.
    struct Item {
        UInt32 id;
        int tag;
        TestObject* object;
        std::atomic<std::uint64_t> markerSequence{0};
    };
    std::vector<std::unique_ptr<Item>> items;
    for (int i = 0; i < kThreads * kPerThread; ++i) {
        auto item = std::make_unique<Item>();
        item->id = QnASPlugInObjectMap::GetNextObjectID();
        item->tag = gNextTag++;
        item->object = new TestObject(item->id, item->tag);
        ASSERT_TRUE(QnASPlugInObjectMap::MapObject(item->id, item->object));
        items.push_back(std::move(item));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                for (auto& item : items) {
                    // Another thread may already have retired this object, so a copy can return
                    // null. Only a successful copy is checked and released.
                    if (QnASPlugInObject* o = QnASPlugInObjectMap::CopyObjectByObjectID(item->id)) {
                        EXPECT_EQ(o->GetObjectID(), item->id);
                        QnASPlugInObjectMap::ReleaseObject(o);
                    }
                }
            }
            for (int i = t * kPerThread; i < (t + 1) * kPerThread; ++i) {
                Item* item = items[std::size_t(i)].get();
                // The marker is queued on the global serial queue before the retiring release. A
                // destruction sequence greater than the marker's shows that the delete was queued
                // behind it.
                CADispatchQueue::GetGlobalSerialQueue().Dispatch(
                    false, [item] { item->markerSequence = ++gSequence; });
                QnASPlugInObjectMap::ReleaseObject(item->object);
            }
        });
    }
    // Joins all threads and drains the queue, after which every destructor has run once and every
    // ID finds nothing.
    for (auto& t : threads)
        t.join();
    drainGlobal();
    for (auto& item : items) {
        const Destruction d = destructionOf(item->tag);
        EXPECT_EQ(d.count, 1);
        EXPECT_TRUE(d.onGlobalQueue);
        EXPECT_GT(d.sequence, item->markerSequence.load());
        EXPECT_EQ(QnASPlugInObjectMap::CopyObjectByObjectID(item->id), nullptr);
    }
}

// ---- The base's properties

struct BaseCase {
    const char* name;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    bool has;
    UInt32 size;
};

// Each row gives a selector and scope, whether the base object claims the property and, when it
// does, the size it reports.
class BaseProperties : public ::testing::TestWithParam<BaseCase> {};

TEST_P(BaseProperties, Answers) {
    const BaseCase& c = GetParam();
    // A stack object with ID 77. Its size is checked only for the properties it claims to have.
    TestObject o(77, 0);
    const AudioObjectPropertyAddress a{c.selector, c.scope, 0};
    EXPECT_EQ(o.HasProperty(77, 0, a), c.has);
    if (c.has) {
        EXPECT_EQ(o.GetPropertyDataSize(77, 0, a, 0, nullptr), c.size);
    }
}

// The test-name generator takes each row's name field, so each name must be unique and valid as
// part of a test name.
INSTANTIATE_TEST_SUITE_P(
    Table, BaseProperties,
    ::testing::Values(
        BaseCase{"bcls", kAudioObjectPropertyBaseClass, kAudioObjectPropertyScopeGlobal, true, 4},
        BaseCase{"clas", kAudioObjectPropertyClass, kAudioObjectPropertyScopeGlobal, true, 4},
        BaseCase{"stdv", kAudioObjectPropertyOwner, kAudioObjectPropertyScopeGlobal, true, 4},
        BaseCase{"ownd", kAudioObjectPropertyOwnedObjects, kAudioObjectPropertyScopeGlobal, true,
                 0},
        BaseCase{"clasInput", kAudioObjectPropertyClass, kAudioDevicePropertyScopeInput, false, 0},
        BaseCase{"other", kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                 false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Returns the error carried by a thrown CAException, or 0 when nothing was thrown. Any other
// exception type propagates.
OSStatus statusOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const CAException& e) {
        return e.GetError();
    }
    return 0;
}

// Class and owner come back as the IDs given to the constructor. Owned objects, asked with room
// for 16 bytes, report a size of 0. A 2-byte buffer for the class fails with the bad-size error.
// Properties the base does not have fail with the unknown-property error, including when the class
// is set.
TEST(QnASPlugInObject, BaseDataAndErrors) {
    TestObject o(77, 0);
    const AudioObjectPropertyAddress clas{kAudioObjectPropertyClass,
                                          kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress owner{kAudioObjectPropertyOwner,
                                           kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress ownd{kAudioObjectPropertyOwnedObjects,
                                          kAudioObjectPropertyScopeGlobal, 0};
    const AudioObjectPropertyAddress other{kAudioDevicePropertyNominalSampleRate,
                                           kAudioObjectPropertyScopeGlobal, 0};
    // size starts at 99, so each check proves that GetPropertyData wrote the size itself.
    UInt32 value = 0, size = 99;
    o.GetPropertyData(77, 0, clas, 0, nullptr, 4, size, &value);
    EXPECT_EQ(value, kAudioDeviceClassID);
    EXPECT_EQ(size, 4u);
    o.GetPropertyData(77, 0, owner, 0, nullptr, 4, size, &value);
    EXPECT_EQ(value, kAudioObjectPlugInObject);
    o.GetPropertyData(77, 0, ownd, 0, nullptr, 16, size, &value);
    EXPECT_EQ(size, 0u);
    UInt16 small = 0;
    EXPECT_EQ(statusOf([&] { o.GetPropertyData(77, 0, clas, 0, nullptr, 2, size, &small); }),
              kAudioHardwareBadPropertySizeError);
    EXPECT_EQ(statusOf([&] { o.GetPropertyDataSize(77, 0, other, 0, nullptr); }),
              kAudioHardwareUnknownPropertyError);
    EXPECT_EQ(statusOf([&] { o.IsPropertySettable(77, 0, other); }),
              kAudioHardwareUnknownPropertyError);
    EXPECT_FALSE(o.IsPropertySettable(77, 0, clas));
    EXPECT_EQ(statusOf([&] { o.SetPropertyData(77, 0, clas, 0, nullptr, 4, &value); }),
              kAudioHardwareUnknownPropertyError);
    // The object starts inactive. Activate and Deactivate switch IsActive on and back off.
    EXPECT_FALSE(o.IsActive());
    o.Activate();
    EXPECT_TRUE(o.IsActive());
    o.Deactivate();
    EXPECT_FALSE(o.IsActive());
}

} // namespace
