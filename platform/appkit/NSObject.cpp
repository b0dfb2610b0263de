/*
 * Implements the class registry, the lenient reading of argument values, and message sending.
 * registerClass and registerMethod fill each name's permanent entry through permanentFor.
 * ScopedClass pushes a test class onto the same name's stack and pops it again. classNamed and
 * superclass lookups always read the top of a stack. performSelectorWithValues walks findMethod up
 * the superclass chain by name, checks the arity, and lets the bound invoker convert the
 * arguments; any failure logs one line. An NSObject resolves its class lazily through isa and
 * unregisters itself from the notification centre when it is destroyed.
 */
#include "platform/appkit/NSObject.h"

#include "platform/appkit/NSNotificationCenter.h"
#include "platform/appkit/NSString.h"

#include "platform/base/HXLog.h"

#include <cstdio>
#include <deque>
#include <mutex>

namespace hx::appkit {

namespace {

// Each name maps to a stack of classes: the permanent one at the bottom
// (made on first mention), scoped test classes above it. Classes are never
// freed, so an object made from a scoped class keeps a valid class after
// the scope ends.
struct Registry {
    // Every registry read and write below takes this lock, including superclass().
    std::recursive_mutex lock;
    std::map<std::string, std::vector<ClassInfo*>, std::less<>> byName;
    // Deques are used because push_back never moves existing elements, so the ClassInfo pointers
    // kept in byName and in objects' mIsa stay valid.
    std::deque<ClassInfo> permanent;
    std::deque<ClassInfo> scoped;

