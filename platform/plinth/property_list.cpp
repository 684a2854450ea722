// XML property lists: writing a tree of dictionaries, arrays, strings,
// numbers, booleans, dates and data as XML, and reading it back. The
// reader is bounded (input size, nesting depth), refuses entity
// declarations, unknown elements, misplaced text and malformed values, and
// answers an error text instead of a partial tree.
#include <expat.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/host/host_internal.h"
#include "platform/plinth/plinth_internal.h"

namespace plinth {
namespace {

// ---- dates as text --------------------------------------------------------

constexpr int64_t kDaysFrom1970To2001 = 11323;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the year before, so the leap day falls at the end of
  // the shifted year. For 2001-01-01, y becomes 2000, era 5, yoe 0, doy 306, and the result is
  // 730485 + 306 - 719468 = 11323, the constant above.
  y -= m <= 2;
  // Rounds toward minus infinity, which plain division does not. Year 0 in January arrives here as
  // -1 and must give era -1, so that yoe is 399 and not negative.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = unsigned(y - era * 400);
  // (153 * month + 2) / 5 gives the days before a month counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + int64_t(doe) - 719468;
}

// Inverse of DaysFromCivil, built on the same 400-year eras of 146097 days and years that start in
// March.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  // Takes out the leap days before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum is 145999, giving year 399, where 146000 would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month counted from March, 0 to 11. Values 10 and 11 are January and February, which belong to
  // the next calendar year, hence the year correction below.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = int64_t(yoe) + era * 400 + (*m <= 2);
}

// Appends a time given in seconds since the start of 2001 as UTC text. Fractions are floored, so a
// fraction read by ParseDate does not survive writing. Appends nothing when it answers false.
bool FormatDate(double at, std::string* out) {
  // Must come before the cast: converting NaN, an infinity or a value beyond int64_t to an integer
  // is undefined.
  if (!std::isfinite(at) || std::fabs(at) > 1e13) return false;
  const int64_t secs = int64_t(std::floor(at));
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // Division truncates toward zero, so times before 2001 leave a negative remainder. For -0.5,
  // secs is -1, rem becomes 86399 and days -1, which prints as 2000-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  int64_t y;
  unsigned m, d;
  CivilFromDays(days + kDaysFrom1970To2001, &y, &m, &d);
  // The text form has exactly four year digits and no sign, which is also what ParseDate reads.
  if (y < 0 || y > 9999) return false;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(y), m, d, int(rem / 3600), int(rem / 60 % 60),
                int(rem % 60));
  *out += buf;
  return true;
}

// Reads exactly n decimal digits starting at at. Signs and blanks are refused, and *out stays
// untouched on failure.
bool Digits(std::string_view s, size_t at, size_t n, unsigned* out) {
  if (at + n > s.size()) return false;
  unsigned v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + unsigned(s[i] - '0');
  }
  *out = v;
  return true;
}

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z"
bool ParseDate(std::string_view s, double* out) {
  unsigned y, mo, d, h, mi, se;
  // The order matters: the size test has to run before s[4] and the later separators are indexed.
  // Twenty characters is the shortest form, without a fraction.
  if (!Digits(s, 0, 4, &y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &mo) || s[7] != '-' ||
      !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) || s[13] != ':' || !Digits(s, 14, 2, &mi) ||
      s[16] != ':' || !Digits(s, 17, 2, &se))
    return false;
  // February gets 29 days here; the leap year test below turns the 29th down in other years.
  static const unsigned kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Second 60 is accepted for leap seconds and simply adds up, so 23:59:60 gives the same value as
  // 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 60) return false;
  const bool leapYear = y % 4 == 0 && (y % 100 != 0 || y % 400 == 0);
  if (mo == 2 && d == 29 && !leapYear) return false;
  double fraction = 0;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    double scale = 0.1;
    size_t digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      fraction += scale * (s[i] - '0');
      scale /= 10;
    }
    // A dot needs one to nine digits after it.
    if (digits == 0 || digits > 9) return false;
  }
  // Exactly one character may remain, the Z, so trailing text and other time zones are refused.
  if (i + 1 != s.size() || s[i] != 'Z') return false;
  // Negative for dates before 2001. The fraction is still added: 2000-12-31T23:59:59.5Z gives -1 +
  // 0.5 = -0.5.
  const int64_t days = DaysFromCivil(y, mo, d) - kDaysFrom1970To2001;
  *out = double(days * 86400 + h * 3600 + mi * 60 + se) + fraction;
  return true;
}

