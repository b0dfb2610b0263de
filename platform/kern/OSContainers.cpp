/*
 * Implements the property-list container types (strings, symbols, numbers, data, booleans, arrays
 * and dictionaries), the iterator that walks a collection, and the serializer that turns a tree of
 * them into XML text. Containers hold references: they retain each element on insert and release
 * it on removal, flush or free. Dictionaries keep insertion-ordered key/value pairs and find keys
 * by linear string comparison. Serialization is recursive: each object's serialize appends its own
 * tags to one shared OSSerialize buffer, and any failed append makes the whole call return false.
 */
#include "platform/kern/OSContainers.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

// Registers runtime type information and constructors for each class and its parent; OSCollection
// and OSIterator are registered as abstract.
OSDefineMetaClassAndStructors(OSString, OSObject) OSDefineMetaClassAndStructors(OSSymbol, OSString)
    OSDefineMetaClassAndStructors(OSNumber, OSObject)
        OSDefineMetaClassAndStructors(OSData, OSObject)
            OSDefineMetaClassAndStructors(OSBoolean, OSObject)
                OSDefineAbstractMetaClass(OSCollection, OSObject)
                    OSDefineMetaClassAndStructors(OSArray, OSCollection)
                        OSDefineMetaClassAndStructors(OSDictionary, OSCollection)
                            OSDefineAbstractMetaClass(OSIterator, OSObject)
                                OSDefineMetaClassAndStructors(OSCollectionIterator, OSIterator)
                                    OSDefineMetaClassAndStructors(OSSerialize, OSObject)

    // ---- OSString / OSSymbol

    OSString* OSString::withCString(const char* text) {
    // The factory pattern used throughout: allocate, init, and drop the new object if init rejects
    // the input, so callers only ever get null or a fully set-up object.
    OSString* s = new OSString;
    if (!s->initWithCString(text)) {
        s->release();
        return nullptr;
    }
    return s;
}

OSString* OSString::withString(const OSString* other) {
    return other ? withCString(other->getCStringNoCopy()) : nullptr;
}

bool OSString::initWithCString(const char* text) {
    if (!text) return false;
    // The text is copied into the member, so the caller's buffer need not outlive the string.
    mText = text;
    return true;
}

bool OSString::isEqualTo(const char* text) const {
    // A null C string compares unequal rather than as empty.
    return text && mText == text;
}

bool OSString::isEqualTo(const OSObject* other) const {
    const OSString* s = OSDynamicCast(OSString, other);
    return s && s->mText == mText;
}

bool OSString::serialize(OSSerialize* s) const {
    // The text is XML-escaped between the tags; the first failing append stops the chain.
    return s->addString("<string>") && s->addXMLEscaped(mText.data(), mText.size()) &&
           s->addString("</string>");
}

const OSSymbol* OSSymbol::withCString(const char* text) {
    if (!text) return nullptr;
    // Each call creates a new symbol object; nothing here looks up or shares an existing one.
    OSSymbol* s = new OSSymbol;
    s->mText = text;
    return s;
}

const OSSymbol* OSSymbol::withString(const OSString* other) {
    return other ? withCString(other->getCStringNoCopy()) : nullptr;
}

// ---- OSNumber

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned numberOfBits) {
    OSNumber* n = new OSNumber;
    if (!n->init(value, numberOfBits)) {
        n->release();
        return nullptr;
    }
    return n;
}

bool OSNumber::init(unsigned long long value, unsigned numberOfBits) {
    // Widths outside 1..64 are rejected, so setValue can always build its mask.
    if (numberOfBits == 0 || numberOfBits > 64) return false;
    mBits = numberOfBits;
    setValue(value);
    return true;
}

void OSNumber::setValue(unsigned long long value) {
    // Keeps only the low mBits bits, e.g. 8 bits and 0x1FF store 0xFF; 64 is handled apart because
    // shifting 1ULL by 64 is undefined.
    mValue = mBits == 64 ? value : (value & ((1ULL << mBits) - 1));
}

bool OSNumber::isEqualTo(const OSObject* other) const {
    const OSNumber* n = OSDynamicCast(OSNumber, other);
    // Only the stored values are compared, so two numbers of different widths but equal values
    // count as equal.
    return n && n->mValue == mValue;
}

bool OSNumber::serialize(OSSerialize* s) const {
    char buf[64];
    // For example 32 bits and value 255 give `<integer size="32">0xff</integer>`; the buffer
    // easily fits the longest case of 16 hex digits.
    std::snprintf(buf, sizeof buf, "<integer size=\"%u\">0x%" PRIx64 "</integer>", mBits, mValue);
    return s->addString(buf);
}

