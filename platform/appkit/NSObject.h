// The application framework's object model.
//
// An NSObject is a CF object (type hx::cf::kTypeFrameworkObject), so `id` is
// CFTypeRef: CFRetain, CFRelease, CFEqual and CFCopyDescription work on it,
// and CF containers hold it. Foundation values are CF's property-list
// objects; NSURL is CF's URL.
//
// Classes register by name with a superclass, a factory and their
// operations under the exact selector text ("doKnob:"), each registration
// beside its C++ member:
//
//     class QnKnob : public NSControl {
//         HX_OBJECT(QnKnob, NSControl)
//     public:
//         void doKnob(id sender);
//         static bool initiallyAttached();
//     };
//     HX_CLASS(QnKnob)                    // in QnKnob.cpp
//     void QnKnob::doKnob(id sender) { ... }
//     HX_METHOD(QnKnob, "doKnob:", doKnob)
//     HX_CLASS_METHOD(QnKnob, "initiallyAttached", initiallyAttached)
//
// Operations are looked up by text on the object's class, then up the
// superclasses (by name, so a scoped test class under a superclass name is
// seen by its subclasses too). One bound to a virtual member reaches the
// override. performSelector converts its arguments to the member's
// parameter types; an operation the object lacks, or an argument its member
// cannot take, logs "<class> does not respond to <selector>" and does
// nothing.
//
// Everything here runs on the main thread, like the framework it stands in
// for; the registry itself is safe to fill from static initialisers.
#pragma once

#include "platform/cf/CoreFoundation.h"
#include "platform/cf/HXCFObject.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

typedef CFTypeRef id;
typedef const char* SEL; // the selector's exact text
typedef bool BOOL;
#ifndef YES
#define YES true
#define NO false
#endif
#ifndef nil
#define nil nullptr
#endif

typedef double CGFloat;
typedef long NSInteger;
typedef unsigned long NSUInteger;
typedef double NSTimeInterval;

struct NSPoint {
    CGFloat x = 0;
    CGFloat y = 0;
    bool operator==(const NSPoint&) const = default;
};
struct NSSize {
    CGFloat width = 0;
    CGFloat height = 0;
    bool operator==(const NSSize&) const = default;
};
struct NSRect {
    NSPoint origin;
    NSSize size;
    bool operator==(const NSRect&) const = default;
};
inline NSPoint NSMakePoint(CGFloat x, CGFloat y) {
    return NSPoint{x, y};
}
inline NSSize NSMakeSize(CGFloat w, CGFloat h) {
    return NSSize{w, h};
}
inline NSRect NSMakeRect(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
    return NSRect{{x, y}, {w, h}};
}
inline const NSRect NSZeroRect{};
inline const NSSize NSZeroSize{};
inline const NSPoint NSZeroPoint{};
inline CGFloat NSMinX(const NSRect& r) {
    return r.origin.x;
}
inline CGFloat NSMinY(const NSRect& r) {
    return r.origin.y;
}
inline CGFloat NSMaxX(const NSRect& r) {
    return r.origin.x + r.size.width;
}
inline CGFloat NSMaxY(const NSRect& r) {
    return r.origin.y + r.size.height;
}
inline CGFloat NSWidth(const NSRect& r) {
    return r.size.width;
}
inline CGFloat NSHeight(const NSRect& r) {
    return r.size.height;
}
inline bool NSIsEmptyRect(const NSRect& r) {
    return !(r.size.width > 0 && r.size.height > 0);
}

namespace hx::appkit {

class NSObject;
struct ClassInfo;
typedef const ClassInfo* Class;

// ---- Owning references

// Holds one reference and releases it when it goes (the framework's
// autoreleased results are handed out as these).
template <class T> class Ref {
public:
    Ref() = default;
    explicit Ref(T ref) : mRef(ref) {}
    ~Ref() { reset(); }
    Ref(const Ref& o) : mRef(o.mRef) {
        if (mRef) CFRetain(mRef);
    }
    Ref& operator=(const Ref& o) {
        if (this != &o) {
            if (o.mRef) CFRetain(o.mRef);
            reset(o.mRef);
        }
        return *this;
    }
    Ref(Ref&& o) noexcept : mRef(o.mRef) { o.mRef = nullptr; }
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) {
            reset(o.mRef);
            o.mRef = nullptr;
        }
        return *this;
    }
    // Takes a reference of its own.
    static Ref retained(T ref) {
        if (ref) CFRetain(ref);
        return Ref(ref);
    }
    T get() const { return mRef; }
    operator T() const { return mRef; }
    T operator->() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }
    // Hands the reference to the caller.
    T release() {
        T r = mRef;
        mRef = nullptr;
        return r;
    }
    void reset(T ref = nullptr) {
        if (mRef) CFRelease(mRef);
        mRef = ref;
    }

