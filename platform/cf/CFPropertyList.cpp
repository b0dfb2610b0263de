// XML property lists.
//
// The reader takes the documents other programs write: an optional XML
// declaration, comments and a document type (without an internal subset),
// then one value, usually inside <plist>. Text is UTF-8; the five named
// entities and character references are expanded, CDATA sections taken as
// they stand, line ends normalised as XML does. Anything else is refused
// whole: an unknown element, a binary document, nesting beyond
// kHXPropertyListMaxDepth, an integer outside 64 signed bits. A date is read
// as a value in whole seconds and written back in the same form, so a file
// another program wrote with one survives our next save.
#include "platform/cf/CFPropertyList.h"
#include "platform/cf/CFInternal.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

using namespace hx::cf;

namespace {

// The one exception the reader throws. readPropertyList catches it and hands `why` to the caller,
// so a refusal never leaves this file as an exception.
struct Refused {
    std::string why;
};

// Releases what it holds when a refusal unwinds past it.
struct Held {
    // Owns one reference and releases it in the destructor. To hand the reference on instead,
    // document() clears `ref` before the destructor runs.
    explicit Held(CFTypeRef r) : ref(r) {}
    ~Held() { CFRelease(ref); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    CFTypeRef ref;
};

// Reads the bytes in one forward pass. mP only moves ahead and mEnd stays fixed. Each tag read
// sets mSelfClosed, and the value routine for that tag must be called before any other tag is
// read, because that routine uses the flag to tell "<dict/>" from "<dict>…</dict>".
class Reader {
public:
    Reader(const std::uint8_t* bytes, std::size_t n, CFOptionFlags mutability)
        : mP(reinterpret_cast<const char*>(bytes)), mEnd(mP + n), mMutability(mutability) {}

    // Accepts either <plist> wrapping one value or a bare value element at the root, for example a
    // document that is only "<string>a</string>". The result is held, so a bad closing tag or
    // trailing content still releases it.
    CFPropertyListRef document() {
        // A UTF-8 byte order mark is skipped before anything else is looked at.
        if (mEnd - mP >= 3 && std::memcmp(mP, "\xEF\xBB\xBF", 3) == 0) mP += 3;
        if (mEnd - mP >= 6 && std::memcmp(mP, "bplist", 6) == 0)
            throw Refused{"binary property list"};
        skipMisc(true);
        std::string name = openTag();
        if (name == "plist" && mSelfClosed) throw Refused{"empty plist element"};
        const bool wrapped = name == "plist";
        if (wrapped) {
            skipMisc(false);
            // For "<plist></plist>" the '/' after '<' is not a name character, so readTagName
            // refuses with "element name expected".
            name = readTagName();
        }
        Held result(value(name, 0));
        skipMisc(false);
        if (wrapped) {
            closeTag("plist", nullptr);
            skipMisc(false);
        }
        // Only blanks and comments may follow the root, because skipMisc(false) no longer skips
        // declarations or a document type.
        if (mP != mEnd) throw Refused{"content after the document"};
        CFPropertyListRef out = result.ref;
        result.ref = nullptr;
        return out;
    }

private:
    bool atEnd() const { return mP >= mEnd; }
    bool startsWith(const char* s) const {
        std::size_t n = std::strlen(s);
        return std::size_t(mEnd - mP) >= n && std::memcmp(mP, s, n) == 0;
    }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    void skipSpace() {
        while (!atEnd() && isSpace(*mP))
            ++mP;
    }
    // Moves mP to just past the first occurrence of the terminator, or refuses. For "x-->y" with
    // "-->", mP ends on 'y'.
    void skipPast(const char* terminator, const char* what) {
        const char* found = std::search(mP, mEnd, terminator, terminator + std::strlen(terminator));
        if (found == mEnd) throw Refused{std::string("unterminated ") + what};
        mP = found + std::strlen(terminator);
    }