// ---- OSData

OSData* OSData::withBytes(const void* bytes, unsigned length) {
    OSData* d = new OSData;
    if (!d->initWithBytes(bytes, length)) {
        d->release();
        return nullptr;
    }
    return d;
}

OSData* OSData::withCapacity(unsigned capacity) {
    OSData* d = new OSData;
    // Only reserves room; the data starts with length zero.
    d->mBytes.reserve(capacity);
    return d;
}

bool OSData::initWithBytes(const void* bytes, unsigned length) {
    // A null pointer is accepted only with length zero, which yields empty data.
    if (!bytes && length) return false;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    mBytes.assign(b, b + length);
    return true;
}

bool OSData::appendBytes(const void* bytes, unsigned length) {
    if (!bytes && length) return false;
    const uint8_t* b = static_cast<const uint8_t*>(bytes);
    mBytes.insert(mBytes.end(), b, b + length);
    return true;
}

bool OSData::isEqualTo(const OSObject* other) const {
    const OSData* d = OSDynamicCast(OSData, other);
    return d && d->mBytes == mBytes;
}

bool OSData::serialize(OSSerialize* s) const {
    // Emits the bytes as base64: each group of up to three bytes becomes four characters from this
    // 64-entry table.
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = "<data>";
    for (size_t i = 0; i < mBytes.size(); i += 3) {
        uint32_t v = (uint32_t)mBytes[i] << 16;
        if (i + 1 < mBytes.size()) v |= (uint32_t)mBytes[i + 1] << 8;
        // Missing trailing bytes count as zero; with two bytes left, v holds them in its top 16
        // bits and the last output digit becomes '='.
        if (i + 2 < mBytes.size()) v |= mBytes[i + 2];
        out += kDigits[(v >> 18) & 63];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < mBytes.size() ? kDigits[(v >> 6) & 63] : '=';
        // One leftover byte yields two digits and "==", two leftover bytes yield three digits and
        // one '='.
        out += i + 2 < mBytes.size() ? kDigits[v & 63] : '=';
    }
    out += "</data>";
    return s->addString(out.c_str());
}

// ---- OSBoolean

OSBoolean* hxMakeSharedBoolean(bool value) {
    OSBoolean* b = new OSBoolean;
    b->mValue = value;
    return b;
}
// Two shared instances built during static initialization; every boolean handed out is one of
// these.
OSBoolean* const kOSBooleanTrue = hxMakeSharedBoolean(true);
OSBoolean* const kOSBooleanFalse = hxMakeSharedBoolean(false);

OSBoolean* OSBoolean::withBoolean(bool value) {
    // Returns a shared instance without creating an object, so equal booleans are the same
    // pointer.
    return value ? kOSBooleanTrue : kOSBooleanFalse;
}

bool OSBoolean::isEqualTo(const OSObject* other) const {
    const OSBoolean* b = OSDynamicCast(OSBoolean, other);
    return b && b->mValue == mValue;
}

bool OSBoolean::serialize(OSSerialize* s) const {
    return s->addString(mValue ? "<true/>" : "<false/>");
}

// ---- OSArray

OSArray* OSArray::withCapacity(unsigned capacity) {
    OSArray* a = new OSArray;
    a->mItems.reserve(capacity);
    return a;
}

OSArray* OSArray::withObjects(const OSObject* objects[], unsigned count, unsigned capacity) {
    if (!objects && count) return nullptr;
    // Reserves the larger of capacity and count so that filling never needs to grow.
    OSArray* a = withCapacity(capacity > count ? capacity : count);
    for (unsigned i = 0; i < count; ++i) {
        // A null entry makes setObject fail; the partly filled array is then released together
        // with the items already added.
        if (!a->setObject(objects[i])) {
            a->release();
            return nullptr;
        }
    }
    return a;
}

OSObject* OSArray::getObject(unsigned index) const {
    // Out-of-range indexes give null rather than failing.
    return index < mItems.size() ? mItems[index] : nullptr;
}

bool OSArray::setObject(const OSObject* object) {
    return setObject((unsigned)mItems.size(), object);
}