// ---- base64 ----------------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Turns three bytes into four characters, without line breaks, and pads the last group with '='.
// The single byte 0x4D becomes "TQ==".
void Base64(const std::vector<uint8_t>& in, std::string* out) {
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out->push_back(kB64[(v >> s) & 63]);
  }
  // One or two bytes are left. Missing bytes count as zero bits, and their characters are replaced
  // by '='.
  if (i < in.size()) {
    const uint32_t v = (uint32_t(in[i]) << 16) | (i + 1 < in.size() ? uint32_t(in[i + 1]) << 8 : 0);
    out->push_back(kB64[(v >> 18) & 63]);
    out->push_back(kB64[(v >> 12) & 63]);
    out->push_back(i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=');
    out->push_back('=');
  }
}

// Collects six bits per character and emits a byte whenever eight are there. "TQ==" gives 12 bits:
// the byte 0x4D, with four bits left over and dropped. On failure, out may already hold some
// bytes.
bool Unbase64(std::string_view s, std::vector<uint8_t>* out) {
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (char c : s) {
    // MakeLeaf passes data text untrimmed, so indentation and line breaks have to be skipped here.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad != 0) return false;  // data after padding
    const char* p = std::strchr(kB64, c);
    // strchr also finds the terminating zero of kB64, so a zero character needs its own test.
    if (c == '\0' || p == nullptr) return false;
    acc = (acc << 6) | uint32_t(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Bits already emitted stay in acc above the new byte; the cast cuts them off, and later
      // shifts push them out.
      out->push_back(uint8_t(acc >> bits));
    }
  }
  return pad <= 2;
}

// ---- writer ------------------------------------------------------------------

bool Escape(const std::string& s, std::string* out) {
  for (char ch : s) {
    // Bytes of multi-byte UTF-8 sequences would be negative where char is signed and would then
    // fail the control character test below.
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&': *out += "&amp;"; break;
      case '<': *out += "&lt;"; break;
      case '>': *out += "&gt;"; break;
      // An XML parser turns a raw carriage return into a newline; the character reference keeps it
      // through a round trip.
      case '\r': *out += "&#13;"; break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n') return false;  // not representable in XML 1.0
        out->push_back(ch);
    }
  }
  return true;
}

