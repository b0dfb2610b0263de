// Reference-counted heap objects of the core library, declared once for both
// of its builds (the user build in namespace Core, the kernel build in
// namespace QnKernel).
//
// An Object starts with count 0: whoever creates it takes the first
// reference with retain, and the release that takes the count to 0 (or
// below) deletes it, unless a delete hook decides otherwise. A copy takes
// neither the count nor the hook. ObjectVar holds exactly one reference to
// a non-null object. Class allocation goes through the build's memory
// functions and reports exhaustion with null, not a throw.
//
// Each build's object header includes this file with QN_CORE_NS naming the
// build's namespace. No include guard: one translation unit may hold both
// builds; the including header has one.

namespace QN_CORE_NS {

class Object {
public:
    // Decides on every release, given the new count, whether to delete.
    typedef bool (*DeleteHook)(Object*, int32_t newCount);

    Object();
    Object(const Object&);
    Object& operator=(const Object&);
    // The build's consistency check sees a count other than 0.
    virtual ~Object();

    virtual qn_int64 compare(Object const* other) const;
    virtual qn_int64 hashValue() const;

    int32_t retain();
    int32_t release();
    int32_t releaseNoDelete();
    int32_t refCount() const { return __atomic_load_n(&mRefCounter, __ATOMIC_SEQ_CST); }

    void setDeleteHook(DeleteHook hook) { mpDeleteHook = hook; }
    // A hook for objects that release must never delete.
    static bool NoDeleteOnZeroCallback(Object*, int32_t);

    static void* operator new(std::size_t size) noexcept;
    static void* operator new[](std::size_t size) noexcept;
    static void operator delete(void* p) noexcept;
    static void operator delete[](void* p) noexcept;
    static void operator delete(void* p, std::size_t) noexcept;
    static void operator delete[](void* p, std::size_t) noexcept;
    static void* operator new(std::size_t, void* p) noexcept { return p; }
    static void operator delete(void*, void*) noexcept {}

protected:
    int32_t mRefCounter;
    DeleteHook mpDeleteHook;
};

class ObjectVar {
public:
    ObjectVar() : mpObject(nullptr) {}
    ObjectVar(Object* o);
    ObjectVar(const ObjectVar& other);
    ObjectVar(ObjectVar&& other) noexcept;
    ~ObjectVar();

    Object* getObject() const { return mpObject; }

    ObjectVar& operator=(Object* o);
    ObjectVar& operator=(const ObjectVar& other);
    ObjectVar& operator=(ObjectVar&& other) noexcept;
    ObjectVar& move(ObjectVar& other);

private:
    Object* mpObject;
};

} // namespace QN_CORE_NS