bool OSArray::setObject(unsigned index, const OSObject* object) {
    // Index equal to the size appends; for a three-item array, index 3 appends and index 4 is
    // refused.
    if (!object || index > mItems.size()) return false;
    object->retain();
    // Inserts, shifting later items up by one rather than replacing the item at index.
    mItems.insert(mItems.begin() + index, const_cast<OSObject*>(object));
    return true;
}

void OSArray::removeObject(unsigned index) {
    if (index >= mItems.size()) return;
    OSObject* o = mItems[index];
    // Erased before release, so the array no longer lists the object while it is being released.
    mItems.erase(mItems.begin() + index);
    o->release();
}

void OSArray::flushCollection() {
    std::vector<OSObject*> items;
    // Moves the items out first, so the array is already empty while each element is released.
    items.swap(mItems);
    for (OSObject* o : items)
        o->release();
}

bool OSArray::isEqualTo(const OSObject* other) const {
    const OSArray* a = OSDynamicCast(OSArray, other);
    if (!a || a->mItems.size() != mItems.size()) return false;
    for (size_t i = 0; i < mItems.size(); ++i)
        if (!mItems[i]->isEqualTo(a->mItems[i])) return false;
    return true;
}

bool OSArray::serialize(OSSerialize* s) const {
    if (!s->addString("<array>")) return false;
    for (OSObject* o : mItems)
        if (!o->serialize(s)) return false;
    return s->addString("</array>");
}

void OSArray::free() {
    // Drops all element references before the base class tears down.
    flushCollection();
    OSCollection::free();
}

// ---- OSDictionary

OSDictionary* OSDictionary::withCapacity(unsigned capacity) {
    OSDictionary* d = new OSDictionary;
    d->mItems.reserve(capacity);
    return d;
}

OSDictionary* OSDictionary::withObjects(const OSObject* objects[], const OSSymbol* keys[],
                                        unsigned count, unsigned capacity) {
    // Symbol keys are passed on as string keys; setObject then copies each key's text into a new
    // symbol.
    return withObjects(objects, reinterpret_cast<const OSString**>(keys), count, capacity);
}

OSDictionary* OSDictionary::withObjects(const OSObject* objects[], const OSString* keys[],
                                        unsigned count, unsigned capacity) {
    if ((!objects || !keys) && count) return nullptr;
    OSDictionary* d = withCapacity(capacity > count ? capacity : count);
    for (unsigned i = 0; i < count; ++i) {
        // Duplicate keys in the input are not an error; a later entry replaces the earlier value.
        if (!d->setObject(keys[i], objects[i])) {
            d->release();
            return nullptr;
        }
    }
    return d;
}

OSDictionary* OSDictionary::withDictionary(const OSDictionary* other, unsigned capacity) {
    if (!other) return nullptr;
    OSDictionary* d = withCapacity(capacity > other->getCount() ? capacity : other->getCount());
    // The keys of a dictionary differ already: each entry is taken as it
    // is, key and value shared (symbols never change).
    for (const auto& [k, v] : other->mItems) {
        k->retain();
        v->retain();
        d->mItems.emplace_back(k, v);
    }
    return d;
}

OSObject* OSDictionary::getObject(const char* key) const {
    if (!key) return nullptr;
    for (const auto& [k, v] : mItems)
        if (k->isEqualTo(key)) return v;
    return nullptr;
}