private:
    T mRef = nullptr;
};

// ---- Values passed to and answered by operations

// One argument or result of performSelector: an object (or nil), a plain
// number, a boolean, geometry, a C text or a pointer.
class Value {
public:
    enum class Kind { None, Object, Integer, Real, Bool, Point, Size, Rect, CText, Pointer };

    Value() = default;
    Value(std::nullptr_t) : mKind(Kind::Object) {}
    Value(id object) : mKind(Kind::Object), mPointer(object) {}
    template <class T, class = std::enable_if_t<std::is_convertible_v<T*, const hx::cf::Object*>>>
    Value(T* object) : mKind(Kind::Object), mPointer(static_cast<const hx::cf::Object*>(object)) {}
    Value(const char* text) : mKind(Kind::CText), mPointer(text) {}
    Value(bool v) : mKind(Kind::Bool), mInteger(v) {}
    template <class T,
              class = std::enable_if_t<(std::is_integral_v<T> && !std::is_same_v<T, bool>) ||
                                       std::is_enum_v<T>>>
    Value(T v) : mKind(Kind::Integer), mInteger(static_cast<std::int64_t>(v)) {}
    Value(double v) : mKind(Kind::Real), mReal(v) {}
    Value(float v) : mKind(Kind::Real), mReal(v) {}
    Value(NSPoint p) : mKind(Kind::Point), mRect{p, {}} {}
    Value(NSSize s) : mKind(Kind::Size), mRect{{}, s} {}
    Value(NSRect r) : mKind(Kind::Rect), mRect(r) {}
    // A pointer that is not an object (a buffer, a record).
    static Value pointer(const void* p) {
        Value v;
        v.mKind = Kind::Pointer;
        v.mPointer = p;
        return v;
    }

    Kind kind() const { return mKind; }
    bool isNone() const { return mKind == Kind::None; }
    // The object, or nil for any other kind.
    id object() const { return mKind == Kind::Object ? mPointer : nullptr; }
    const char* ctext() const {
        return mKind == Kind::CText ? static_cast<const char*>(mPointer) : nullptr;
    }
    const void* rawPointer() const { return mPointer; }
    std::int64_t integer() const { return mInteger; }
    double real() const { return mReal; }
    const NSRect& geometry() const { return mRect; }

    // The plain readings (a number object or text read the lenient way);
    // 0, 0.0 or NO for what has none.
    std::int32_t intValue() const;
    double doubleValue() const;
    bool boolValue() const;

private:
    Kind mKind = Kind::None;
    const void* mPointer = nullptr;
    std::int64_t mInteger = 0;
    double mReal = 0;
    NSRect mRect{};
};

// ---- Operations

// A bound operation: converts the arguments and calls the member. Answers
// false (calling nothing) when an argument cannot be taken.
using Invoker =
    std::function<bool(NSObject* self, const Value* args, std::size_t n, Value* result)>;

struct Method {
    int arity = 0;
    Invoker invoke;
};

// What a registration names: the class, its superclass, the factory that
// makes an object with its fields at their defaults, and the operations.
struct ClassInfo {
    std::string name;
    std::string superName; // empty for the root
    std::function<NSObject*()> factory;
    std::map<std::string, Method, std::less<>> methods;
    std::map<std::string, Method, std::less<>> classMethods;

    // The class now registered under superName (null for none).
    Class superclass() const;
    // Looks up the operation here, then up the superclasses.
    const Method* findMethod(std::string_view sel) const;
    const Method* findClassMethod(std::string_view sel) const;
    bool isSubclassOf(Class other) const; // or the same class
};

// The number of arguments a selector text takes (its colons).
int selectorArity(std::string_view sel);

// ---- Argument conversion

