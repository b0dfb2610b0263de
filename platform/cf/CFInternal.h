// The object model behind the CF calls (private to platform/cf).
//
// The object base itself is public (HXCFObject.h).
#pragma once

#include <sys/stat.h>

#include "platform/cf/CFArray.h"
#include "platform/cf/CFData.h"
#include "platform/cf/CFDate.h"
#include "platform/cf/CFDictionary.h"
#include "platform/cf/CFNumber.h"
#include "platform/cf/CFString.h"
#include "platform/cf/CFURL.h"
#include "platform/cf/HXCFObject.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace hx::cf {

inline const Object* object(CFTypeRef ref) {
    return static_cast<const Object*>(ref);
}

// The object as T when ref names one, else null.
template <class T> T* as(CFTypeRef ref) {
    const Object* o = object(ref);
    return o && o->typeID() == T::kTypeID ? static_cast<T*>(const_cast<Object*>(o)) : nullptr;
}
// The object as T when ref names a changeable one, else null.
template <class T> T* asMutable(CFTypeRef ref) {
    T* t = as<T>(ref);
    return t && t->mMutable ? t : nullptr;
}

std::string describe(CFTypeRef ref);

// ---- Strings (CFString.cpp, CFStringEncoding.cpp, CFStringFormat.cpp)

bool decodeUtf8(const char* bytes, std::size_t n, std::u16string& out);
bool decodeBytes(const UInt8* bytes, std::size_t n, CFStringEncoding encoding, std::u16string& out);
// Appends c (a code point) in the encoding; false when it has no form there.
bool encodeCodePoint(char32_t c, CFStringEncoding encoding, std::string& out);
void appendUtf8(std::u16string_view text, std::string& out); // lone surrogates as U+FFFD
bool isSupportedEncoding(CFStringEncoding encoding);
// printf with %@; %s arguments are UTF-8 (MacRoman when not valid UTF-8).
std::string formatUtf8(const std::string& format, va_list args);

CFStringRef makeString(std::u16string text, bool isMutable = false);
CFStringRef stringFromUtf8(const std::string& text); // null when not UTF-8
std::string utf8(CFStringRef s);                     // empty for a non-string
const std::u16string* chars(CFTypeRef s);            // null for a non-string

// ---- Numbers

CFNumberRef makeInteger(std::int64_t v);
CFNumberRef makeReal(double v);
// True for an integer-typed number, whose value is then in *v.
bool integerValue(CFNumberRef n, std::int64_t* v);
bool realValue(CFNumberRef n, double* v);

// ---- URLs (CFURL.cpp)

CFURLRef makeFileURL(const std::string& otherPath, bool isDirectory);
std::string urlPath(CFURLRef url); // the other system's path, empty for a non-URL

// ---- Property lists (CFPropertyList.cpp)

// Parses an XML document; null with a reason when it is refused.
CFPropertyListRef readPropertyList(const std::uint8_t* bytes, std::size_t n,
                                   CFOptionFlags mutability, std::string* why);
// Writes the XML document; false when the tree is not a property list.
bool writePropertyList(CFPropertyListRef plist, std::string& out);
// The text of a dictionary's values as the writer wrote them, by value
// object (each held): a value written again is copied, not written afresh.
// Only for values that never change (immutable trees).
class KeptValueTexts {
public:
    KeptValueTexts() = default;
    KeptValueTexts(const KeptValueTexts&) = delete;
    KeptValueTexts& operator=(const KeptValueTexts&) = delete;
    ~KeptValueTexts();
    void clear();

private:
    friend bool writePropertyList(CFDictionaryRef, std::string&, KeptValueTexts&);
    std::map<CFTypeRef, std::string> mTexts;
};
// Writes a dictionary's document, byte for byte as writePropertyList does,
// taking each top-level value's text from `kept` when it holds that value
// object; afterwards `kept` holds the texts of this dictionary's values only.
bool writePropertyList(CFDictionaryRef dict, std::string& out, KeptValueTexts& kept);
CFPropertyListRef deepCopy(CFPropertyListRef plist, CFOptionFlags mutability, int depth = 0);
// The date a property list's <date> text names; null when it is not of the
// form "YYYY-MM-DDTHH:MM:SSZ" or names no day.
CFDateRef dateFromText(const std::string& text);
// True when the writer can write the value as one entry of a dictionary.
bool writableInDictionary(CFPropertyListRef value);

// ---- Files (HXFile.cpp)

// Missing: nothing at the path. NotAFile: something other than a regular
// file (a FIFO, a device, a folder), refused before any read. Failed: the
// open or a read failed (*error the errno value), which says nothing about
// the bytes in the file.
enum class ReadResult { Ok, Missing, TooLarge, NotAFile, Failed };
ReadResult readFile(const std::string& hostPath, std::string& out, std::size_t maxBytes,
                    int* error = nullptr);