    // Blanks, comments and (in the prolog) declarations and a document type.
    void skipMisc(bool prolog) {
        for (;;) {
            skipSpace();
            if (startsWith("<!--")) {
                mP += 4;
                skipPast("-->", "comment");
            } else if (prolog && startsWith("<?")) {
                mP += 2;
                skipPast("?>", "declaration");
            } else if (prolog && startsWith("<!DOCTYPE")) {
                // The document type runs to its first '>'. A '[' before that point is taken as an
                // internal subset. If there is no '>', a '[' anywhere in the rest of the input is
                // still reported as an internal subset rather than as unterminated.
                const char* close = std::find(mP, mEnd, '>');
                if (std::find(mP, close, '[') != close)
                    throw Refused{"document type with an internal subset"};
                if (close == mEnd) throw Refused{"unterminated document type"};
                mP = close + 1;
            } else {
                return;
            }
        }
    }

    // Only ASCII name characters are accepted, so a name containing a non-ASCII byte stops at that
    // byte. The tag then fails as a malformed attribute.
    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == ':' || c == '.';
    }

    // "<name": answers the name, leaves mP after it.
    std::string readTagName() {
        // After the name, readAttributes consumes up to '>' or "/>" and sets mSelfClosed for the
        // caller.
        if (atEnd() || *mP != '<') throw Refused{"element expected"};
        ++mP;
        const char* s = mP;
        while (!atEnd() && isNameChar(*mP))
            ++mP;
        if (mP == s) throw Refused{"element name expected"};
        std::string name(s, mP);
        readAttributes();
        return name;
    }

    // Attributes are read and ignored; sets mSelfClosed.
    void readAttributes() {
        for (;;) {
            skipSpace();
            if (atEnd()) throw Refused{"unterminated tag"};
            if (*mP == '>') {
                ++mP;
                mSelfClosed = false;
                return;
            }
            if (startsWith("/>")) {
                mP += 2;
                mSelfClosed = true;
                return;
            }
            const char* s = mP;
            while (!atEnd() && isNameChar(*mP))
                ++mP;
            if (mP == s) throw Refused{"malformed attribute"};
            skipSpace();
            if (atEnd() || *mP != '=') throw Refused{"malformed attribute"};
            ++mP;
            skipSpace();
            if (atEnd() || (*mP != '"' && *mP != '\'')) throw Refused{"malformed attribute"};
            const char quote = *mP++;
            const char* close = std::find(mP, mEnd, quote);
            if (close == mEnd || std::find(mP, close, '<') != close)
                throw Refused{"malformed attribute"};
            mP = close + 1;
        }
    }

    std::string openTag() { return readTagName(); }

    // Callers that own a half-built container pass it as `built`, so a bad end tag releases it.
    // Text readers pass nullptr. "</dictx>" passes the prefix test but fails on 'x' as a malformed
    // end tag.
    void closeTag(const std::string& name, CFTypeRef built) {
        const std::string close = "</" + name;
        if (!startsWith(close.c_str())) {
            CFRelease(built);
            throw Refused{"</" + name + "> expected"};
        }
        mP += close.size();
        skipSpace();
        if (atEnd() || *mP != '>') {
            CFRelease(built);
            throw Refused{"malformed end tag"};
        }
        ++mP;
    }

    // Text up to the element's end tag (character data, references, CDATA,
    // comments); no child elements.
    std::string text(const std::string& name) {
        std::string out;
        if (mSelfClosed) return out;
        for (;;) {
            if (atEnd()) throw Refused{"unterminated <" + name + ">"};
            const char c = *mP;
            if (c == '<') {
                if (startsWith("<!--")) {
                    mP += 4;
                    skipPast("-->", "comment");
                } else if (startsWith("<![CDATA[")) {
                    mP += 9;
                    const char* s = mP;
                    skipPast("]]>", "CDATA section");
                    // mP - 3 leaves out the "]]>". CDATA text also goes through appendNormalised,
                    // so its line ends are folded and raw control characters are refused there
                    // too.
                    appendNormalised(out, s, mP - 3);
                } else {
                    closeTag(name, nullptr);
                    return out;
                }
            } else if (c == '&') {
                reference(out);
            } else {
                const char* s = mP;
                // A run of plain character data, up to the next markup or reference.
                while (!atEnd() && *mP != '<' && *mP != '&')
                    ++mP;
                appendNormalised(out, s, mP);
            }
        }
    }