namespace detail {

std::int32_t readInt(const Value& v, bool* ok);
std::int64_t readInt64(const Value& v, bool* ok);
double readDouble(const Value& v, bool* ok);
bool readBool(const Value& v, bool* ok);
NSObject* asObject(id ref);

template <class T> struct Convert;

// The CF type a reference type names (CFStringRef, CFDictionaryRef, ...).
template <class U> struct CFTypeOf { static constexpr bool known = false; };
#define HX_CF_TYPE_OF(Struct, GetTypeID)                                                           \
    template <> struct CFTypeOf<Struct> {                                                          \
        static constexpr bool known = true;                                                        \
        static CFTypeID typeID() { return GetTypeID(); }                                           \
    };
HX_CF_TYPE_OF(HXCFString, CFStringGetTypeID)
HX_CF_TYPE_OF(HXCFNumber, CFNumberGetTypeID)
HX_CF_TYPE_OF(HXCFBoolean, CFBooleanGetTypeID)
HX_CF_TYPE_OF(HXCFData, CFDataGetTypeID)
HX_CF_TYPE_OF(HXCFArray, CFArrayGetTypeID)
HX_CF_TYPE_OF(HXCFDictionary, CFDictionaryGetTypeID)
HX_CF_TYPE_OF(HXCFURL, CFURLGetTypeID)
#undef HX_CF_TYPE_OF

template <class R> constexpr bool isObjectPointer() {
    if constexpr (!std::is_pointer_v<R>)
        return false;
    else {
        using U = std::remove_cv_t<std::remove_pointer_t<R>>;
        return std::is_same_v<R, id> || std::is_convertible_v<U*, const hx::cf::Object*> ||
               CFTypeOf<U>::known;
    }
}

template <class T> bool convert(const Value& v, T& out) {
    return Convert<T>::from(v, out);
}

template <class T> struct Convert {
    static bool from(const Value& v, T& out) {
        if constexpr (std::is_same_v<T, bool>) {
            bool ok = true;
            out = readBool(v, &ok);
            return ok;
        } else if constexpr (std::is_floating_point_v<T>) {
            bool ok = true;
            out = static_cast<T>(readDouble(v, &ok));
            return ok;
        } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
            bool ok = true;
            if constexpr (sizeof(T) > 4)
                out = static_cast<T>(readInt64(v, &ok));
            else
                out = static_cast<T>(readInt(v, &ok));
            return ok;
        } else if constexpr (std::is_same_v<T, NSRect>) {
            if (v.kind() != Value::Kind::Rect) return false;
            out = v.geometry();
            return true;
        } else if constexpr (std::is_same_v<T, NSPoint>) {
            if (v.kind() != Value::Kind::Point) return false;
            out = v.geometry().origin;
            return true;
        } else if constexpr (std::is_same_v<T, NSSize>) {
            if (v.kind() != Value::Kind::Size) return false;
            out = v.geometry().size;
            return true;
        } else if constexpr (std::is_same_v<T, const char*>) {
            if (v.kind() == Value::Kind::CText) {
                out = v.ctext();
                return true;
            }
            if (v.kind() == Value::Kind::Object && !v.object()) {
                out = nullptr;
                return true;
            }
            return false;
        } else if constexpr (std::is_same_v<T, id>) {
            if (v.kind() != Value::Kind::Object) return false;
            out = v.object();
            return true;
        } else if constexpr (std::is_pointer_v<T>) {
            using U = std::remove_cv_t<std::remove_pointer_t<T>>;
            if constexpr (std::is_convertible_v<U*, NSObject*>) {
                if (v.kind() != Value::Kind::Object) return false;
                if (!v.object()) {
                    out = nullptr;
                    return true;
                }
                NSObject* o = asObject(v.object());
                U* u = o ? dynamic_cast<U*>(o) : nullptr;
                if (!u) return false;
                out = u;
                return true;
            } else if constexpr (CFTypeOf<U>::known) {
                // A CF type (CFStringRef, CFDictionaryRef, ...): nil or one
                // of that type.
                if (v.kind() != Value::Kind::Object) return false;
                if (v.object() && CFGetTypeID(v.object()) != CFTypeOf<U>::typeID()) return false;
                out = static_cast<T>(const_cast<void*>(v.object()));
                return true;
            } else {
                if (v.kind() != Value::Kind::Pointer && v.kind() != Value::Kind::CText &&
                    !(v.kind() == Value::Kind::Object && !v.object()))
                    return false;
                out = static_cast<T>(const_cast<void*>(v.rawPointer()));
                return true;
            }
        } else {
            static_assert(sizeof(T) == 0, "performSelector cannot pass this parameter type");
            return false;
        }
    }
};

template <class R> Value toValue(R r) {
    if constexpr (std::is_enum_v<R>)
        return Value(static_cast<std::int64_t>(r));
    else if constexpr (std::is_same_v<R, const char*>)
        return Value(r);
    else if constexpr (isObjectPointer<R>())
        return Value(static_cast<id>(r));
    else if constexpr (std::is_pointer_v<R>)
        return Value::pointer(r);
    else
        return Value(r);
}

