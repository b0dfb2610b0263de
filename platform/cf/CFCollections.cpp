// Arrays and dictionaries.
#include "platform/cf/CFInternal.h"

#include <algorithm>
#include <cstdio>

using namespace hx::cf;

namespace {

// These adapt the callback signatures to CFRetain and CFRelease; the allocator argument is
// ignored.
const void* typeRetain(CFAllocatorRef, const void* v) {
    return CFRetain(v);
}
void typeRelease(CFAllocatorRef, const void* v) {
    CFRelease(v);
}
const void* copyStringRetain(CFAllocatorRef, const void* v) {
    // A key is stored as its own copy, so a later change to a mutable string cannot change a key
    // in place; when the copy gives null, the key itself is retained instead.
    CFStringRef copy = CFStringCreateCopy(nullptr, static_cast<CFStringRef>(v));
    return copy ? copy : CFRetain(v);
}

void indentTo(std::string& out, int indent) {
    // Each level is four spaces, so indent 2 gives eight spaces.
    out.append(std::size_t(indent) * 4, ' ');
}

void describeValue(const void* v, CFStringRef (*copyDescription)(const void*), std::string& out,
                   int indent) {
    // Object values are described in place at the current indent, so nested arrays and
    // dictionaries line up. Values with another callback give flat text, and null or callback-less
    // values print as a pointer.
    if (v && copyDescription == &CFCopyDescription) {
        object(v)->describe(out, indent);
    } else if (v && copyDescription) {
        CFStringRef d = copyDescription(v);
        out += utf8(d);
        CFRelease(d);
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%p", v);
        out += buf;
    }
}

bool validRange(std::size_t size, CFRange r) {
    // The check compares length with size minus location, not location plus length with size, so a
    // huge length cannot overflow: with size 5, {3, 2} passes and {3, 3} fails.
    return r.location >= 0 && r.length >= 0 && std::size_t(r.location) <= size &&
           std::size_t(r.length) <= size - std::size_t(r.location);
}

bool arrayValueEqual(const HXCFArray& a, const void* x, const void* y) {
    // The same pointer counts as equal even without a callback, and the equal callback never sees
    // null.
    return x == y || (a.mCallBacks.equal && x && y && a.mCallBacks.equal(x, y));
}

HXCFArray* newArray(const CFArrayCallBacks* callBacks, bool isMutable) {
    auto* a = new HXCFArray;
    // With null callbacks the array keeps its default mCallBacks.
    if (callBacks) a->mCallBacks = *callBacks;
    a->mMutable = isMutable;
    return a;
}

HXCFArray* copyArray(const HXCFArray& from, bool isMutable) {
    HXCFArray* a = newArray(&from.mCallBacks, isMutable);
    a->mValues.reserve(from.mValues.size());
    // Each value is retained again through the new array's callbacks, so both arrays own their
    // values.
    for (const void* v : from.mValues)
        a->mValues.push_back(a->retainValue(v));
    return a;
}

// Objects held under the object callbacks are never null.
bool acceptsValue(const HXCFArray& a, const void* v) {
    // Recognised by the retain callback, so any callback set using typeRetain refuses null, not
    // only kCFTypeArrayCallBacks.
    return v || a.mCallBacks.retain != &typeRetain;
}

HXCFDictionary* newDictionary(const CFDictionaryKeyCallBacks* keys,
                              const CFDictionaryValueCallBacks* values, bool isMutable) {
    auto* d = new HXCFDictionary;
    if (keys) d->mKeyCallBacks = *keys;
    if (values) d->mValueCallBacks = *values;
    d->mMutable = isMutable;
    return d;
}

HXCFDictionary* copyDictionary(const HXCFDictionary& from, bool isMutable) {
    HXCFDictionary* d = newDictionary(&from.mKeyCallBacks, &from.mValueCallBacks, isMutable);
    d->mEntries.reserve(from.mEntries.size());
    for (const auto& e : from.mEntries) {
        // Keys and values are retained for the copy, and the stored hash is reused rather than
        // computed again.
        const void* k = d->mKeyCallBacks.retain ? d->mKeyCallBacks.retain(nullptr, e.key) : e.key;
        const void* v =
            d->mValueCallBacks.retain ? d->mValueCallBacks.retain(nullptr, e.value) : e.value;
        d->mEntries.push_back({k, v, e.hash});
    }
    return d;
}

bool acceptsEntry(const HXCFDictionary& d, const void* key, const void* value) {
    // A null key or value is refused only when its side has a retain callback that would be called
    // on it.
    return (key || d.mKeyCallBacks.retain == nullptr) &&
           (value || d.mValueCallBacks.retain == nullptr);
}

} // namespace