// Writes one value and, by recursion, what it contains. depth is the number of containers around
// it and also its indentation in tabs. When it answers false, out holds a partial text that the
// caller must discard.
bool WriteValue(const void* ref, int depth, std::string* out) {
  const Object* o = AsObject(ref);
  // The depth limit also ends the recursion when a container holds itself, directly or through
  // others.
  if (o == nullptr || depth > kMaxPropertyListDepth) return false;
  const std::string indent(size_t(depth), '\t');
  *out += indent;
  switch (o->kind) {
    case Kind::String:
      *out += "<string>";
      if (!Escape(static_cast<const String*>(o)->utf8, out)) return false;
      *out += "</string>\n";
      return true;
    case Kind::Number: {
      const auto* n = static_cast<const Number*>(o);
      char buf[64];
      if (n->isFloat) {
        // to_chars gives the shortest text that from_chars reads back as the same double, whatever
        // the locale. It adds no terminating zero, hence the string built up to r.ptr.
        auto r = std::to_chars(buf, buf + sizeof buf, n->d);
        *out += "<real>" + std::string(buf, r.ptr) + "</real>\n";
      } else {
        auto r = std::to_chars(buf, buf + sizeof buf, n->i);
        *out += "<integer>" + std::string(buf, r.ptr) + "</integer>\n";
      }
      return true;
    }
    case Kind::Boolean:
      *out += static_cast<const Boolean*>(o)->value ? "<true/>\n" : "<false/>\n";
      return true;
    case Kind::Date:
      *out += "<date>";
      if (!FormatDate(static_cast<const Date*>(o)->at, out)) return false;
      *out += "</date>\n";
      return true;
    case Kind::Data:
      *out += "<data>";
      Base64(static_cast<const Data*>(o)->bytes, out);
      *out += "</data>\n";
      return true;
    case Kind::Array: {
      const auto* a = static_cast<const Array*>(o);
      *out += "<array>\n";
      for (const void* v : a->items)
        if (!WriteValue(v, depth + 1, out)) return false;
      *out += indent + "</array>\n";
      return true;
    }
    case Kind::Dictionary: {
      const auto* d = static_cast<const Dictionary*>(o);
      *out += "<dict>\n";
      for (const auto& [k, v] : d->entries) {
        // The format has string keys only, so a dictionary with another kind of key cannot be
        // written.
        const String* key = As<String>(k, Kind::String);
        if (key == nullptr) return false;
        *out += indent + "\t<key>";
        if (!Escape(key->utf8, out)) return false;
        *out += "</key>\n";
        if (!WriteValue(v, depth + 1, out)) return false;
      }
      *out += indent + "</dict>\n";
      return true;
    }
    // The format has no element for URLs, so one anywhere in the tree makes the whole write fail.
    case Kind::URL:
      return false;
  }
  return false;
}

// ---- reader ----------------------------------------------------------------

enum class Element { Plist, Dict, Array, Key, String, Integer, Real, Date, Data, True, False, Unknown };

// Names must match exactly, including case. Anything else becomes Unknown, which Start refuses.
Element ElementOf(std::string_view n) {
  static const std::pair<std::string_view, Element> kNames[] = {
      {"plist", Element::Plist}, {"dict", Element::Dict},     {"array", Element::Array}, {"key", Element::Key},
      {"string", Element::String}, {"integer", Element::Integer}, {"real", Element::Real}, {"date", Element::Date},
      {"data", Element::Data},   {"true", Element::True},     {"false", Element::False}};
  for (const auto& [name, e] : kNames)
    if (n == name) return e;
  return Element::Unknown;
}

// Owns one reference. The constructor takes over the caller's reference without retaining, and the
// destructor gives it back. Declaring the moves rules out copies, which would release twice.
struct ObjectRef {
  const void* p = nullptr;
  ObjectRef() = default;
  explicit ObjectRef(const void* q) : p(q) {}
  ObjectRef(ObjectRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  ObjectRef& operator=(ObjectRef&& o) noexcept {
    // The old reference goes to the source and is released when that is destroyed, for a temporary
    // at the end of the statement.
    std::swap(p, o.p);
    return *this;
  }
  ~ObjectRef() { Release(p); }
  // Hands the reference to the caller, who must now release it.
  const void* take() {
    const void* q = p;
    p = nullptr;
    return q;
  }
};

// State of one element that is open. The references it owns are released with it, so dropping the
// stack after an error also frees half-built containers.
struct Frame {
  Element element;
  ObjectRef container;  // dict or array
  ObjectRef key;        // a dict's key waiting for its value
  std::string text;     // leaf text
  bool sawRoot = false; // plist: one value seen
  std::unordered_set<std::string> keys;  // dict: the keys so far (a large dict stays linear)
};

// Builds the tree from the parser's events. Start pushes a frame, Text adds to the top one, and
// End pops it, makes the finished value and lets Place store it in the frame below. An empty error
// means nothing has failed so far.
struct Reader {
  XML_Parser parser = nullptr;
  uintptr_t options = 0;
  std::vector<Frame> stack;
  ObjectRef root;
  std::string error;
  int containerDepth = 0;