template <class... P, std::size_t... I>
bool convertAll(const Value* args, std::tuple<std::decay_t<P>...>& out, std::index_sequence<I...>) {
    return (convert(args[I], std::get<I>(out)) && ...);
}

template <class C, class R, class... P, class F> Method bindMemberWith(F fn) {
    Method m;
    m.arity = int(sizeof...(P));
    m.invoke = [fn](NSObject* self, const Value* args, std::size_t n, Value* result) {
        C* target = dynamic_cast<C*>(self);
        if (!target || n != sizeof...(P)) return false;
        std::tuple<std::decay_t<P>...> a;
        if (!convertAll<P...>(args, a, std::index_sequence_for<P...>{})) return false;
        if constexpr (std::is_void_v<R>) {
            std::apply([&](auto&&... x) { (target->*fn)(x...); }, a);
            if (result) *result = Value();
        } else {
            Value r = toValue<R>(std::apply([&](auto&&... x) { return (target->*fn)(x...); }, a));
            if (result) *result = r;
        }
        return true;
    };
    return m;
}
template <class C, class R, class... P> Method bindMember(R (C::*fn)(P...)) {
    return bindMemberWith<C, R, P...>(fn);
}
template <class C, class R, class... P> Method bindMember(R (C::*fn)(P...) const) {
    return bindMemberWith<C, R, P...>(fn);
}

template <class R, class... P> Method bindFunction(R (*fn)(P...)) {
    Method m;
    m.arity = int(sizeof...(P));
    m.invoke = [fn](NSObject*, const Value* args, std::size_t n, Value* result) {
        if (n != sizeof...(P)) return false;
        std::tuple<std::decay_t<P>...> a;
        if (!convertAll<P...>(args, a, std::index_sequence_for<P...>{})) return false;
        if constexpr (std::is_void_v<R>) {
            std::apply(fn, a);
            if (result) *result = Value();
        } else {
            Value r = toValue<R>(std::apply(fn, a));
            if (result) *result = r;
        }
        return true;
    };
    return m;
}

} // namespace detail

// ---- The registry

// Registers (or completes) the permanent class under name. The superclass
// is named, so classes may register in any order.
void registerClass(const std::string& name, const std::string& superName,
                   std::function<NSObject*()> factory);
// Adds an operation to the permanent class under className (made on first
// mention). The selector's colons must match the member's parameters; a
// mismatch or a second registration of the text is refused and logged.
void registerMethod(const std::string& className, const std::string& sel, Method m);
void registerClassMethod(const std::string& className, const std::string& sel, Method m);

// A class definition built in code (tests): name, superclass, factory and
// operations.
template <class T> class ClassDef {
public:
    ClassDef(std::string name, std::string superName) {
        mInfo.name = std::move(name);
        mInfo.superName = std::move(superName);
        if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>)
            mInfo.factory = [] { return static_cast<NSObject*>(new T()); };
    }
    template <class F> ClassDef&& method(const std::string& sel, F fn) && {
        mInfo.methods[sel] = detail::bindMember(fn);
        return std::move(*this);
    }
    template <class F> ClassDef&& classMethod(const std::string& sel, F fn) && {
        mInfo.classMethods[sel] = detail::bindFunction(fn);
        return std::move(*this);
    }
    ClassInfo take() && { return std::move(mInfo); }

private:
    ClassInfo mInfo;
};

// Puts a class under a registered name for its lifetime (a test's own
// class), restoring the earlier one after. Objects made meanwhile keep
// their class.
class ScopedClass {
public:
    template <class T> ScopedClass(ClassDef<T>&& def) : ScopedClass(std::move(def).take()) {}
    explicit ScopedClass(ClassInfo info);
    ~ScopedClass();
    ScopedClass(const ScopedClass&) = delete;
    ScopedClass& operator=(const ScopedClass&) = delete;
    Class cls() const { return mClass; }

private:
    Class mClass;
};

Class NSClassFromString(CFStringRef name);
Class classNamed(std::string_view name);
// The class's name as a string the caller releases... as a Ref.
Ref<CFStringRef> NSStringFromClass(Class cls);

// Makes an object of the class with its fields at their defaults (the
// factory), not yet initialised; nil for a null class or one without a
// factory.
NSObject* alloc(Class cls);
// alloc then init: nil (nothing leaked) when init answers false.
NSObject* allocInit(Class cls);
NSObject* allocInit(std::string_view className);

// ---- Messages

// The class name of any object: an NSObject's class, or the framework's
// name for a CF value ("NSString", "NSNumber", "NSDictionary", ...).
std::string classNameOf(id object);
bool respondsToSelector(id object, SEL sel);
bool classRespondsToSelector(Class cls, SEL sel);
bool isKindOfClass(id object, Class cls);
bool isMemberOfClass(id object, Class cls);