    // XML line ends: CR LF and a lone CR read as LF. Other control
    // characters are not XML text (they come only as references).
    static void appendNormalised(std::string& out, const char* s, const char* e) {
        for (; s < e; ++s) {
            if (static_cast<unsigned char>(*s) < 0x20 && *s != '\t' && *s != '\n' && *s != '\r')
                throw Refused{"control character in text"};
            if (*s == '\r') {
                out += '\n';
                if (s + 1 < e && s[1] == '\n') ++s;
            } else {
                out += *s;
            }
        }
    }

    // The ';' must come within 12 bytes of the '&', so longer entity names or references are
    // refused as malformed. "&;" yields an empty name and fails as an unknown entity.
    void reference(std::string& out) {
        const char* semi = std::find(mP, std::min(mEnd, mP + 12), ';');
        if (semi == std::min(mEnd, mP + 12)) throw Refused{"malformed reference"};
        std::string ref(mP + 1, semi);
        mP = semi + 1;
        if (ref == "lt")
            out += '<';
        else if (ref == "gt")
            out += '>';
        else if (ref == "amp")
            out += '&';
        else if (ref == "quot")
            out += '"';
        else if (ref == "apos")
            out += '\'';
        else if (ref.size() > 1 && ref[0] == '#') {
            std::uint32_t cp = 0;
            // Only a lowercase 'x' marks hex. "&#65;" and "&#x41;" both give 'A'. "&#x;" is
            // refused because b == e.
            const bool hex = ref[1] == 'x';
            const char* b = ref.data() + (hex ? 2 : 1);
            const char* e = ref.data() + ref.size();
            auto r = std::from_chars(b, e, cp, hex ? 16 : 10);
            // Zero, values above U+10FFFF and surrogate code points are refused. Other control
            // characters are allowed here, since a reference is their only way in.
            if (b == e || r.ec != std::errc() || r.ptr != e || cp == 0 || cp > 0x10FFFF ||
                (cp >= 0xD800 && cp <= 0xDFFF))
                throw Refused{"bad character reference"};
            encodeCodePoint(cp, kCFStringEncodingUTF8, out);
        } else {
            throw Refused{"unknown entity &" + ref + ";"};
        }
    }

    // Strips XML whitespace from both ends. Text that is all whitespace gives an empty string.
    static std::string trimmed(const std::string& s) {
        std::size_t b = s.find_first_not_of(" \t\n\r");
        if (b == std::string::npos) return {};
        std::size_t e = s.find_last_not_of(" \t\n\r");
        return s.substr(b, e - b + 1);
    }

    // Decodes to UTF-16 and refuses invalid UTF-8. The string itself is mutable only under
    // kCFPropertyListMutableContainersAndLeaves.
    CFStringRef stringValue(const std::string& t) {
        std::u16string u;
        if (!decodeUtf8(t.data(), t.size(), u)) throw Refused{"text is not UTF-8"};
        return makeString(std::move(u), mMutability == kCFPropertyListMutableContainersAndLeaves);
    }