// ---- Arrays

HXCFArray::~HXCFArray() {
    // The array owns one retain per value, and each is released here through its callbacks.
    for (const void* v : mValues)
        releaseValue(v);
}

const void* HXCFArray::retainValue(const void* v) const {
    return mCallBacks.retain ? mCallBacks.retain(nullptr, v) : v;
}

void HXCFArray::releaseValue(const void* v) const {
    if (mCallBacks.release) mCallBacks.release(nullptr, v);
}

bool HXCFArray::equals(const Object& other) const {
    // The cast holds because CFEqual calls this only for two objects of the same type ID.
    const auto& o = static_cast<const HXCFArray&>(other);
    if (mValues.size() != o.mValues.size()) return false;
    // Order matters: the same values in another order are unequal, and this array's equal callback
    // decides each pair.
    for (std::size_t i = 0; i < mValues.size(); ++i)
        if (!arrayValueEqual(*this, mValues[i], o.mValues[i])) return false;
    return true;
}

void HXCFArray::describe(std::string& out, int indent) const {
    out += "(\n";
    for (std::size_t i = 0; i < mValues.size(); ++i) {
        indentTo(out, indent + 1);
        describeValue(mValues[i], mCallBacks.copyDescription, out, indent + 1);
        // Every value but the last ends with a comma, so at indent 0 values a and b give the lines
        // "(", "    a,", "    b", ")".
        out += i + 1 < mValues.size() ? ",\n" : "\n";
    }
    indentTo(out, indent);
    out += ')';
}

// ---- Dictionaries

HXCFDictionary::~HXCFDictionary() {
    for (const auto& e : mEntries) {
        // Keys and values are released with their own callbacks; a side without a release callback
        // is left alone.
        if (mKeyCallBacks.release) mKeyCallBacks.release(nullptr, e.key);
        if (mValueCallBacks.release) mValueCallBacks.release(nullptr, e.value);
    }
}

long HXCFDictionary::find(const void* key) const {
    // Without a hash callback the key's address is its hash, so hashes match only for the same
    // pointer.
    return find(key,
                mKeyCallBacks.hash ? mKeyCallBacks.hash(key) : reinterpret_cast<CFHashCode>(key));
}

long HXCFDictionary::find(const void* key, CFHashCode h) const {
    for (std::size_t i = 0; i < mEntries.size(); ++i) {
        const Entry& e = mEntries[i];
        // The scan is linear. Pointer identity is checked first, then the equal callback on
        // matching hashes only, and never with a null key.
        if (e.key == key) return long(i);
        if (e.hash == h && mKeyCallBacks.equal && key && mKeyCallBacks.equal(e.key, key))
            return long(i);
    }
    return -1;
}

void HXCFDictionary::set(const void* key, const void* value) {
    // The new value is retained before the old one is released, so setting the value a key already
    // holds cannot free it on the way.
    const void* v = mValueCallBacks.retain ? mValueCallBacks.retain(nullptr, value) : value;
    const CFHashCode h =
        mKeyCallBacks.hash ? mKeyCallBacks.hash(key) : reinterpret_cast<CFHashCode>(key);
    long i = find(key, h);
    // A key already present keeps its stored key object and hash; only the value changes.
    if (i >= 0) {
        if (mValueCallBacks.release)
            mValueCallBacks.release(nullptr, mEntries[std::size_t(i)].value);
        mEntries[std::size_t(i)].value = v;
        return;
    }
    // A new key is retained (or copied, under copy-string callbacks) after its hash was taken from
    // the caller's key.
    const void* k = mKeyCallBacks.retain ? mKeyCallBacks.retain(nullptr, key) : key;
    mEntries.push_back({k, v, h});
}

void HXCFDictionary::removeAt(std::size_t i) {
    // The entry is copied and erased before its release callbacks run, so they see a dictionary
    // that no longer holds it.
    Entry e = mEntries[i];
    mEntries.erase(mEntries.begin() + long(i));
    if (mKeyCallBacks.release) mKeyCallBacks.release(nullptr, e.key);
    if (mValueCallBacks.release) mValueCallBacks.release(nullptr, e.value);
}