// Sends sel with the arguments; answers the member's result (Value() for
// none). nil receives everything and answers nothing. A missing operation
// or an argument the member cannot take logs one line and calls nothing.
Value performSelectorWithValues(id object, SEL sel, const Value* args, std::size_t n);
Value performClassSelectorWithValues(Class cls, SEL sel, const Value* args, std::size_t n);

template <class... A> Value performSelector(id object, SEL sel, A&&... args) {
    static_assert(sizeof...(A) <= 5, "at most five arguments");
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(args))..., Value()};
    return performSelectorWithValues(object, sel, values, sizeof...(A));
}
template <class... A> Value performClassSelector(Class cls, SEL sel, A&&... args) {
    static_assert(sizeof...(A) <= 5, "at most five arguments");
    const Value values[sizeof...(A) + 1] = {Value(std::forward<A>(args))..., Value()};
    return performClassSelectorWithValues(cls, sel, values, sizeof...(A));
}

// ---- NSObject

class NSObject : public hx::cf::Object {
public:
    static constexpr const char* kClassName = "NSObject";
    NSObject();
    ~NSObject() override;

    // Second phase of creation; false makes the creation answer nil.
    virtual bool init() { return true; }

    Class isa() const;
    std::string className() const;
    bool isKindOfClass(Class cls) const;
    bool isMemberOfClass(Class cls) const;
    bool respondsToSelector(SEL sel) const;
    template <class... A> Value performSelector(SEL sel, A&&... args) {
        return hx::appkit::performSelector(this, sel, std::forward<A>(args)...);
    }

    NSObject* retain() {
        CFRetain(this);
        return this;
    }
    void release() { CFRelease(this); }

    // "<ClassName: 0x...>" by default.
    void describe(std::string& out, int indent) const override;

    // The name of the C++ class's own registration (HX_OBJECT), used when
    // the object was made without the registry.
    virtual const char* hxDefaultClassName() const { return kClassName; }

private:
    friend NSObject* alloc(Class cls);
    mutable Class mIsa = nullptr;
};

// The object behind an id when it is an NSObject, else null.
inline NSObject* asNSObject(id ref) {
    return detail::asObject(ref);
}
template <class T> T* objectAs(id ref) {
    return dynamic_cast<T*>(detail::asObject(ref));
}

// ---- Registration helpers, one beside each member

struct StaticRegistration {
    template <class F> explicit StaticRegistration(F f) { f(); }
};

} // namespace hx::appkit

// In the class body: its registered name and superclass.
#define HX_OBJECT(Cls, Super)                                                                      \
public:                                                                                            \
    static constexpr const char* kClassName = #Cls;                                                \
    using super = Super;                                                                           \
    const char* hxDefaultClassName() const override {                                              \
        return kClassName;                                                                         \
    }                                                                                              \
                                                                                                   \
private:

#define HX_REG_CONCAT2(a, b) a##b
#define HX_REG_CONCAT(a, b) HX_REG_CONCAT2(a, b)

// In a source file: the class's registration (name, superclass, factory).
#define HX_CLASS(Cls)                                                                              \
    static const ::hx::appkit::StaticRegistration HX_REG_CONCAT(hxClassReg_, __LINE__)([] {        \
        std::function<::hx::appkit::NSObject*()> factory;                                          \
        if constexpr (std::is_default_constructible_v<Cls> && !std::is_abstract_v<Cls>)            \
            factory = [] { return static_cast<::hx::appkit::NSObject*>(new Cls()); };              \
        ::hx::appkit::registerClass(Cls::kClassName, Cls::super::kClassName, factory);             \
    });

// Beside the member: registers it under its exact selector text.
#define HX_METHOD(Cls, Sel, Member)                                                                \
    static const ::hx::appkit::StaticRegistration HX_REG_CONCAT(hxMethodReg_, __LINE__)([] {       \
        ::hx::appkit::registerMethod(Cls::kClassName, Sel,                                         \
                                     ::hx::appkit::detail::bindMember(&Cls::Member));              \
    });

// Beside the static member: a class-level operation.
#define HX_CLASS_METHOD(Cls, Sel, Member)                                                          \
    static const ::hx::appkit::StaticRegistration HX_REG_CONCAT(hxClassMethodReg_, __LINE__)([] {  \
        ::hx::appkit::registerClassMethod(Cls::kClassName, Sel,                                    \
                                          ::hx::appkit::detail::bindFunction(&Cls::Member));       \
    });