    // Reads an optional sign, then an optional 0x or 0X prefix, then the magnitude as an unsigned
    // 64-bit value. The range check allows one more for negatives. "-9223372036854775808" gives
    // mag 0x8000000000000000, and 0 - mag keeps that bit pattern, which is INT64_MIN.
    static CFNumberRef integer(const std::string& raw) {
        std::string t = trimmed(raw);
        bool negative = false;
        std::size_t i = 0;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
        int base = 10;
        // The prefix needs at least one digit after it. "0x" alone stays base 10, from_chars stops
        // at 'x', and the text is refused as malformed.
        if (t.size() - i > 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X'))
            base = 16, i += 2;
        std::uint64_t mag = 0;
        const char* b = t.data() + i;
        const char* e = t.data() + t.size();
        auto r = std::from_chars(b, e, mag, base);
        if (b == e || r.ptr != e) throw Refused{"malformed integer"};
        // More than 64 bits of digits sets result_out_of_range with ptr at the end, so such input
        // lands here as out of range rather than as malformed.
        if (r.ec != std::errc() || mag > (negative ? 0x8000000000000000ull : 0x7FFFFFFFFFFFFFFFull))
            throw Refused{"integer out of range"};
        return makeInteger(negative ? std::int64_t(0 - mag) : std::int64_t(mag));
    }

    // The sign is taken off by hand, and from_chars then reads the rest. A second sign, as in
    // "--1" or "+-1", is refused by the *b test.
    static CFNumberRef real(const std::string& raw) {
        std::string t = trimmed(raw);
        bool negative = false;
        std::size_t i = 0;
        if (i < t.size() && (t[i] == '-' || t[i] == '+')) negative = t[i++] == '-';
        double d = 0;
        const char* b = t.data() + i;
        const char* e = t.data() + t.size();
        auto r = std::from_chars(b, e, d);
        if (b == e || r.ptr != e || (*b == '-' || *b == '+')) throw Refused{"malformed real"};
        // Beyond the range of a double a value reads as infinity, as strtod has it.
        if (r.ec == std::errc::result_out_of_range) {
            // Once the leading sign is removed, a '-' can only belong to the exponent. "1e-400"
            // reads as 0.0, "1e400" as HUGE_VAL, and "-1e400" as negative infinity once the sign
            // is applied.
            const bool tiny =
                std::find_if(b, e, [](char c) { return c == 'e' || c == 'E'; }) != e &&
                std::find(b, e, '-') != e;
            d = tiny ? 0.0 : HUGE_VAL;
        } else if (r.ec != std::errc()) {
            throw Refused{"malformed real"};
        }
        return makeReal(negative ? -d : d);
    }

    static int base64Value(char c) {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    }

    // Whitespace may appear anywhere, and '=' only at the end. A data character after any '=' is
    // refused. Padding is not required: "TWE" and "TWE=" both decode to "Ma". Bits above the
    // pending ones are shifted out of acc harmlessly.
    CFDataRef data(const std::string& t) {
        std::vector<UInt8> bytes;
        std::uint32_t acc = 0;
        int bits = 0, pad = 0;
        for (char c : t) {
            if (isSpace(c)) continue;
            if (c == '=') {
                ++pad;
                continue;
            }
            const int v = base64Value(c);
            if (v < 0 || pad) throw Refused{"malformed data"};
            acc = (acc << 6) | std::uint32_t(v);
            bits += 6;
            // A byte is emitted as soon as eight bits are pending. The remaining bits stay at the
            // bottom of acc for the next character.
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(UInt8(acc >> bits));
            }
        }
        // bits is 6 only after 1, 5, 9… characters. That is a lone trailing character, which
        // carries no whole byte.
        if (pad > 2 || bits >= 6) throw Refused{"malformed data"};
        auto* d = new HXCFData;
        d->mBytes = std::move(bytes);
        d->mMutable = mMutability == kCFPropertyListMutableContainersAndLeaves;
        return d;
    }

    // The value whose start tag (name) was just read.
    CFPropertyListRef value(const std::string& name, int depth) {
        if (name == "dict") return dictionary(depth + 1);
        if (name == "array") return array(depth + 1);
        if (name == "string") return stringValue(text(name));
        if (name == "integer") return integer(text(name));
        if (name == "real") return real(text(name));
        if (name == "data") return data(text(name));
        if (name == "date") {
            CFDateRef d = dateFromText(trimmed(text(name)));
            if (!d) throw Refused{"malformed date"};
            return d;
        }
        if (name == "true" || name == "false") {
            // "<true/>" gives empty text through mSelfClosed. Only blanks or comments may sit
            // between "<true>" and "</true>".
            if (!trimmed(text(name)).empty()) throw Refused{"text in <" + name + ">"};
            return name == "true" ? kCFBooleanTrue : kCFBooleanFalse;
        }
        throw Refused{"unsupported element <" + name + ">"};
    }