bool HXCFDictionary::equals(const Object& other) const {
    const auto& o = static_cast<const HXCFDictionary&>(other);
    if (mEntries.size() != o.mEntries.size()) return false;
    for (const auto& e : mEntries) {
        // The comparison ignores order. Each key is looked up in the other dictionary through that
        // dictionary's find, and values are compared with this dictionary's equal callback.
        long j = o.find(e.key);
        if (j < 0) return false;
        const void* ov = o.mEntries[std::size_t(j)].value;
        if (e.value != ov &&
            !(mValueCallBacks.equal && e.value && ov && mValueCallBacks.equal(e.value, ov)))
            return false;
    }
    return true;
}

void HXCFDictionary::describe(std::string& out, int indent) const {
    out += "{\n";
    for (const auto& e : mEntries) {
        // Each entry prints as "key = value;" on its own line, one level deeper than the braces.
        indentTo(out, indent + 1);
        describeValue(e.key, mKeyCallBacks.copyDescription, out, indent + 1);
        out += " = ";
        describeValue(e.value, mValueCallBacks.copyDescription, out, indent + 1);
        out += ";\n";
    }
    indentTo(out, indent);
    out += '}';
}

extern "C" {

// Each set sends retain and release to CFRetain and CFRelease and descriptions and equality to the
// base calls, with CFHash for keys; the copy-string key set differs only in copying keys.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, typeRetain, typeRelease, CFCopyDescription,
                                                CFEqual};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, typeRetain, typeRelease, CFCopyDescription, CFEqual, CFHash};
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, copyStringRetain, typeRelease, CFCopyDescription, CFEqual, CFHash};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, typeRetain, typeRelease,
                                                                    CFCopyDescription, CFEqual};

CFTypeID CFArrayGetTypeID(void) {
    return kTypeArray;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) {
    // A negative count, or a positive one with no values, gives null.
    if (numValues < 0 || (!values && numValues > 0)) return nullptr;
    HXCFArray* a = newArray(callBacks, false);
    for (CFIndex i = 0; i < numValues; ++i) {
        if (!acceptsValue(*a, values[i])) {
            // Deleting the partly built array releases the values already retained.
            delete a;
            return nullptr;
        }
        a->mValues.push_back(a->retainValue(values[i]));
    }
    return a;
}

CFArrayRef CFArrayCreateCopy(CFAllocatorRef, CFArrayRef theArray) {
    auto* a = as<HXCFArray>(theArray);
    if (!a) return nullptr;
    // An immutable array cannot change, so its copy is the same object with one more reference.
    if (!a->mMutable) return static_cast<CFArrayRef>(CFRetain(a));
    return copyArray(*a, false);
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex, const CFArrayCallBacks* callBacks) {
    // The capacity is ignored; the vector grows as needed.
    return newArray(callBacks, true);
}

CFMutableArrayRef CFArrayCreateMutableCopy(CFAllocatorRef, CFIndex, CFArrayRef theArray) {
    auto* a = as<HXCFArray>(theArray);
    return a ? copyArray(*a, true) : nullptr;
}

CFIndex CFArrayGetCount(CFArrayRef theArray) {
    auto* a = as<HXCFArray>(theArray);
    return a ? CFIndex(a->mValues.size()) : 0;
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
    auto* a = as<HXCFArray>(theArray);
    // An out-of-range index gives null, the same as a stored null.
    if (!a || idx < 0 || std::size_t(idx) >= a->mValues.size()) return nullptr;
    return a->mValues[std::size_t(idx)];
}

void CFArrayGetValues(CFArrayRef theArray, CFRange range, const void** values) {
    auto* a = as<HXCFArray>(theArray);
    if (!a || !values || !validRange(a->mValues.size(), range)) return;
    // Writes range.length values; on a bad range nothing is written.
    for (CFIndex i = 0; i < range.length; ++i)
        values[i] = a->mValues[std::size_t(range.location + i)];
}

CFIndex CFArrayGetFirstIndexOfValue(CFArrayRef theArray, CFRange range, const void* value) {
    auto* a = as<HXCFArray>(theArray);
    if (!a || !validRange(a->mValues.size(), range)) return kCFNotFound;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        if (arrayValueEqual(*a, a->mValues[std::size_t(i)], value)) return i;
    return kCFNotFound;
}

Boolean CFArrayContainsValue(CFArrayRef theArray, CFRange range, const void* value) {
    return CFArrayGetFirstIndexOfValue(theArray, range, value) != kCFNotFound;
}