OSObject* OSDictionary::getObject(const OSString* key) const {
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

bool OSDictionary::setObject(const char* key, const OSObject* object) {
    if (!key || !object) return false;
    // Retaining before the lookup matters when object is already the stored value: the release of
    // the old value then cannot drop its last reference.
    object->retain();
    for (auto& [k, v] : mItems) {
        if (k->isEqualTo(key)) {
            OSObject* old = v;
            v = const_cast<OSObject*>(object);
            old->release();
            return true;
        }
    }
    // The symbol made here is owned by the dictionary and is not retained again.
    mItems.emplace_back(OSSymbol::withCString(key), const_cast<OSObject*>(object));
    return true;
}

bool OSDictionary::setObjectForSymbol(const OSSymbol* key, const OSObject* object) {
    if (!key || !object) return false;
    object->retain();
    for (auto& [k, v] : mItems) {
        if (k->isEqualTo(key->getCStringNoCopy())) {
            OSObject* old = v;
            v = const_cast<OSObject*>(object);
            old->release();
            return true;
        }
    }
    // Unlike the string path, the caller's own symbol is stored, so it gets its own reference for
    // the dictionary.
    key->retain();
    mItems.emplace_back(key, const_cast<OSObject*>(object));
    return true;
}

bool OSDictionary::setObject(const OSString* key, const OSObject* object) {
    return key ? setObject(key->getCStringNoCopy(), object) : false;
}

void OSDictionary::removeObject(const char* key) {
    if (!key) return;
    for (auto it = mItems.begin(); it != mItems.end(); ++it) {
        if (it->first->isEqualTo(key)) {
            auto entry = *it;
            // The entry is copied out before erasing, so both references can still be released
            // afterwards.
            mItems.erase(it);
            entry.first->release();
            entry.second->release();
            return;
        }
    }
}

void OSDictionary::removeObject(const OSString* key) {
    if (key) removeObject(key->getCStringNoCopy());
}

void OSDictionary::flushCollection() {
    std::vector<std::pair<const OSSymbol*, OSObject*>> items;
    // Same move-out-then-release order as the array flush.
    items.swap(mItems);
    for (auto& [k, v] : items) {
        k->release();
        v->release();
    }
}

bool OSDictionary::merge(const OSDictionary* other) {
    if (!other) return false;
    // Merging into itself would only rewrite each value with itself, so it succeeds at once.
    if (other == this) return true;
    for (const auto& [k, v] : other->mItems)
        if (!setObjectForSymbol(k, v)) return false;
    return true;
}

const OSSymbol* OSDictionary::getKey(unsigned i) const {
    // Positional access follows insertion order and returns null past the end.
    return i < mItems.size() ? mItems[i].first : nullptr;
}

OSObject* OSDictionary::getValue(unsigned i) const {
    return i < mItems.size() ? mItems[i].second : nullptr;
}

bool OSDictionary::isEqualTo(const OSObject* other) const {
    const OSDictionary* d = OSDynamicCast(OSDictionary, other);
    if (!d || d->mItems.size() != mItems.size()) return false;
    for (const auto& [k, v] : mItems) {
        // Looks up by key text, so entry order does not affect equality; equal sizes plus every
        // key found means the key sets match.
        OSObject* o = d->getObject(k);
        if (!o || !v->isEqualTo(o)) return false;
    }
    return true;
}

bool OSDictionary::serialize(OSSerialize* s) const {
    if (!s->addString("<dict>")) return false;
    for (const auto& [k, v] : mItems) {
        // Keys are escaped like string values; each value then writes its own XML.
        if (!s->addString("<key>") || !s->addXMLEscaped(k->getCStringNoCopy(), k->getLength()) ||
            !s->addString("</key>"))
            return false;
        if (!v->serialize(s)) return false;
    }
    return s->addString("</dict>");
}

void OSDictionary::free() {
    flushCollection();
    OSCollection::free();
}

// ---- OSCollectionIterator

OSCollectionIterator* OSCollectionIterator::withCollection(const OSCollection* collection) {
    if (!collection) return nullptr;
    OSCollectionIterator* it = new OSCollectionIterator;
    // The iterator holds a reference so the collection stays alive for the whole walk.
    collection->retain();
    it->mCollection = collection;
    return it;
}

OSObject* OSCollectionIterator::getNextObject() {
    // Bounds are checked against the current count on every call, so a collection that shrank ends
    // the walk early instead of indexing past it.
    if (!mCollection || mNext >= mCollection->getCount()) return nullptr;
    return mCollection->iterationItem(mNext++);
}

void OSCollectionIterator::free() {
    // Drops the reference taken in withCollection; nulling the pointer makes later getNextObject
    // calls return null.
    if (mCollection) mCollection->release();
    mCollection = nullptr;
    OSIterator::free();
}

// ---- OSSerialize

OSSerialize* OSSerialize::withCapacity(unsigned capacity) {
    OSSerialize* s = new OSSerialize;
    s->mText.reserve(capacity);
    return s;
}

bool OSSerialize::addString(const char* text) {
    // A null text fails, which the serialize methods pass up as a failed serialization.
    if (!text) return false;
    mText += text;
    return true;
}

bool OSSerialize::addXMLEscaped(const char* text, size_t length) {
    // Same rule as OSData: null is accepted only with length zero.
    if (!text && length) return false;
    for (size_t i = 0; i < length; ++i) {
        // Only <, > and & are escaped; quotes and other bytes are copied through unchanged.
        switch (text[i]) {
        case '<':
            mText += "&lt;";
            break;
        case '>':
            mText += "&gt;";
            break;
        case '&':
            mText += "&amp;";
            break;
        default:
            mText += text[i];
            break;
        }
    }
    return true;
}