    // Returns the bottom entry of the stack, creating it on first mention, so operations go to the
    // permanent class even while scoped classes sit above it.
    ClassInfo& permanentFor(const std::string& name) {
        auto& stack = byName[name];
        if (stack.empty()) {
            permanent.emplace_back();
            permanent.back().name = name;
            stack.push_back(&permanent.back());
        }
        return *stack.front();
    }
    // The transparent std::less<> lets a string_view be looked up without building a string; the
    // result is null for an unknown name or an emptied stack.
    Class current(std::string_view name) {
        auto it = byName.find(name);
        return it == byName.end() || it->second.empty() ? nullptr : it->second.back();
    }
};

Registry& registry() {
    // Made on first call, so static initialisers in other files can register no matter which file
    // is initialised first.
    static Registry* r = new Registry; // outlives every static object
    return *r;
}

// Registers the root at static initialisation with an empty superName; classNamed accepts it by
// its name, since an empty superName otherwise marks an unregistered entry.
struct RootRegistration {
    RootRegistration() {
        registerClass("NSObject", "", [] { return new NSObject(); });
    }
} gRoot;

void logNotResponding(const std::string& cls, SEL sel) {
    // A null selector prints as "(null)".
    std::string line = cls + " does not respond to " + (sel ? sel : "(null)") + "\n";
    hx::log::write(line.data(), line.size());
}

} // namespace

// ---- Values

std::int32_t Value::intValue() const {
    bool ok = true;
    std::int32_t v = detail::readInt(*this, &ok);
    // A failed reading yields 0 rather than whatever the reader returned.
    return ok ? v : 0;
}
double Value::doubleValue() const {
    bool ok = true;
    double v = detail::readDouble(*this, &ok);
    return ok ? v : 0.0;
}
bool Value::boolValue() const {
    bool ok = true;
    bool v = detail::readBool(*this, &ok);
    return ok && v;
}

namespace detail {

namespace {
// A plain parameter takes a plain value, or a number, boolean, text or nil
// object read the lenient way; other objects it cannot take.
bool readableObject(id o) {
    if (!o) return true;
    CFTypeID t = CFGetTypeID(o);
    return t == CFNumberGetTypeID() || t == CFBooleanGetTypeID() || t == CFStringGetTypeID();
}
} // namespace

// Integers are clamped to the 32-bit range, so 3000000000 gives 2147483647. Reals are truncated
// toward zero (-2.7 gives -2). NaN gives 0 and still counts as read. Only nil, number, boolean and
// string objects are accepted; any other kind sets ok to false.
std::int32_t readInt(const Value& v, bool* ok) {
    switch (v.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Bool: {
        std::int64_t i = v.integer();
        return std::int32_t(i < INT32_MIN ? INT32_MIN : i > INT32_MAX ? INT32_MAX : i);
    }
    case Value::Kind::Real: {
        double r = v.real();
        // The comparison r == r is false only for NaN.
        if (!(r == r)) return 0;
        return r >= 2147483647.0 ? INT32_MAX : r <= -2147483648.0 ? INT32_MIN : std::int32_t(r);
    }
    case Value::Kind::Object:
        if (!readableObject(v.object())) break;
        return hx::appkit::intValue(v.object());
    default:
        break;
    }
    *ok = false;
    return 0;
}

// The bounds of 9.2e18 sit just below the int64 limit of about 9.22e18, so the cast never
// overflows. Number objects are read at full 64-bit width instead of through the 32-bit intValue.
std::int64_t readInt64(const Value& v, bool* ok) {
    switch (v.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Bool:
        return v.integer();
    case Value::Kind::Real: {
        double r = v.real();
        if (!(r == r)) return 0;
        return r >= 9.2e18 ? INT64_MAX : r <= -9.2e18 ? INT64_MIN : std::int64_t(r);
    }
    case Value::Kind::Object:
        if (!readableObject(v.object())) break;
        if (CFGetTypeID(v.object()) == CFNumberGetTypeID()) {
            SInt64 x = 0;
            CFNumberGetValue(static_cast<CFNumberRef>(v.object()), kCFNumberSInt64Type, &x);
            return x;
        }
        return hx::appkit::intValue(v.object());
    default:
        break;
    }
    *ok = false;
    return 0;
}

double readDouble(const Value& v, bool* ok) {
    switch (v.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Bool:
        // No NaN check is made here; a NaN real passes through unchanged.
        return double(v.integer());
    case Value::Kind::Real:
        return v.real();
    case Value::Kind::Object:
        if (!readableObject(v.object())) break;
        return hx::appkit::doubleValue(v.object());
    default:
        break;
    }
    *ok = false;
    return 0;
}

bool readBool(const Value& v, bool* ok) {
    switch (v.kind()) {
    case Value::Kind::Integer:
    case Value::Kind::Bool:
        // Any nonzero value is YES, and a NaN real also counts as YES.
        return v.integer() != 0;
    case Value::Kind::Real:
        return v.real() != 0;
    case Value::Kind::Object:
        if (!readableObject(v.object())) break;
        return hx::appkit::boolValue(v.object());
    default:
        break;
    }
    *ok = false;
    return false;
}

NSObject* asObject(id ref) {
    // Only objects carrying the framework type ID are NSObjects; the const_cast undoes the const
    // that id carries.
    if (!ref || CFGetTypeID(ref) != hx::cf::kTypeFrameworkObject) return nullptr;
    return static_cast<NSObject*>(
        const_cast<hx::cf::Object*>(static_cast<const hx::cf::Object*>(ref)));
}

} // namespace detail

// ---- Classes

int selectorArity(std::string_view sel) {
    // For example, "doKnob:" takes 1 argument, "a:b:" takes 2, and "initiallyAttached" takes 0.
    int n = 0;
    for (char c : sel)
        n += c == ':';
    return n;
}

Class ClassInfo::superclass() const {
    if (superName.empty()) return nullptr;
    std::lock_guard<std::recursive_mutex> g(registry().lock);
    // The superclass is looked up by name on each call, so a scoped class pushed under superName
    // is the one its subclasses see.
    return registry().current(superName);
}

const Method* ClassInfo::findMethod(std::string_view sel) const {
    int depth = 0;
    // The cap of 64 steps ends the walk if superclass names form a cycle, such as A under B and B
    // under A.
    for (Class c = this; c && depth < 64; c = c->superclass(), ++depth) {
        auto it = c->methods.find(sel);
        if (it != c->methods.end()) return &it->second;
    }
    return nullptr;
}

const Method* ClassInfo::findClassMethod(std::string_view sel) const {
    int depth = 0;
    for (Class c = this; c && depth < 64; c = c->superclass(), ++depth) {
        auto it = c->classMethods.find(sel);
        if (it != c->classMethods.end()) return &it->second;
    }
    return nullptr;
}

bool ClassInfo::isSubclassOf(Class other) const {
    if (!other) return false;
    int depth = 0;
    for (Class c = this; c && depth < 64; c = c->superclass(), ++depth)
        if (c == other || c->name == other->name) return true;
    return false;
}

void registerClass(const std::string& name, const std::string& superName,
                   std::function<NSObject*()> factory) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    ClassInfo& c = r.permanentFor(name);
    // An entry already holding a factory or a superclass is refused. An entry that only an
    // operation has mentioned has neither, so this call completes it.
    if (c.factory || !c.superName.empty()) {
        std::string line = "Class " + name + " registered twice\n";
        hx::log::write(line.data(), line.size());
        return;
    }
    c.superName = superName;
    c.factory = std::move(factory);
}