CFIndex CFArrayGetCountOfValue(CFArrayRef theArray, CFRange range, const void* value) {
    auto* a = as<HXCFArray>(theArray);
    if (!a || !validRange(a->mValues.size(), range)) return 0;
    CFIndex n = 0;
    // Each match adds 1 as the bool converts, so three equal values count 3.
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        n += arrayValueEqual(*a, a->mValues[std::size_t(i)], value);
    return n;
}

void CFArrayApplyFunction(CFArrayRef theArray, CFRange range, CFArrayApplierFunction applier,
                          void* context) {
    auto* a = as<HXCFArray>(theArray);
    if (!a || !applier || !validRange(a->mValues.size(), range)) return;
    for (CFIndex i = range.location; i < range.location + range.length; ++i)
        applier(a->mValues[std::size_t(i)], context);
}

void CFArrayAppendValue(CFMutableArrayRef theArray, const void* value) {
    auto* a = asMutable<HXCFArray>(theArray);
    if (a && acceptsValue(*a, value)) a->mValues.push_back(a->retainValue(value));
}

void CFArrayInsertValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
    auto* a = asMutable<HXCFArray>(theArray);
    if (!a || idx < 0 || std::size_t(idx) > a->mValues.size() || !acceptsValue(*a, value)) return;
    // idx may equal the count, which appends.
    a->mValues.insert(a->mValues.begin() + idx, a->retainValue(value));
}

void CFArraySetValueAtIndex(CFMutableArrayRef theArray, CFIndex idx, const void* value) {
    auto* a = asMutable<HXCFArray>(theArray);
    if (!a || idx < 0 || std::size_t(idx) > a->mValues.size() || !acceptsValue(*a, value)) return;
    // Setting one past the end appends, as inserting there would.
    if (std::size_t(idx) == a->mValues.size()) {
        a->mValues.push_back(a->retainValue(value));
        return;
    }
    const void* old = a->mValues[std::size_t(idx)];
    // Retaining the new value before releasing the old keeps a value set over itself alive.
    a->mValues[std::size_t(idx)] = a->retainValue(value);
    a->releaseValue(old);
}

void CFArrayRemoveValueAtIndex(CFMutableArrayRef theArray, CFIndex idx) {
    auto* a = asMutable<HXCFArray>(theArray);
    if (!a || idx < 0 || std::size_t(idx) >= a->mValues.size()) return;
    const void* old = a->mValues[std::size_t(idx)];
    a->mValues.erase(a->mValues.begin() + idx);
    a->releaseValue(old);
}

void CFArrayRemoveAllValues(CFMutableArrayRef theArray) {
    auto* a = asMutable<HXCFArray>(theArray);
    if (!a) return;
    std::vector<const void*> old;
    // The array is already empty before any release callback runs.
    old.swap(a->mValues);
    for (const void* v : old)
        a->releaseValue(v);
}

void CFArrayAppendArray(CFMutableArrayRef theArray, CFArrayRef otherArray, CFRange otherRange) {
    auto* a = asMutable<HXCFArray>(theArray);
    auto* o = as<HXCFArray>(otherArray);
    if (!a || !o || !validRange(o->mValues.size(), otherRange)) return;
    // The range is copied out first: when theArray and otherArray are the same, push_back could
    // otherwise move the vector being read.
    std::vector<const void*> add(o->mValues.begin() + otherRange.location,
                                 o->mValues.begin() + otherRange.location + otherRange.length);
    // Values the target's callbacks refuse (null under typeRetain) are skipped, and the rest are
    // still appended.
    for (const void* v : add)
        if (acceptsValue(*a, v)) a->mValues.push_back(a->retainValue(v));
}

CFTypeID CFDictionaryGetTypeID(void) {
    return kTypeDictionary;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
    // A negative count, or keys or values missing for a positive count, gives null.
    if (numValues < 0 || ((!keys || !values) && numValues > 0)) return nullptr;
    HXCFDictionary* d = newDictionary(keyCallBacks, valueCallBacks, false);
    for (CFIndex i = 0; i < numValues; ++i) {
        if (!acceptsEntry(*d, keys[i], values[i])) {
            delete d;
            return nullptr;
        }
        // A key given twice keeps one entry, holding the later value.
        d->set(keys[i], values[i]);
    }
    return d;
}