    CFPropertyListRef dictionary(int depth) {
        // A container is built mutable, and then its mMutable flag is set from the option. Only
        // kCFPropertyListImmutable leaves it read-only.
        if (depth > kHXPropertyListMaxDepth) throw Refused{"nested too deep"};
        auto* d = static_cast<HXCFDictionary*>(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        d->mMutable = mMutability != kCFPropertyListImmutable;
        if (mSelfClosed) return d;
        try {
            for (;;) {
                skipMisc(false);
                // Any end tag stops the loop. closeTag then checks that it is "</dict>".
                if (startsWith("</")) break;
                if (readTagName() != "key") throw Refused{"<key> expected in <dict>"};
                Held key(stringValue(text("key")));
                skipMisc(false);
                // Refuses a key followed directly by the end tag, as in "<key>a</key></dict>".
                if (startsWith("</")) throw Refused{"key without a value"};
                Held v(value(readTagName(), depth));
                // Once set has run, or if a refusal unwinds, the reader's own references to the
                // key and value are released by Held.
                d->set(key.ref, v.ref);
            }
        } catch (...) {
            CFRelease(d);
            throw;
        }
        // Sits outside the try and passes d, so closeTag itself releases the dictionary if the end
        // tag is wrong.
        closeTag("dict", d);
        return d;
    }

    CFPropertyListRef array(int depth) {
        if (depth > kHXPropertyListMaxDepth) throw Refused{"nested too deep"};
        auto* a = static_cast<HXCFArray*>(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        a->mMutable = mMutability != kCFPropertyListImmutable;
        if (mSelfClosed) return a;
        try {
            for (;;) {
                skipMisc(false);
                if (startsWith("</")) break;
                CFPropertyListRef v = value(readTagName(), depth);
                a->mValues.push_back(v); // takes the reference
            }
        } catch (...) {
            CFRelease(a);
            throw;
        }
        closeTag("array", a);
        return a;
    }

    // The read position. It is never past mEnd, which is one past the last input byte.
    const char* mP;
    const char* mEnd;
    CFOptionFlags mMutability;
    // Whether the most recent tag ended with "/>".
    bool mSelfClosed = false;
};

// ---- Writer

// False for a text holding U+0000, which no XML document can carry.
bool escapeText(const std::u16string& t, std::string& out) {
    // Printable ASCII without markup characters, as keys and most values
    // are, goes in as it is.
    std::size_t plain = 0;
    // The fast path covers printable ASCII without '<', '>' or '&'. Each UTF-16 unit is copied as
    // one byte, so the output is identical to the UTF-8 form.
    while (plain < t.size() && t[plain] >= 0x20 && t[plain] < 0x7F && t[plain] != '<' &&
           t[plain] != '>' && t[plain] != '&')
        ++plain;
    if (plain == t.size()) {
        const std::size_t at = out.size();
        out.resize(at + t.size());
        for (std::size_t i = 0; i < t.size(); ++i)
            out[at + i] = char(t[i]);
        return true;
    }
    // Past the fast path, the text is converted to UTF-8 and escaped bytewise. Bytes of 0x80 and
    // above pass through unchanged, and quotes need no escaping in element text.
    if (t.find(char16_t(0)) != std::u16string::npos) return false;
    std::string u;
    appendUtf8(t, u);
    for (unsigned char c : u) {
        switch (c) {
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '&':
            out += "&amp;";
            break;
        default:
            // Control characters (and CR, which a reader turns into LF) go as
            // references so the text comes back as it was.
            if (c < 0x20 && c != '\n' && c != '\t') {
                out += "&#" + std::to_string(int(c)) + ";";
            } else {
                out += char(c);
            }
        }
    }
    return true;
}

void appendBase64(const std::vector<UInt8>& b, std::string& out, int indent) {
    static const char* kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Lines of 76 characters (19 groups of four), each after its indent and
    // ended by a line feed; the text's length is known, so it is written
    // in place after one resize.
    const std::size_t n = b.size();
    // Each group of up to three bytes becomes four characters, padded with '='. For example, 60
    // bytes at indent 2 give 20 groups on 2 lines: 80 + 2 × 3 = 86 characters. An empty input
    // gives 0 groups and 0 lines, so nothing is written.
    const std::size_t groups = (n + 2) / 3;
    const std::size_t lines = (groups + 18) / 19;
    const std::size_t start = out.size();
    out.resize(start + groups * 4 + lines * (std::size_t(indent) + 1));
    char* p = out.data() + start;
    const UInt8* in = b.data();
    for (std::size_t g = 0; g < groups; ++g) {
        if (g % 19 == 0) p = std::fill_n(p, indent, '\t');
        const std::size_t i = g * 3;
        std::uint32_t v = std::uint32_t(in[i]) << 16;
        if (i + 1 < n) v |= std::uint32_t(in[i + 1]) << 8;
        if (i + 2 < n) v |= in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = i + 2 < n ? kAlphabet[v & 63] : '=';
        // A line feed follows every 19th group and the last group, so the line count matches the
        // resize above.
        if (g % 19 == 18 || g + 1 == groups) *p++ = '\n';
    }
}

// A dictionary's entries in the order the writer writes them (by key);
// false when a key is not a string (not a property list).
bool sortedEntries(const HXCFDictionary* dict, std::vector<const HXCFDictionary::Entry*>& entries) {
    for (const auto& e : dict->mEntries) {
        if (!as<HXCFString>(e.key)) return false;
        entries.push_back(&e);
    }
    std::sort(entries.begin(), entries.end(), [](auto* x, auto* y) {
        return as<HXCFString>(x->key)->mText < as<HXCFString>(y->key)->mText;
    });
    return true;
}

// Appends one value at `indent` tabs. depth is the nesting of the enclosing container. It returns
// false for an unsupported type, a non-string key, a string holding U+0000, or nesting beyond
// kHXPropertyListMaxDepth. On failure, out is left holding partial text.
bool writeValue(CFPropertyListRef v, std::string& out, int indent, int depth) {
    auto pad = [&](int n) { out.append(std::size_t(n), '\t'); };
    if (auto* s = as<HXCFString>(v)) {
        pad(indent);
        out += "<string>";
        if (!escapeText(s->mText, out)) return false;
        out += "</string>\n";
    } else if (auto* n = as<HXCFNumber>(v)) {
        pad(indent);
        if (n->mIsFloat) {
            out += "<real>";
            n->describe(out, 0);
            out += "</real>\n";
        } else {
            out += "<integer>" + std::to_string(n->mInt) + "</integer>\n";
        }
    } else if (auto* b = as<HXCFBoolean>(v)) {
        pad(indent);
        out += b->mValue ? "<true/>\n" : "<false/>\n";
    } else if (auto* date = as<HXCFDate>(v)) {
        // The date writes its own text, which is the same form dateFromText reads back.
        pad(indent);
        out += "<date>" + date->text() + "</date>\n";
    } else if (auto* d = as<HXCFData>(v)) {
        pad(indent);
        out += "<data>\n";
        appendBase64(d->mBytes, out, indent);
        pad(indent);
        out += "</data>\n";
    } else if (auto* a = as<HXCFArray>(v)) {
        if (depth + 1 > kHXPropertyListMaxDepth) return false;
        pad(indent);
        // An empty container is written self-closed. The reader accepts that form through
        // mSelfClosed.
        if (a->mValues.empty()) {
            out += "<array/>\n";
            return true;
        }
        out += "<array>\n";
        for (const void* item : a->mValues)
            if (!writeValue(item, out, indent + 1, depth + 1)) return false;
        pad(indent);
        out += "</array>\n";
    } else if (auto* dict = as<HXCFDictionary>(v)) {
        if (depth + 1 > kHXPropertyListMaxDepth) return false;
        pad(indent);
        if (dict->mEntries.empty()) {
            out += "<dict/>\n";
            return true;
        }
        std::vector<const HXCFDictionary::Entry*> entries;
        if (!sortedEntries(dict, entries)) return false;
        out += "<dict>\n";
        for (auto* e : entries) {
            pad(indent + 1);
            out += "<key>";
            if (!escapeText(as<HXCFString>(e->key)->mText, out)) return false;
            out += "</key>\n";
            if (!writeValue(e->value, out, indent + 1, depth + 1)) return false;
        }
        pad(indent);
        out += "</dict>\n";
    } else {
        return false;
    }
    return true;
}

// Checks types, string keys and the depth limit the same way writeValue counts depth, without
// building any text.
bool isValid(CFPropertyListRef v, int depth) {
    if (as<HXCFString>(v) || as<HXCFNumber>(v) || as<HXCFBoolean>(v) || as<HXCFData>(v) ||
        as<HXCFDate>(v))
        return true;
    if (depth + 1 > kHXPropertyListMaxDepth) return false;
    if (auto* a = as<HXCFArray>(v)) {
        for (const void* item : a->mValues)
            if (!isValid(item, depth + 1)) return false;
        return true;
    }
    if (auto* d = as<HXCFDictionary>(v)) {
        for (const auto& e : d->mEntries)
            if (!as<HXCFString>(e.key) || !isValid(e.value, depth + 1)) return false;
        return true;
    }
    return false;
}

} // namespace

namespace hx::cf {

// Returns nullptr when given a null buffer with a nonzero length, leaving why untouched. Only
// Refused is caught here; any other exception passes through.
CFPropertyListRef readPropertyList(const std::uint8_t* bytes, std::size_t n,
                                   CFOptionFlags mutability, std::string* why) {
    if (!bytes && n) return nullptr;
    try {
        return Reader(bytes, n, mutability).document();
    } catch (const Refused& r) {
        if (why) *why = r.why;
        return nullptr;
    }
}

// Depth 1 counts the value as already sitting inside a top-level dictionary. An array passed here
// is therefore checked as depth 2.
bool writableInDictionary(CFPropertyListRef value) {
    std::string scratch;
    return writeValue(value, scratch, 0, 1);
}

bool writePropertyList(CFPropertyListRef plist, std::string& out) {
    // Replaces whatever was in out. On failure, out holds a partial document.
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    if (!writeValue(plist, out, 0, 0)) return false;
    out += "</plist>\n";
    return true;
}

// Every value in mTexts holds a reference taken when its text was stored. clear() releases those
// references.
KeptValueTexts::~KeptValueTexts() {
    clear();
}

void KeptValueTexts::clear() {
    for (auto& [value, text] : mTexts)
        CFRelease(value);
    mTexts.clear();
}

// Reuses the text written for a value on an earlier call while that same value object remains in
// the dictionary. The lookup uses the object pointer, not the value's contents. A value that
// appears under several keys is written only once per call, through `texts`.
bool writePropertyList(CFDictionaryRef plist, std::string& out, KeptValueTexts& kept) {
    auto* dict = as<HXCFDictionary>(plist);
    // What is not a dictionary with entries is written as it is.
    if (!dict || dict->mEntries.empty()) {
        kept.clear();
        return writePropertyList(static_cast<CFPropertyListRef>(plist), out);
    }
    // As writeValue writes a dictionary at the top, each value's text made
    // by writeValue at indent 1 and depth 1 or taken from what was kept.
    std::vector<const HXCFDictionary::Entry*> entries;
    if (!sortedEntries(dict, entries)) return false;
    std::map<CFTypeRef, std::string> texts;
    out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    bool ok = true;
    for (auto* e : entries) {
        out += "\t<key>";
        if (!escapeText(as<HXCFString>(e->key)->mText, out)) {
            ok = false;
            break;
        }
        out += "</key>\n";
        auto made = texts.find(e->value);
        if (made == texts.end()) {
            auto had = kept.mTexts.find(e->value);
            std::string text;
            if (had != kept.mTexts.end()) {
                text = std::move(had->second);
                // The kept entry is moved out rather than copied, so its retained reference now
                // belongs to the new map.
                kept.mTexts.erase(had); // its reference goes to texts
            } else if (writeValue(e->value, text, 1, 1)) {
                // A freshly written value is retained for its new entry in `texts`.
                CFRetain(e->value);
            } else {
                ok = false;
                break;
            }
            made = texts.emplace(e->value, std::move(text)).first;
        }
        out += made->second;
    }
    // Releases the kept values not reused this time, that is, values no longer in the dictionary.
    // The map built in this call then takes their place.
    kept.clear();
    kept.mTexts = std::move(texts);
    if (!ok) {
        // After a failure nothing is kept, so the next call writes every value afresh.
        kept.clear();
        return false;
    }
    out += "</dict>\n</plist>\n";
    return true;
}

// Strings and data are copied, and made mutable only for
// kCFPropertyListMutableContainersAndLeaves. Numbers, booleans and dates are shared by retaining
// them. Containers are rebuilt recursively. Any unsupported value, non-string key or nesting
// beyond the limit gives nullptr, and the partial copy is released.
CFPropertyListRef deepCopy(CFPropertyListRef plist, CFOptionFlags mutability, int depth) {
    const bool leaves = mutability == kCFPropertyListMutableContainersAndLeaves;
    if (auto* s = as<HXCFString>(plist))
        return leaves ? CFStringCreateMutableCopy(nullptr, 0, s) : CFStringCreateCopy(nullptr, s);
    if (auto* d = as<HXCFData>(plist))
        return leaves ? CFDataCreateMutableCopy(nullptr, 0, d) : CFDataCreateCopy(nullptr, d);
    if (as<HXCFNumber>(plist) || as<HXCFBoolean>(plist) || as<HXCFDate>(plist))
        return CFRetain(plist);
    if (depth + 1 > kHXPropertyListMaxDepth) return nullptr;
    if (auto* a = as<HXCFArray>(plist)) {
        auto* copy =
            static_cast<HXCFArray*>(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
        for (const void* item : a->mValues) {
            CFPropertyListRef c = deepCopy(item, mutability, depth + 1);
            if (!c) {
                CFRelease(copy);
                return nullptr;
            }
            copy->mValues.push_back(c);
        }
        copy->mMutable = mutability != kCFPropertyListImmutable;
        return copy;
    }
    if (auto* d = as<HXCFDictionary>(plist)) {
        auto* copy = static_cast<HXCFDictionary*>(CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
        for (const auto& e : d->mEntries) {
            // Keys are always copied as immutable strings, whatever the option.
            CFStringRef key = as<HXCFString>(e.key)
                                  ? CFStringCreateCopy(nullptr, static_cast<CFStringRef>(e.key))
                                  : nullptr;
            CFPropertyListRef c = key ? deepCopy(e.value, mutability, depth + 1) : nullptr;
            if (!c) {
                CFRelease(key);
                CFRelease(copy);
                return nullptr;
            }
            copy->set(key, c);
            // copy->set has finished with the new key and value, so the local references are
            // released here.
            CFRelease(key);
            CFRelease(c);
        }
        copy->mMutable = mutability != kCFPropertyListImmutable;
        return copy;
    }
    return nullptr;
}

} // namespace hx::cf

extern "C" {

// The allocator is ignored, and *error is only ever set to null. On success the format is always
// reported as XML, since the reader refuses binary input.
CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat* format,
                                               CFErrorRef* error) {
    if (error) *error = nullptr;
    auto* d = as<HXCFData>(data);
    if (!d) return nullptr;
    CFPropertyListRef p = readPropertyList(d->mBytes.data(), d->mBytes.size(), options, nullptr);
    if (p && format) *format = kCFPropertyListXMLFormat_v1_0;
    return p;
}

// Only the XML format is produced, and the options argument is ignored. The text is copied into a
// new data object.
CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags, CFErrorRef* error) {
    if (error) *error = nullptr;
    std::string text;
    if (format != kCFPropertyListXMLFormat_v1_0 || !writePropertyList(propertyList, text))
        return nullptr;
    return CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(text.data()), CFIndex(text.size()));
}

CFPropertyListRef CFPropertyListCreateFromXMLData(CFAllocatorRef, CFDataRef xmlData,
                                                  CFOptionFlags mutabilityOption,
                                                  CFStringRef* errorString) {
    if (errorString) *errorString = nullptr;
    auto* d = as<HXCFData>(xmlData);
    // This reason is reported when xmlData is not a data object. Otherwise the reader's own reason
    // replaces it.
    std::string why = "not data";
    CFPropertyListRef p =
        d ? readPropertyList(d->mBytes.data(), d->mBytes.size(), mutabilityOption, &why) : nullptr;
    if (!p && errorString) *errorString = stringFromUtf8(why);
    return p;
}

CFDataRef CFPropertyListCreateXMLData(CFAllocatorRef alloc, CFPropertyListRef propertyList) {
    return CFPropertyListCreateData(alloc, propertyList, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
}

CFPropertyListRef CFPropertyListCreateDeepCopy(CFAllocatorRef, CFPropertyListRef propertyList,
                                               CFOptionFlags mutabilityOption) {
    return deepCopy(propertyList, mutabilityOption);
}

// Only the XML format is recognised. Any other format is reported as invalid.
Boolean CFPropertyListIsValid(CFPropertyListRef plist, CFPropertyListFormat format) {
    return format == kCFPropertyListXMLFormat_v1_0 && isValid(plist, 0);
}
}