  // Keeps the first reason, because expat may still deliver a few callbacks after the stop and
  // these can fail in turn. A set error makes ReadPropertyList refuse the result, whatever such
  // callbacks did to the stack.
  void Fail(const std::string& why) {
    if (error.empty()) error = why;
    XML_StopParser(parser, XML_FALSE);
  }
  bool Leaf(Element e) const { return e != Element::Plist && e != Element::Dict && e != Element::Array; }
  // Elements whose text is collected. For true and false, Text accepts white space only.
  bool Texty(Element e) const { return Leaf(e) && e != Element::True && e != Element::False; }

  // Puts a finished value into the element around it.
  void Place(ObjectRef value, bool isKey) {
    if (stack.empty()) return Fail("value outside plist");
    Frame& parent = stack.back();
    switch (parent.element) {
      case Element::Plist:
        // sawRoot tells a second value from the first, which would otherwise be replaced without
        // notice.
        if (isKey || parent.sawRoot) return Fail("plist holds one value");
        parent.sawRoot = true;
        root = std::move(value);
        return;
      case Element::Array:
        if (isKey) return Fail("key inside array");
        static_cast<Array*>(const_cast<void*>(parent.container.p))->typed = true;
        // The array needs a reference of its own, since value releases its one on return.
        Retain(value.p);
        static_cast<Array*>(const_cast<void*>(parent.container.p))->items.push_back(value.p);
        return;
      case Element::Dict: {
        auto* d = static_cast<Dictionary*>(const_cast<void*>(parent.container.p));
        if (isKey) {
          if (parent.key.p != nullptr) return Fail("key without value");
          // Checked when the key ends, before its value is read, so a repeated key fails instead
          // of overriding the earlier entry.
          if (!parent.keys.insert(static_cast<const String*>(value.p)->utf8).second) return Fail("duplicate key");
          parent.key = std::move(value);
          return;
        }
        if (parent.key.p == nullptr) return Fail("value without key");
        // The entry owns references to both key and value; those held by the frame and by value
        // are released separately.
        Retain(parent.key.p);
        Retain(value.p);
        d->entries.emplace_back(parent.key.p, value.p);
        d->Added();
        // Releases the frame's reference and marks the key as used, so that the next key is
        // accepted.
        parent.key = ObjectRef();
        return;
      }
      default:
        return Fail("value inside a leaf");
    }
  }

  // Makes the value of a leaf from its complete text. An empty ObjectRef means malformed text or a
  // failed allocation; End reports both as a malformed value.
  ObjectRef MakeLeaf(Element e, const std::string& text) {
    const bool leavesMutable = options == kPNPropertyListMutableContainersAndLeaves;
    switch (e) {
      case Element::Key:
        // Keys stay immutable even when mutable leaves are asked for; the dictionary's hash index
        // covers immutable string keys.
        return ObjectRef(NewString(text));
      case Element::String:
        // Not trimmed, unlike numbers and dates: white space is part of a string.
        return ObjectRef(NewString(text, leavesMutable));
      case Element::True:
        return ObjectRef(True());
      case Element::False:
        return ObjectRef(False());
      case Element::Integer: {
        std::string_view s = Trim(text);
        bool negative = false;
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
          negative = s[0] == '-';
          s.remove_prefix(1);
        }
        int base = 10;
        // Needs a digit after the prefix: a bare "0x" stays decimal and fails at the x. "-0x10"
        // gives -16.
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
          base = 16;
          s.remove_prefix(2);
        }
        uint64_t magnitude = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
        // The whole text has to be used up, so "12a" fails, and so does a second sign, because
        // from_chars takes none for unsigned types. Values beyond 64 bits fail through r.ec.
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return ObjectRef();
        // The negative side reaches one further: 9223372036854775808 is valid only with a minus
        // sign.
        if (magnitude > (negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return ObjectRef();
        // Negated while unsigned, since negating the smallest int64_t as a signed value would
        // overflow.
        const int64_t v = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
        return ObjectRef(new (std::nothrow) Number(false, v, 0, kPNNumberSInt64));
      }
      case Element::Real: {
        std::string_view s = Trim(text);
        // from_chars does not accept a leading plus sign.
        if (!s.empty() && s[0] == '+') s.remove_prefix(1);
        double v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return ObjectRef();
        return ObjectRef(new (std::nothrow) Number(true, 0, v, kPNNumberFloat64));
      }
      case Element::Date: {
        double at = 0;
        if (!ParseDate(Trim(text), &at)) return ObjectRef();
        return ObjectRef(NewDate(at));
      }
      case Element::Data: {
        std::vector<uint8_t> bytes;
        if (!Unbase64(text, &bytes)) return ObjectRef();
        return ObjectRef(new (std::nothrow) Data(std::move(bytes), leavesMutable));
      }
      default:
        return ObjectRef();
    }
  }

