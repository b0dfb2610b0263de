// The object base every CF object derives from, published so that a
// framework above (the application framework's objects) can make objects the
// CF calls retain, release, compare, hash and describe, and that CF
// containers hold.
//
// Every object derives from hx::cf::Object as its only base, so a CFTypeRef
// and the Object it names share one address. Immortal objects (constant
// strings, the two booleans, the main run loop) ignore retain and release.
#pragma once

#include "platform/cf/CFBase.h"

#include <atomic>
#include <string>

namespace hx::cf {

enum : CFTypeID {
    kTypeDictionary = 18,
    kTypeArray = 19,
    kTypeData = 20,
    kTypeDate = 42,
    kTypeBoolean = 21,
    kTypeNumber = 22,
    kTypeString = 7,
    kTypeURL = 29,
    kTypeBundle = 31,
    kTypeRunLoop = 43,
    kTypeRunLoopSource = 44,
    kTypeRunLoopTimer = 45,
    kTypeUUID = 33,
    // Objects of the application framework (one id for all of its classes;
    // the framework tells its classes apart itself).
    kTypeFrameworkObject = 64,
};

class Object {
public:
    constexpr explicit Object(CFTypeID type, bool immortal = false)
        : mType(type), mImmortal(immortal) {}
    virtual ~Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    CFTypeID typeID() const { return mType; }
    // Called only with an object of the same type.
    virtual bool equals(const Object& other) const { return this == &other; }
    virtual CFHashCode hash() const { return reinterpret_cast<CFHashCode>(this); }
    // Appends a readable description (UTF-8); nested lines take indent levels.
    virtual void describe(std::string& out, int indent) const;

    void makeImmortal() { mImmortal = true; }
    bool immortal() const { return mImmortal; }
    std::atomic<CFIndex> mRefs{1};

private:
    CFTypeID mType;
    bool mImmortal = false;
};

} // namespace hx::cf