namespace {
void addMethod(bool classLevel, const std::string& className, const std::string& sel, Method m) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    ClassInfo& c = r.permanentFor(className);
    auto& table = classLevel ? c.classMethods : c.methods;
    // An arity that does not match the selector's colons, or a selector already in the table, is
    // refused without replacing the earlier operation.
    if (selectorArity(sel) != m.arity || table.count(sel)) {
        std::string line = "Selector " + sel + " of " + className + " refused\n";
        hx::log::write(line.data(), line.size());
        return;
    }
    table.emplace(sel, std::move(m));
}
} // namespace

void registerMethod(const std::string& className, const std::string& sel, Method m) {
    addMethod(false, className, sel, std::move(m));
}
void registerClassMethod(const std::string& className, const std::string& sel, Method m) {
    addMethod(true, className, sel, std::move(m));
}

ScopedClass::ScopedClass(ClassInfo info) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    // Scoped entries are never erased, so objects whose mIsa points here keep a valid class after
    // the scope ends.
    r.scoped.push_back(std::move(info));
    ClassInfo* c = &r.scoped.back();
    r.byName[c->name].push_back(c);
    mClass = c;
}

ScopedClass::~ScopedClass() {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    // This removes that exact pointer wherever it sits, so nested scopes destroyed out of order
    // each remove only their own class.
    auto& stack = r.byName[mClass->name];
    for (auto it = stack.begin(); it != stack.end(); ++it)
        if (*it == mClass) {
            stack.erase(it);
            break;
        }
}

Class classNamed(std::string_view name) {
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> g(r.lock);
    Class c = r.current(name);
    // A name only mentioned by operations (never registered) is no class.
    return c && (c->factory || !c->superName.empty() || c->name == "NSObject") ? c : nullptr;
}

Class NSClassFromString(CFStringRef name) {
    // A non-string name yields no class.
    if (CFGetTypeID(name) != CFStringGetTypeID()) return nullptr;
    return classNamed(utf8String(name));
}

Ref<CFStringRef> NSStringFromClass(Class cls) {
    return cls ? stringWithUTF8(cls->name) : Ref<CFStringRef>();
}

NSObject* alloc(Class cls) {
    // A class has no factory when it is abstract or not default-constructible.
    if (!cls || !cls->factory) return nullptr;
    NSObject* o = cls->factory();
    // The class passed in is stored, so an object made from a scoped class keeps that class after
    // the scope ends.
    if (o) o->mIsa = cls;
    return o;
}

NSObject* allocInit(Class cls) {
    NSObject* o = alloc(cls);
    // Releasing drops the only reference, so the object is freed.
    if (o && !o->init()) {
        o->release();
        return nullptr;
    }
    return o;
}