  // Strips the four XML white space characters at both ends. The result points into the caller's
  // text and must not outlive it.
  static std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
      s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
      s.remove_suffix(1);
    return s;
  }

  void Start(const char* name) {
    const Element e = ElementOf(name);
    if (e == Element::Unknown) return Fail(std::string("unknown element ") + name);
    // Covers both cases in one test: another element outermost, and a plist inside something else.
    if (stack.empty() != (e == Element::Plist)) return Fail("plist must be the outermost element");
    if (!stack.empty() && Leaf(stack.back().element)) return Fail("element inside a leaf");
    if (!stack.empty() && stack.back().element == Element::Plist && stack.back().sawRoot)
      return Fail("plist holds one value");
    Frame f{e, ObjectRef(), ObjectRef(), std::string(), false, {}};
    if (e == Element::Dict || e == Element::Array) {
      // Counts open dicts and arrays; End takes one off again. The limit also bounds the recursion
      // of SetContainersMutable later on.
      if (++containerDepth > kMaxPropertyListDepth) return Fail("nested too deeply");
      // Both mutable options make the containers mutable; MakeLeaf looks at the option for leaves.
      const bool mutableContainers = options != kPNPropertyListImmutable;
      if (e == Element::Dict)
        f.container = ObjectRef(new (std::nothrow) Dictionary(true, true, mutableContainers));
      else
        f.container = ObjectRef(new (std::nothrow) Array(true, mutableContainers));
      if (f.container.p == nullptr) return Fail("out of memory");
    }
    stack.push_back(std::move(f));
  }

  void End() {
    if (stack.empty()) return Fail("unbalanced");
    // Taken off the stack first, so that Place finds the surrounding element on top.
    Frame f = std::move(stack.back());
    stack.pop_back();
    switch (f.element) {
      case Element::Plist:
        if (!f.sawRoot) return Fail("empty plist");
        return;
      case Element::Dict:
      case Element::Array:
        --containerDepth;
        // Catches a dict that ends right after a key. An array's frame has no key, so the test
        // does nothing there.
        if (f.key.p != nullptr) return Fail("key without value");
        return Place(std::move(f.container), false);
      default: {
        ObjectRef v = MakeLeaf(f.element, f.text);
        if (v.p == nullptr) return Fail("malformed value");
        return Place(std::move(v), f.element == Element::Key);
      }
    }
  }

  void Text(const char* s, int len) {
    if (!stack.empty() && Texty(stack.back().element)) {
      // expat may deliver one run of text in several pieces, so the value is made in End and not
      // here.
      stack.back().text.append(s, size_t(len));
      return;
    }
    // White space between elements is layout and ignored.
    for (int i = 0; i < len; ++i)
      if (s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r') return Fail("text outside a value");
  }
};

// The parser's C callbacks pass events on to the Reader set as user data. Attributes, such as the
// plist version, are ignored.
void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) { static_cast<Reader*>(data)->Start(name); }
void XMLCALL OnEnd(void* data, const XML_Char*) { static_cast<Reader*>(data)->End(); }
void XMLCALL OnText(void* data, const XML_Char* s, int len) { static_cast<Reader*>(data)->Text(s, len); }
void XMLCALL OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                          const XML_Char*, const XML_Char*) {
  // Stopping at the declaration means that no declared entity gets expanded, which could blow a
  // small input up to a huge text.
  static_cast<Reader*>(data)->Fail("entity declarations are not accepted");
}