// Writes through a temporary file beside the target and a rename; mode < 0
// keeps the default. Readers see the old file or the new one, whole. With
// flush the bytes reach the disk (fsync) before the rename, so the new file
// also outlasts a power cut; without it only the replacement is atomic.
// Answers 0 or an errno value. With `written`, the new file's status as it
// was renamed into place is stored there (on success).
int writeFileAtomically(const std::string& hostPath, const void* data, std::size_t n, int mode,
                        bool flush = true, struct stat* written = nullptr);
// mkdir -p; answers 0 or an errno value.
int makeFolders(const std::string& hostPath, int mode);
// Answers true when the write-failure test seam claims this path.
bool writeFailsOnPurpose(const std::string& hostPath);

// The size over which a property-list file is refused.
inline constexpr std::size_t kMaxPropertyListFile = 16u << 20;

} // namespace hx::cf

struct HXCFString final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeString;
    HXCFString() : Object(kTypeID) {}
    bool equals(const Object& other) const override;
    CFHashCode hash() const override;
    void describe(std::string& out, int indent) const override;
    void setText(std::u16string t);

    std::u16string mText;
    std::string mAscii;   // the text when it is all ASCII and the string immutable
    CFHashCode mHash = 0; // the text's hash, kept when the string is immutable
    bool mIsAscii = false;
    bool mMutable = false;
};

struct HXCFNumber final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeNumber;
    HXCFNumber() : Object(kTypeID) {}
    bool equals(const Object& other) const override;
    CFHashCode hash() const override;
    void describe(std::string& out, int indent) const override;

    CFNumberType mType = kCFNumberSInt32Type;
    bool mIsFloat = false;
    std::int64_t mInt = 0;
    double mReal = 0;
};

struct HXCFBoolean final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeBoolean;
    constexpr explicit HXCFBoolean(bool v) : Object(kTypeID, true), mValue(v) {}
    bool equals(const Object& other) const override;
    void describe(std::string& out, int indent) const override;
    bool mValue;
};

struct HXCFData final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeData;
    HXCFData() : Object(kTypeID) {}
    bool equals(const Object& other) const override;
    CFHashCode hash() const override;
    void describe(std::string& out, int indent) const override;
    std::vector<UInt8> mBytes;
    bool mMutable = false;
};

// A point in time in whole seconds since 2001-01-01 00:00:00 UTC.
struct HXCFDate final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeDate;
    HXCFDate() : Object(kTypeID) {}
    bool equals(const Object& other) const override;
    CFHashCode hash() const override;
    void describe(std::string& out, int indent) const override;
    // "YYYY-MM-DDTHH:MM:SSZ"
    std::string text() const;
    std::int64_t mSeconds = 0;
};

struct HXCFArray final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeArray;
    HXCFArray() : Object(kTypeID) {}
    ~HXCFArray() override;
    bool equals(const Object& other) const override;
    CFHashCode hash() const override { return mValues.size(); }
    void describe(std::string& out, int indent) const override;
    const void* retainValue(const void* v) const;
    void releaseValue(const void* v) const;

    std::vector<const void*> mValues;
    CFArrayCallBacks mCallBacks{};
    bool mMutable = false;
};

struct HXCFDictionary final : hx::cf::Object {
    static constexpr CFTypeID kTypeID = hx::cf::kTypeDictionary;
    HXCFDictionary() : Object(kTypeID) {}
    ~HXCFDictionary() override;
    bool equals(const Object& other) const override;
    CFHashCode hash() const override { return mEntries.size(); }
    void describe(std::string& out, int indent) const override;

    struct Entry {
        const void* key;
        const void* value;
        CFHashCode hash;
    };
    // Index of key, or -1.
    long find(const void* key) const;
    // The same, with the key's hash already worked out.
    long find(const void* key, CFHashCode keyHash) const;
    void set(const void* key, const void* value);
    void removeAt(std::size_t i);

    std::vector<Entry> mEntries;
    CFDictionaryKeyCallBacks mKeyCallBacks{};
    CFDictionaryValueCallBacks mValueCallBacks{};
    bool mMutable = false;
};

namespace hx::cf {
// The main bundle's identifier as the program set it; empty for none.
std::string mainBundleIdentifier();
// Reads a property-list file that must hold a dictionary. Answers the
// dictionary, or null for a missing file (*present false) or an unreadable
// one (*present true, *why the reason). When failed is given, a failed read
// (an open or read error, not the file's bytes) sets it true.
CFDictionaryRef readDictionaryFile(const std::string& hostPath, CFOptionFlags mutability,
                                   bool* present, std::string* why, bool* failed = nullptr);
} // namespace hx::cf
