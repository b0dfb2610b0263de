// Objects, containers, class registry and serialization of the kernel side.
#include "platform/kern/OSContainers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts how many of its instances have been freed, so the container tests can see exactly when
// the last reference to one goes away.
class CountedThing : public OSObject {
    OSDeclareDefaultStructors(CountedThing) public : static int sFreed;

protected:
    // Counts first, then passes on to OSObject::free so the base class still finishes the
    // teardown.
    void free() override {
        ++sFreed;
        OSObject::free();
    }
};
int CountedThing::sFreed = 0;
// Registers the class under its name with the class registry, which is what lets
// allocClassWithName below build one from a string.
OSDefineMetaClassAndStructors(CountedThing, OSObject)

    class DerivedThing : public CountedThing {
    OSDeclareDefaultStructors(DerivedThing)
};
OSDefineMetaClassAndStructors(DerivedThing, CountedThing)

    TEST(KernObjects, ClassRegistryCreatesByNameAndKnowsAncestry) {
    // Creates a DerivedThing from its name alone; the caller gets one reference and releases it at
    // the end of this block.
    OSObject* o = OSMetaClass::allocClassWithName("DerivedThing");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->getMetaClass()->getClassName(), "DerivedThing");
    EXPECT_TRUE(o->getMetaClass()->isSubclassOf("CountedThing"));
    // Ancestry can be asked by name or by metaclass pointer, and both reach OSObject through
    // CountedThing.
    EXPECT_TRUE(o->getMetaClass()->isSubclassOf(&OSObject::gMetaClass));
    EXPECT_FALSE(o->getMetaClass()->isSubclassOf("OSString"));
    EXPECT_NE(OSDynamicCast(CountedThing, o), nullptr);
    EXPECT_EQ(OSDynamicCast(OSString, o), nullptr);
    o->release();

    // An unknown name and a null name both give null rather than failing.
    EXPECT_EQ(OSMetaClass::allocClassWithName("NoSuchClass"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName(nullptr), nullptr);
    // Abstract classes are known by name but never created.
    EXPECT_NE(OSMetaClass::getMetaClassWithName("OSCollection"), nullptr);
    EXPECT_EQ(OSMetaClass::allocClassWithName("OSCollection"), nullptr);
}

TEST(KernObjects, ContainersRetainWhatTheyHoldAndReleaseOnRemoval) {
    // The counter is static and shared by every test, so it is reset before counting.
    CountedThing::sFreed = 0;
    CountedThing* thing = new CountedThing;
    OSDictionary* d = OSDictionary::withCapacity(2);
    OSArray* a = OSArray::withCapacity(2);
    ASSERT_TRUE(d->setObject("k", thing));
    ASSERT_TRUE(a->setObject(thing));
    // Three references: the one from new, the dictionary's and the array's.
    EXPECT_EQ(thing->getRetainCount(), 3);
    thing->release();
    // Dropping ours leaves the two container references, so nothing is freed yet.
    EXPECT_EQ(CountedThing::sFreed, 0);

    // Replacing the value under "k" releases the dictionary's reference to the thing, leaving only
    // the array's; releasing the array then frees it.
    d->setObject("k", OSNumber::withNumber(5, 32)); // replaces (and leaks nothing of) the thing
    EXPECT_EQ(thing->getRetainCount(), 1);
    a->release();
    EXPECT_EQ(CountedThing::sFreed, 1);

    // The number above was created with one reference and stored; drop ours.
    OSNumber* n = OSDynamicCast(OSNumber, d->getObject("k"));
    ASSERT_NE(n, nullptr);
    // Two references on the number: the one from withNumber and the dictionary's.
    EXPECT_EQ(n->getRetainCount(), 2);
    n->release();
    d->release();
}

TEST(KernObjects, DictionaryKeepsInsertionOrderAndComparesDeeply) {
    OSDictionary* d = OSDictionary::withCapacity(4);
    OSNumber* n = OSNumber::withNumber(0x1234, 16);
    OSString* s = OSString::withCString("a<b>&c");
    d->setObject("zeta", n);
    d->setObject("alpha", s);
    d->setObject("flag", kOSBooleanTrue);
    // Keys come back in insertion order, not sorted, so "zeta" is at position 0; position 3 is
    // past the count and gives null.
    EXPECT_STREQ(d->getKey(0)->getCStringNoCopy(), "zeta");
    EXPECT_STREQ(d->getKey(2)->getCStringNoCopy(), "flag");
    EXPECT_EQ(d->getKey(3), nullptr);

    OSDictionary* copy = OSDictionary::withDictionary(d);
    EXPECT_TRUE(copy->isEqualTo(d));
    // The copy's retain plus the creation reference make two; releasing through getObject leaves
    // the copy as the only owner.
    copy->setObject("alpha", OSString::withCString("other"));
    copy->getObject("alpha")->release();
    EXPECT_FALSE(copy->isEqualTo(d));

    OSSerialize* out = OSSerialize::withCapacity(64);
    ASSERT_TRUE(d->serialize(out));
    // Integers carry their bit width and a hex value, and <, > and & in strings are escaped.
    EXPECT_EQ(std::string(out->text()), "<dict><key>zeta</key><integer size=\"16\">0x1234</integer>"
                                        "<key>alpha</key><string>a&lt;b&gt;&amp;c</string>"
                                        "<key>flag</key><true/></dict>");
    out->release();

    OSCollectionIterator* it = OSCollectionIterator::withCollection(d);
    int keys = 0;
    // The iterator yields keys; the loop stops when getNextObject returns null, which the cast
    // passes through as null.
    while (OSDynamicCast(OSString, it->getNextObject()))
        ++keys;
    EXPECT_EQ(keys, 3);
    it->release();

    n->release();
    s->release();
    copy->release();
    d->release();
}