// Marks every container of a finished tree immutable or mutable.
void SetContainersMutable(const void* ref, bool isMutable) {
  // Strings and data are left alone, as MakeLeaf has already settled whether they are mutable.
  const Object* o = AsObject(ref);
  if (o == nullptr) return;
  if (o->kind == Kind::Array) {
    const_cast<Object*>(o)->mutableObject = isMutable;
    for (const void* v : static_cast<const Array*>(o)->items) SetContainersMutable(v, isMutable);
  } else if (o->kind == Kind::Dictionary) {
    const_cast<Object*>(o)->mutableObject = isMutable;
    for (const auto& [k, v] : static_cast<const Dictionary*>(o)->entries) SetContainersMutable(v, isMutable);
  }
}

}  // namespace

// Answers the root with one reference for the caller, or null with the reason in *error, which
// must not be null.
const Object* ReadPropertyList(const uint8_t* bytes, size_t length, uintptr_t options, std::string* error) {
  if (bytes == nullptr || length == 0) {
    *error = "no data";
    return nullptr;
  }
  // The second test protects the cast to int for XML_Parse, should the first limit ever be raised.
  if (length > kMaxPropertyListBytes || length > size_t(INT32_MAX)) {
    *error = "property list too large";
    return nullptr;
  }
  // The encoding given here takes precedence over the one named in the document's own XML
  // declaration.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                        &XML_ParserFree);
  if (!parser) {
    *error = "out of memory";
    return nullptr;
  }
  Reader r;
  r.parser = parser.get();
  r.options = options;
  XML_SetUserData(parser.get(), &r);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  // The input goes in as one final piece, so a document that breaks off early is an error and not
  // a wait for more.
  const XML_Status st = XML_Parse(parser.get(), reinterpret_cast<const char*>(bytes), int(length), XML_TRUE);
  if (st != XML_STATUS_OK || !r.error.empty() || r.root.p == nullptr || !r.stack.empty()) {
    // A reason set by the Reader wins over expat's own, which after a stop would just say that
    // parsing was aborted.
    if (r.error.empty()) {
      const char* why = XML_ErrorString(XML_GetErrorCode(parser.get()));
      r.error = why != nullptr && st != XML_STATUS_OK ? why : "incomplete property list";
    }
    *error = r.error;
    r.stack.clear();
    return nullptr;
  }
  // Without take, the Reader would release the tree on return.
  const void* root = r.root.take();
  SetContainersMutable(root, options != kPNPropertyListImmutable);
  return static_cast<const Object*>(root);
}

// Replaces the contents of out. After false it holds an unfinished document.
bool WritePropertyList(const void* list, std::string* out) {
  out->clear();
  *out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
  if (!WriteValue(list, 0, out)) return false;
  *out += "</plist>\n";
  return true;
}

}  // namespace plinth

namespace lumaro {

PNDataRef HostPNPropertyListCreateXMLData(PNAllocatorRef, PNPropertyListRef list) {
  // Running out of memory is answered as null, like a list that cannot be written, so that
  // bad_alloc does not reach the caller.
  try {
    std::string xml;
    if (!plinth::WritePropertyList(list, &xml)) return nullptr;
    return new plinth::Data(std::vector<uint8_t>(xml.begin(), xml.end()));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

PNPropertyListRef HostPNPropertyListCreateFromData(PNAllocatorRef, PNDataRef data, uintptr_t options,
                                                   PNStringRef* outError) {
  // Cleared first, so that after a success the caller finds null and not an old value.
  if (outError != nullptr) *outError = nullptr;
  const auto* d = plinth::As<plinth::Data>(data, plinth::Kind::Data);
  std::string error = "not a data object";
  const plinth::Object* list = nullptr;
  if (d != nullptr && options <= kPNPropertyListMutableContainersAndLeaves) {
    try {
      list = plinth::ReadPropertyList(d->bytes.data(), d->bytes.size(), options, &error);
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    }
  }
  // The caller owns the error string and has to release it.
  if (list == nullptr && outError != nullptr) *outError = plinth::NewString(error);
  return list;
}

}  // namespace lumaro
