// Reference-counted objects of both builds of the core library, compiled once
// per build (see QnMessaging.cpp for QN_CORE_NS and QN_CORE_HEADER). The
// binding supplies the memory (memoryAlloc, memoryFree) and the check
// (coreCheck: the kernel build logs an assertion line, the user build is
// silent).
#include QN_CORE_HEADER

namespace QN_CORE_NS {

#define QN_OBJECT_CHECK(e) coreCheck((e), #e, __FILE__, __LINE__)

Object::Object() : mRefCounter(0), mpDeleteHook(nullptr) {}

Object::Object(const Object&) : mRefCounter(0), mpDeleteHook(nullptr) {}

Object& Object::operator=(const Object&) {
    return *this;
}

Object::~Object() {
    QN_OBJECT_CHECK(mRefCounter == 0);
}

qn_int64 Object::compare(Object const*) const {
    return 0;
}

qn_int64 Object::hashValue() const {
    return 0;
}

int32_t Object::retain() {
    return __atomic_add_fetch(&mRefCounter, 1, __ATOMIC_SEQ_CST);
}

int32_t Object::release() {
    // Read the hook before letting go of our reference: once the count drops,
    // another thread's release may delete the object.
    const DeleteHook hook = mpDeleteHook;
    const int32_t value = __atomic_sub_fetch(&mRefCounter, 1, __ATOMIC_SEQ_CST);
    QN_OBJECT_CHECK(value >= 0);
    const bool destroy = hook ? hook(this, value) : value <= 0;
    if (destroy) delete this;
    return value;
}

int32_t Object::releaseNoDelete() {
    const int32_t value = __atomic_sub_fetch(&mRefCounter, 1, __ATOMIC_SEQ_CST);
    QN_OBJECT_CHECK(value >= 0);
    return value;
}

bool Object::NoDeleteOnZeroCallback(Object*, int32_t) {
    return false;
}

void* Object::operator new(std::size_t size) noexcept {
    return memoryAlloc(size);
}
void* Object::operator new[](std::size_t size) noexcept {
    return memoryAlloc(size);
}
void Object::operator delete(void* p) noexcept {
    memoryFree(p);
}
void Object::operator delete[](void* p) noexcept {
    memoryFree(p);
}
void Object::operator delete(void* p, std::size_t) noexcept {
    memoryFree(p);
}
void Object::operator delete[](void* p, std::size_t) noexcept {
    memoryFree(p);
}

#undef QN_OBJECT_CHECK

ObjectVar::ObjectVar(Object* o) : mpObject(o) {
    if (o) o->retain();
}

ObjectVar::ObjectVar(const ObjectVar& other) : mpObject(other.mpObject) {
    if (mpObject) mpObject->retain();
}

ObjectVar::ObjectVar(ObjectVar&& other) noexcept : mpObject(other.mpObject) {
    other.mpObject = nullptr;
}

ObjectVar::~ObjectVar() {
    if (mpObject) mpObject->release();
}

ObjectVar& ObjectVar::operator=(Object* o) {
    if (o == mpObject) return *this;
    // Take the new object before letting go of the old one: the old object
    // may hold the only other reference to the new one (walking a chain with
    // v = next).
    if (o) o->retain();
    Object* old = mpObject;
    mpObject = o;
    if (old) old->release();
    return *this;
}

ObjectVar& ObjectVar::operator=(const ObjectVar& other) {
    return *this = other.mpObject;
}

ObjectVar& ObjectVar::operator=(ObjectVar&& other) noexcept {
    return move(other);
}

ObjectVar& ObjectVar::move(ObjectVar& other) {
    if (&other == this) {
        // Moving a holder into itself gives its reference up.
        Object* o = mpObject;
        mpObject = nullptr;
        if (o) o->release();
        return *this;
    }
    // Take the pointer first, then release the old object (which may own
    // `other`).
    Object* incoming = other.mpObject;
    other.mpObject = nullptr;
    Object* old = mpObject;
    mpObject = incoming;
    if (old) old->release();
    return *this;
}

} // namespace QN_CORE_NS