// A copy and a merge take the entries as they are (keys and values shared
// and held); the value at each position is that position's key's.
TEST(KernObjects, CopiesAndMergesShareEntriesInOrderAndValuesAreFoundByPosition) {
    OSDictionary* d = OSDictionary::withCapacity(3);
    OSData* data = OSData::withBytes("ab", 2);
    OSNumber* n = OSNumber::withNumber(7, 32);
    d->setObject("MixerBuffer", data);
    d->setObject("MixerMode", n);
    d->setObject("flag", kOSBooleanFalse);

    OSDictionary* copy = OSDictionary::withDictionary(d);
    EXPECT_EQ(data->getRetainCount(), 3); // ours, the original's, the copy's
    ASSERT_EQ(copy->getCount(), 3u);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_STREQ(copy->getKey(i)->getCStringNoCopy(), d->getKey(i)->getCStringNoCopy());
        EXPECT_EQ(copy->getValue(i), d->getValue(i));
        // getValue(i) is the value under getKey(i), so positional reads agree with lookup by key.
        EXPECT_EQ(d->getValue(i), d->getObject(d->getKey(i)));
    }
    EXPECT_EQ(d->getValue(3), nullptr);

    // A merge replaces an existing key's value in its place and appends a
    // new key.
    OSDictionary* more = OSDictionary::withCapacity(2);
    OSNumber* m = OSNumber::withNumber(1, 32);
    more->setObject("MixerMode", m);
    more->setObject("extra", kOSBooleanTrue);
    // "MixerMode" is already in the copy at position 1 and keeps that place with the new value;
    // "extra" is new and goes to position 3, so the count becomes 4.
    ASSERT_TRUE(copy->merge(more));
    ASSERT_EQ(copy->getCount(), 4u);
    EXPECT_STREQ(copy->getKey(1)->getCStringNoCopy(), "MixerMode");
    EXPECT_EQ(copy->getValue(1), m);
    EXPECT_STREQ(copy->getKey(3)->getCStringNoCopy(), "extra");
    EXPECT_EQ(copy->getValue(3), kOSBooleanTrue);
    EXPECT_EQ(d->getValue(1), n); // the original is untouched
    // The merge released the copy's hold on n, leaving ours and the original's.
    EXPECT_EQ(n->getRetainCount(), 2);

    // The copy's keys outlive the dictionaries they came from.
    d->release();
    more->release();
    EXPECT_STREQ(copy->getKey(0)->getCStringNoCopy(), "MixerBuffer");
    EXPECT_STREQ(copy->getKey(3)->getCStringNoCopy(), "extra");
    EXPECT_EQ(data->getRetainCount(), 2);
    EXPECT_EQ(copy->getObject("extra"), kOSBooleanTrue);
    copy->release();
    // With both dictionaries gone, only the references from creation remain.
    EXPECT_EQ(data->getRetainCount(), 1);
    EXPECT_EQ(m->getRetainCount(), 1);
    data->release();
    n->release();
    m->release();
}

TEST(KernObjects, NumbersKeepTheirWidthAndDataSerializesAsBase64) {
    OSNumber* n = OSNumber::withNumber(0x1FF, 8);
    // A width of 8 bits keeps only the low byte, so 0x1FF reads back as 0xFF.
    EXPECT_EQ(n->unsigned32BitValue(), 0xFFu);
    EXPECT_EQ(n->numberOfBytes(), 1u);
    // A width of zero bits gives no number.
    EXPECT_EQ(OSNumber::withNumber(1, 0), nullptr);
    n->release();

    const uint8_t bytes[] = {'h', 'x', '5', '1'};
    OSData* d = OSData::withBytes(bytes, sizeof bytes);
    OSSerialize* out = OSSerialize::withCapacity(16);
    ASSERT_TRUE(d->serialize(out));
    // Four bytes fill one full three-byte group and one partial group, giving eight base64
    // characters, the last two "=" padding.
    EXPECT_STREQ(out->text(), "<data>aHg1MQ==</data>");
    out->release();
    d->release();
}

} // namespace