CFDictionaryRef CFDictionaryCreateCopy(CFAllocatorRef, CFDictionaryRef theDict) {
    auto* d = as<HXCFDictionary>(theDict);
    if (!d) return nullptr;
    // An immutable dictionary is shared with one more reference, as arrays are.
    if (!d->mMutable) return static_cast<CFDictionaryRef>(CFRetain(d));
    return copyDictionary(*d, false);
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
    HXCFDictionary* d = newDictionary(keyCallBacks, valueCallBacks, true);
    // A hint only (the dictionary still grows past it); a large one is not
    // taken on trust.
    if (capacity > 0) d->mEntries.reserve(std::size_t(std::min<CFIndex>(capacity, 1024)));
    return d;
}

CFMutableDictionaryRef CFDictionaryCreateMutableCopy(CFAllocatorRef, CFIndex,
                                                     CFDictionaryRef theDict) {
    auto* d = as<HXCFDictionary>(theDict);
    return d ? copyDictionary(*d, true) : nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
    auto* d = as<HXCFDictionary>(theDict);
    return d ? CFIndex(d->mEntries.size()) : 0;
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict, const void* key,
                                      const void** value) {
    auto* d = as<HXCFDictionary>(theDict);
    if (!d) return false;
    long i = d->find(key);
    if (i < 0) return false;
    // A null value pointer allows a plain presence test, which CFDictionaryContainsKey uses.
    if (value) *value = d->mEntries[std::size_t(i)].value;
    return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
    const void* v = nullptr;
    // A missing key and a key holding null both give null; CFDictionaryGetValueIfPresent tells
    // them apart.
    CFDictionaryGetValueIfPresent(theDict, key, &v);
    return v;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
    return CFDictionaryGetValueIfPresent(theDict, key, nullptr);
}

Boolean CFDictionaryContainsValue(CFDictionaryRef theDict, const void* value) {
    auto* d = as<HXCFDictionary>(theDict);
    if (!d) return false;
    // A linear scan over the values that uses the equal callback only when both values are
    // non-null.
    for (const auto& e : d->mEntries)
        if (e.value == value || (d->mValueCallBacks.equal && value && e.value &&
                                 d->mValueCallBacks.equal(e.value, value)))
            return true;
    return false;
}

void CFDictionaryGetKeysAndValues(CFDictionaryRef theDict, const void** keys, const void** values) {
    auto* d = as<HXCFDictionary>(theDict);
    if (!d) return;
    // The caller's keys and values arrays each need room for CFDictionaryGetCount entries; either
    // may be null.
    for (std::size_t i = 0; i < d->mEntries.size(); ++i) {
        if (keys) keys[i] = d->mEntries[i].key;
        if (values) values[i] = d->mEntries[i].value;
    }
}

void CFDictionaryApplyFunction(CFDictionaryRef theDict, CFDictionaryApplierFunction applier,
                               void* context) {
    auto* d = as<HXCFDictionary>(theDict);
    if (!d || !applier) return;
    // The applier may not change the dictionary; walk a snapshot all the same.
    std::vector<HXCFDictionary::Entry> entries = d->mEntries;
    for (const auto& e : entries)
        applier(e.key, e.value, context);
}

void CFDictionaryAddValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    auto* d = asMutable<HXCFDictionary>(theDict);
    // Adds only when the key is absent; an existing value is left as it is.
    if (d && acceptsEntry(*d, key, value) && d->find(key) < 0) d->set(key, value);
}

void CFDictionarySetValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    auto* d = asMutable<HXCFDictionary>(theDict);
    if (d && acceptsEntry(*d, key, value)) d->set(key, value);
}

void CFDictionaryReplaceValue(CFMutableDictionaryRef theDict, const void* key, const void* value) {
    auto* d = asMutable<HXCFDictionary>(theDict);
    // Changes only a key already present; an absent key is not added.
    if (d && acceptsEntry(*d, key, value) && d->find(key) >= 0) d->set(key, value);
}

void CFDictionaryRemoveValue(CFMutableDictionaryRef theDict, const void* key) {
    auto* d = asMutable<HXCFDictionary>(theDict);
    if (!d) return;
    long i = d->find(key);
    // An absent key does nothing.
    if (i >= 0) d->removeAt(std::size_t(i));
}

void CFDictionaryRemoveAllValues(CFMutableDictionaryRef theDict) {
    auto* d = asMutable<HXCFDictionary>(theDict);
    // Removing from the back means erase moves no other entry.
    while (d && !d->mEntries.empty())
        d->removeAt(d->mEntries.size() - 1);
}
}