NSObject* allocInit(std::string_view className) {
    return allocInit(classNamed(className));
}

// ---- Messages

std::string classNameOf(id object) {
    if (!object) return "nil";
    // An NSObject's own class wins. CFBoolean also reports as "NSNumber", and any other CF type
    // falls back to "NSObject".
    if (NSObject* o = detail::asObject(object)) return o->className();
    CFTypeID t = CFGetTypeID(object);
    if (t == CFStringGetTypeID()) return "NSString";
    if (t == CFNumberGetTypeID()) return "NSNumber";
    if (t == CFBooleanGetTypeID()) return "NSNumber";
    if (t == CFDictionaryGetTypeID()) return "NSDictionary";
    if (t == CFArrayGetTypeID()) return "NSArray";
    if (t == CFDataGetTypeID()) return "NSData";
    if (t == CFURLGetTypeID()) return "NSURL";
    return "NSObject";
}

bool respondsToSelector(id object, SEL sel) {
    NSObject* o = detail::asObject(object);
    // CF values are never NSObjects here, so they respond to nothing.
    return o && sel && o->isa() && o->isa()->findMethod(sel);
}

bool classRespondsToSelector(Class cls, SEL sel) {
    return cls && sel && cls->findClassMethod(sel);
}

bool isKindOfClass(id object, Class cls) {
    NSObject* o = detail::asObject(object);
    return o && o->isKindOfClass(cls);
}

bool isMemberOfClass(id object, Class cls) {
    NSObject* o = detail::asObject(object);
    return o && o->isMemberOfClass(cls);
}

Value performSelectorWithValues(id object, SEL sel, const Value* args, std::size_t n) {
    // A nil receiver answers Value() and logs nothing.
    if (!object) return Value();
    NSObject* o = detail::asObject(object);
    const Method* m = o && sel && o->isa() ? o->isa()->findMethod(sel) : nullptr;
    Value result;
    // A wrong argument count and an argument the invoker refuses are logged the same way; in both
    // cases the member is not called.
    if (!m || std::size_t(m->arity) != n || !m->invoke(o, args, n, &result)) {
        logNotResponding(classNameOf(object), sel);
        return Value();
    }
    return result;
}

Value performClassSelectorWithValues(Class cls, SEL sel, const Value* args, std::size_t n) {
    if (!cls) return Value();
    const Method* m = sel ? cls->findClassMethod(sel) : nullptr;
    Value result;
    // Class-level invokers run with a null self.
    if (!m || std::size_t(m->arity) != n || !m->invoke(nullptr, args, n, &result)) {
        logNotResponding(cls->name, sel);
        return Value();
    }
    return result;
}

// ---- NSObject

NSObject::NSObject() : hx::cf::Object(hx::cf::kTypeFrameworkObject) {}

NSObject::~NSObject() {
    // Observers are not retained: a destroyed one is unregistered.
    NSNotificationCenter::forgetObject(this);
}

Class NSObject::isa() const {
    // This covers objects constructed without alloc. Once found, the class is cached for good; if
    // the name is unregistered, mIsa stays null and the lookup is retried on every call.
    if (!mIsa) mIsa = classNamed(hxDefaultClassName());
    return mIsa;
}

std::string NSObject::className() const {
    Class c = isa();
    // The default name is used when no class is registered under it.
    return c ? c->name : hxDefaultClassName();
}

bool NSObject::isKindOfClass(Class cls) const {
    Class c = isa();
    return c && c->isSubclassOf(cls);
}

bool NSObject::isMemberOfClass(Class cls) const {
    Class c = isa();
    // This compares pointers, so unlike isKindOfClass, a scoped class and a permanent class of the
    // same name differ here.
    return c && cls && c == cls;
}

bool NSObject::respondsToSelector(SEL sel) const {
    return hx::appkit::respondsToSelector(this, sel);
}

void NSObject::describe(std::string& out, int) const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
    out += "<" + className() + ": " + buf + ">";
}

} // namespace hx::appkit
