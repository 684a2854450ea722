// The foundation library through the host dispatcher: object lifetimes,
// containers, strings, numbers, dates, property lists (round trips and
// malformed input) and file URLs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/win32.h"
#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"

namespace {

// Tests the foundation objects through the host dispatcher, from single objects up to property
// lists and files. The small helpers here make strings, numbers, data and typed dictionaries, and
// each object they create carries a reference the test has to release. Retain counts are compared
// directly where ownership is the point. Property lists are built from the same containers,
// written to XML and read back, and then the reader is given malformed text. The file tests run
// under a root directory of their own and check results both through URL calls and on disk.
const PNContainerCallBacks* Callbacks(const char* name) {
  return static_cast<const PNContainerCallBacks*>(via::HostPNGetConstantAddress(name));
}
// Made with both callback constants, so the dictionary retains keys and values and compares keys
// by content. The caller owns the result.
PNMutableDictionaryRef NewTypedDictionary() {
  return via::HostPNDictionaryCreateMutable(nullptr, 0, Callbacks("kPNTypeDictionaryKeyCallBacks"),
                                            Callbacks("kPNTypeDictionaryValueCallBacks"));
}
PNStringRef Str(const char* s) { return via::HostPNStringCreateWithCString(nullptr, s, kPNStringEncodingUTF8); }
std::string Text(PNStringRef s) {
  char buf[512];
  return via::HostPNStringGetCString(s, buf, sizeof buf, kPNStringEncodingUTF8) ? buf : "<none>";
}
PNNumberRef Int32(int32_t v) { return via::HostPNNumberCreate(nullptr, kPNNumberSInt32, &v); }
// Goes by the string's size, so NUL bytes inside the data are kept.
PNDataRef DataOf(const std::string& s) {
  return via::HostPNDataCreate(nullptr, reinterpret_cast<const uint8_t*>(s.data()), PNIndex(s.size()));
}

TEST(PlinthObjects, TypedContainersRetainAndCompareKeysByValue) {
  PNMutableDictionaryRef d = NewTypedDictionary();
  PNStringRef key = Str("server");
  PNNumberRef value = Int32(7);
  via::HostPNDictionarySetValue(d, key, value);
  // One reference from the creation and one held by the dictionary.
  EXPECT_EQ(via::HostPNGetRetainCount(key), 2);
  EXPECT_EQ(via::HostPNGetRetainCount(value), 2);

  // Another string with the same text finds the entry; a constant does too.
  PNStringRef same = Str("server");
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, same), value);
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, via::HostPNMakeConstantString("server")), value);
  // Equal text gives the same constant object, not merely an equal one. The tests do not release
  // constants.
  EXPECT_EQ(via::HostPNMakeConstantString("server"), via::HostPNMakeConstantString("server"));

  // Add keeps an existing value, Set replaces it and releases the old one.
  PNNumberRef other = Int32(9);
  // The key is already there, so nothing is stored. The count of 1 for other after the removal
  // below also shows that this call kept no reference.
  via::HostPNDictionaryAddValue(d, same, other);
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, key), value);
  via::HostPNDictionarySetValue(d, same, other);
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, key), other);
  // Back to the creator's reference: replacing the entry gave up the one the dictionary held.
  EXPECT_EQ(via::HostPNGetRetainCount(value), 1);
  EXPECT_EQ(via::HostPNDictionaryGetCount(d), 1);

  via::HostPNDictionaryRemoveValue(d, same);
  EXPECT_EQ(via::HostPNDictionaryGetCount(d), 0);
  EXPECT_EQ(via::HostPNGetRetainCount(key), 1);
  EXPECT_EQ(via::HostPNGetRetainCount(other), 1);

  // An array with the callbacks constant retains; removal releases.
  PNMutableArrayRef a = via::HostPNArrayCreateMutable(nullptr, 0, Callbacks("kPNTypeArrayCallBacks"));
  via::HostPNArrayAppendValue(a, value);
  via::HostPNArrayAppendValue(a, other);
  EXPECT_EQ(via::HostPNGetRetainCount(value), 2);
  // The array goes from value, other to other, other, and value drops from 2 references to 1.
  via::HostPNArraySetValueAtIndex(a, 0, other);
  EXPECT_EQ(via::HostPNGetRetainCount(value), 1);
  EXPECT_EQ(via::HostPNArrayGetValueAtIndex(a, 1), other);
  EXPECT_EQ(via::HostPNArrayGetValueAtIndex(a, 2), nullptr) << "out of range";
  // Leaves one element. An index of 5 is out of range then and changes nothing, so the count stays
  // 1.
  via::HostPNArrayRemoveValueAtIndex(a, 0);
  via::HostPNArrayRemoveValueAtIndex(a, 5);  // ignored
  EXPECT_EQ(via::HostPNArrayGetCount(a), 1);

  // The dictionary keeps the array alive after the caller lets go.
  via::HostPNDictionarySetValue(d, key, a);
  // Gives up the creator's reference; from here the array lives on the dictionary's alone.
  via::HostPNRelease(a);
  EXPECT_EQ(via::HostPNArrayGetCount(via::HostPNDictionaryGetValue(d, key)), 1);

  // Releasing the dictionary first also lets go of the array and the reference it holds on other.
  // The cast gives the braced list a single element type, without which it would not compile.
  for (PNTypeRef r : {PNTypeRef(d), key, same, value, other}) via::HostPNRelease(r);
}

TEST(PlinthObjects, PlainPointerDictionaryComparesByAddress) {
  // Here the addresses are the keys and the numbers stored there play no part.
  static int a = 1, b = 2;
  const void* keys[] = {&a, &b};
  const void* values[] = {&b, &a};
  // Without callbacks keys are compared as plain pointers. Each key maps to the other's address,
  // so a lookup that returned the key itself would be noticed.
  PNDictionaryRef d = via::HostPNDictionaryCreate(nullptr, keys, values, 2, nullptr, nullptr);
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, &a), &b);
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, &b), &a);
  // Not mutable: a set is ignored.
  via::HostPNDictionarySetValue(const_cast<void*>(d), &a, &a);
  EXPECT_EQ(via::HostPNDictionaryGetValue(d, &a), &b);
  const void* gotKeys[2] = {};
  // The values pointer may be null when only the keys are wanted.
  via::HostPNDictionaryGetKeysAndValues(d, gotKeys, nullptr);
  EXPECT_EQ(gotKeys[0], &a);
  via::HostPNRelease(d);
}

TEST(PlinthStrings, EncodingsAreCheckedBothWays) {
  // length counts 16-bit units and not bytes: "caf\xC3\xA9" has 5 bytes and length 4, and the
  // four-byte sequence has length 2.
  struct Case {
    std::string bytes;
    PNStringEncoding encoding;
    bool made;
    PNIndex length;
  };
  const Case cases[] = {
      {"plain", kPNStringEncodingASCII, true, 5},
      {"caf\xC3\xA9", kPNStringEncodingUTF8, true, 4},
      {"caf\xE9", kPNStringEncodingLatin1, true, 4},
      {"caf\xE9", kPNStringEncodingASCII, false, 0},
      {"caf\xE9", kPNStringEncodingUTF8, false, 0},        // truncated sequence
      {"\xC0\xAF", kPNStringEncodingUTF8, false, 0},        // overlong "/"
      {"\xED\xA0\x80", kPNStringEncodingUTF8, false, 0},    // surrogate
      {"\xF0\x9F\x98\x80", kPNStringEncodingUTF8, true, 2}, // two 16-bit units
      {"x", 0x12345, false, 0},
  };
  for (const Case& c : cases) {
    PNStringRef s = via::HostPNStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                     PNIndex(c.bytes.size()), c.encoding, false);
    EXPECT_EQ(s != nullptr, c.made) << c.bytes;
    // Refused input ends here, so the length of 0 in those rows is not looked at.
    if (s == nullptr) continue;
    EXPECT_EQ(via::HostPNStringGetLength(s), c.length) << c.bytes;
    via::HostPNRelease(s);
  }

  PNStringRef s = Str("caf\xC3\xA9");
  char buf[8];
  // The accented letter has no ASCII form, so the conversion fails as a whole.
  EXPECT_FALSE(via::HostPNStringGetCString(s, buf, sizeof buf, kPNStringEncodingASCII)) << "no ASCII form";
  ASSERT_TRUE(via::HostPNStringGetCString(s, buf, sizeof buf, kPNStringEncodingLatin1));
  EXPECT_STREQ(buf, "caf\xE9");
  // The size includes the closing NUL: the text takes 5 bytes in UTF-8, so 5 is one short and 6 is
  // just enough. In Latin-1 the same text takes 4.
  EXPECT_FALSE(via::HostPNStringGetCString(s, buf, 5, kPNStringEncodingUTF8)) << "5 bytes + NUL do not fit";
  ASSERT_TRUE(via::HostPNStringGetCString(s, buf, 6, kPNStringEncodingUTF8));

  PNMutableStringRef m = via::HostPNStringCreateMutable(nullptr, 0);
  via::HostPNStringAppendCString(m, "ab", kPNStringEncodingASCII);
  via::HostPNStringAppendCString(m, "c", kPNStringEncodingASCII);
  EXPECT_EQ(Text(m), "abc");
  // "abc" sorts before "abd", which is -1.
  EXPECT_EQ(via::HostPNStringCompare(m, via::HostPNMakeConstantString("abd"), 0), -1);
  via::HostPNStringAppendCString(const_cast<void*>(s), "x", kPNStringEncodingASCII);  // immutable: ignored
  EXPECT_EQ(Text(s), "caf\xC3\xA9");
  via::HostPNRelease(m);
  via::HostPNRelease(s);
}

TEST(PlinthNumbersAndDates, ConversionsCompareAndSaturate) {
  const int64_t big = int64_t(1) << 40;
  PNNumberRef n = via::HostPNNumberCreate(nullptr, kPNNumberSInt64, &big);
  int32_t i32 = 0;
  // 2^40 does not fit in 32 bits. The call reports false but still writes the nearest value,
  // INT32_MAX, so a false result does not mean that the output is untouched.
  EXPECT_FALSE(via::HostPNNumberGetValue(n, kPNNumberSInt32, &i32)) << "not exact";
  EXPECT_EQ(i32, INT32_MAX);
  const float f = 2.5f;
  PNNumberRef g = via::HostPNNumberCreate(nullptr, kPNNumberFloat32, &f);
  EXPECT_TRUE(via::HostPNNumberIsFloatType(g));
  // An integer and a float are compared by value, 2.5 against 2^40, and swapping the arguments
  // turns the sign.
  EXPECT_EQ(via::HostPNNumberCompare(g, n, nullptr), -1);
  EXPECT_EQ(via::HostPNNumberCompare(n, g, nullptr), 1);
  PNNumberRef three = Int32(3);
  const double threeValue = 3.0;
  PNNumberRef threeD = via::HostPNNumberCreate(nullptr, kPNNumberFloat64, &threeValue);
  EXPECT_EQ(via::HostPNNumberCompare(three, threeD, nullptr), 0);
  // Equality also ignores how a number is stored: 3 and 3.0 are equal.
  EXPECT_TRUE(via::HostPNEqual(three, threeD));
  // An unknown number type gives no object at all.
  EXPECT_EQ(via::HostPNNumberCreate(nullptr, 99, &i32), nullptr);

  const double now = via::HostPNAbsoluteTimeGetCurrent();
  // 7e8 seconds are about 22 years, so the test needs a machine whose clock is set reasonably
  // right.
  EXPECT_GT(now, 7e8) << "seconds since 2001";
  PNDateRef a = via::HostPNDateCreate(nullptr, now);
  PNDateRef b = via::HostPNDateCreate(nullptr, now - 30);
  EXPECT_EQ(via::HostPNDateCompare(a, b, nullptr), 1);
  // First argument minus second: b is 30 seconds earlier than a, hence the negative sign.
  EXPECT_DOUBLE_EQ(via::HostPNDateGetTimeIntervalSinceDate(b, a), -30.0);
  // NaN has no place in any order, so no date is made from it.
  EXPECT_EQ(via::HostPNDateCreate(nullptr, NAN), nullptr);
  for (PNTypeRef r : {n, g, three, threeD, a, b}) via::HostPNRelease(r);
}

TEST(PlinthConstants, CallbacksBooleansAndPropertyKey) {
  // This constant's address is that of a variable holding the object, so it takes one more
  // dereference, here to a null allocator. The callback constants differ: their address is the
  // structure itself.
  EXPECT_EQ(*static_cast<const void* const*>(via::HostPNGetConstantAddress("kPNAllocatorDefault")), nullptr);
  PNStringRef key = *static_cast<const PNStringRef*>(via::HostPNGetConstantAddress("kPNURLFileLastModificationTime"));
  EXPECT_EQ(Text(key), "kPNURLFileLastModificationTime");
  PNBooleanRef yes = *static_cast<const PNBooleanRef*>(via::HostPNGetConstantAddress("kPNBooleanTrue"));
  EXPECT_TRUE(via::HostPNBooleanGetValue(yes));
  EXPECT_EQ(via::HostPNGetTypeID(yes), via::HostPNBooleanGetTypeID());
  EXPECT_NE(via::HostPNStringGetTypeID(), via::HostPNNumberGetTypeID());
}

// ---- property lists -----------------------------------------------------------

TEST(PlinthPropertyList, RoundTripKeepsEveryKindAndHonoursMutability) {
  // The tree is a dictionary whose key "a.b." holds an array of two elements: the entry dictionary
  // with the leaves and an empty array.
  PNMutableDictionaryRef root = NewTypedDictionary();
  PNMutableArrayRef list = via::HostPNArrayCreateMutable(nullptr, 0, Callbacks("kPNTypeArrayCallBacks"));
  PNMutableDictionaryRef entry = NewTypedDictionary();
  const int64_t neg = -(int64_t(1) << 50);
  const double real = 0.1;
  // Picked for what is hard to carry in XML text: markup characters, tabs and line ends, a 51-bit
  // negative integer, a fraction with no exact binary form, a time before 2001, data with a NUL in
  // it, and empty data, text and key.
  const std::vector<std::pair<const char*, PNTypeRef>> leaves = {
      {"text", Str("a<b & c>\"d\"\tq\r\n\xC3\xA9")},
      {"int", Int32(-123456)},
      {"big", via::HostPNNumberCreate(nullptr, kPNNumberSInt64, &neg)},
      {"real", via::HostPNNumberCreate(nullptr, kPNNumberFloat64, &real)},
      {"date", via::HostPNDateCreate(nullptr, 700000000.0)},
      {"old", via::HostPNDateCreate(nullptr, -100.0)},
      {"data", DataOf(std::string("\0\x01\xFF" "abcd", 7))},
      {"empty", DataOf("")},
      {"yes", *static_cast<const PNBooleanRef*>(via::HostPNGetConstantAddress("kPNBooleanTrue"))},
      {"no", *static_cast<const PNBooleanRef*>(via::HostPNGetConstantAddress("kPNBooleanFalse"))},
      {"", Str("")},
  };
  for (const auto& [k, v] : leaves) {
    // The dictionary takes its own reference, so the creator's can be released right after.
    via::HostPNDictionarySetValue(entry, via::HostPNMakeConstantString(k), v);
    via::HostPNRelease(v);
  }
  via::HostPNArrayAppendValue(list, entry);
  via::HostPNArrayAppendValue(list, via::HostPNArrayCreateMutable(nullptr, 0, Callbacks("kPNTypeArrayCallBacks")));
  // The empty array was created without a name; this fetches it back to release the creator's
  // reference and leaves the list's.
  via::HostPNRelease(via::HostPNArrayGetValueAtIndex(list, 1));
  via::HostPNDictionarySetValue(root, via::HostPNMakeConstantString("a.b."), list);

  PNDataRef xml = via::HostPNPropertyListCreateXMLData(nullptr, root);
  ASSERT_NE(xml, nullptr);
  // One XML text is read with both options, and the two results must equal the same tree.
  for (uintptr_t option : {kPNPropertyListImmutable, kPNPropertyListMutableContainersAndLeaves}) {
    PNStringRef error = nullptr;
    PNPropertyListRef back = via::HostPNPropertyListCreateFromData(nullptr, xml, option, &error);
    // The message is built only on failure, so the error string is not converted when the read
    // succeeds.
    ASSERT_NE(back, nullptr) << Text(error);
    // Compares the whole tree by value, so 0.1 must be written with enough digits to read back as
    // the same double.
    EXPECT_TRUE(via::HostPNEqual(back, root));
    // Mutable containers accept changes; immutable ones ignore them.
    PNArrayRef got = via::HostPNDictionaryGetValue(back, via::HostPNMakeConstantString("a.b."));
    // Takes out the empty array at index 1 if changes are allowed: 1 element remains, otherwise 2.
    // The entry at index 0 is there either way.
    via::HostPNArrayRemoveValueAtIndex(const_cast<void*>(got), 1);
    EXPECT_EQ(via::HostPNArrayGetCount(got), option == kPNPropertyListImmutable ? 2 : 1);
    PNDictionaryRef e = via::HostPNArrayGetValueAtIndex(got, 0);
    int32_t v = 0;
    EXPECT_TRUE(via::HostPNNumberGetValue(via::HostPNDictionaryGetValue(e, via::HostPNMakeConstantString("int")), kPNNumberSInt32, &v));
    EXPECT_EQ(v, -123456);
    via::HostPNRelease(back);
  }
  via::HostPNRelease(xml);
  via::HostPNRelease(root);
  via::HostPNRelease(list);
  via::HostPNRelease(entry);
}

TEST(PlinthPropertyList, UnwritableTreesGiveNoData) {
  PNMutableDictionaryRef d = NewTypedDictionary();
  PNNumberRef n = Int32(1);
  via::HostPNDictionarySetValue(d, n, n);  // a key that is not a string
  EXPECT_EQ(via::HostPNPropertyListCreateXMLData(nullptr, d), nullptr);
  // Taken out again so that the next refusal has a cause of its own.
  via::HostPNDictionaryRemoveValue(d, n);
  PNStringRef control = Str("bell\a");
  via::HostPNDictionarySetValue(d, control, n);  // XML cannot carry the character
  EXPECT_EQ(via::HostPNPropertyListCreateXMLData(nullptr, d), nullptr);
  via::HostPNDictionaryRemoveValue(d, control);
  // A container holding itself.
  PNMutableArrayRef a = via::HostPNArrayCreateMutable(nullptr, 0, nullptr);
  // The array was made without the callbacks that retain, so it holds no reference to itself and
  // the release at the end can still free it. A writer that followed its elements blindly would
  // never finish.
  via::HostPNArrayAppendValue(a, a);
  EXPECT_EQ(via::HostPNPropertyListCreateXMLData(nullptr, a), nullptr);
  for (PNTypeRef r : {PNTypeRef(d), n, control, PNTypeRef(a)}) via::HostPNRelease(r);
}

// Builds depth arrays inside one another; the plist element around them is not counted in depth.
std::string Nested(int depth) {
  std::string s = "<plist>";
  for (int i = 0; i < depth; ++i) s += "<array>";
  for (int i = 0; i < depth; ++i) s += "</array>";
  return s + "</plist>";
}

TEST(PlinthPropertyList, MalformedInputIsRefusedWithAnError) {
  // The entity b expands to just 5 times 10 characters, so the refusal is due to the declarations
  // and not to the size.
  const std::string bomb =
      "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;\">]>"
      "<plist><string>&b;</string></plist>";
  // Each row breaks one rule, and its name is printed on failure. The integer 9223372036854775808
  // is 2^63, one more than a signed 64-bit number holds. 1900 divides by 100 but not by 400, so it
  // has no leap day. Nesting of 65 is one over the limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not xml", "hello"},
      {"truncated", "<plist><dict><key>a</key><string>b</string>"},
      {"no plist", "<dict></dict>"},
      {"two roots", "<plist><true/><false/></plist>"},
      {"empty plist", "<plist></plist>"},
      {"unknown element", "<plist><blob/></plist>"},
      {"key in array", "<plist><array><key>a</key></array></plist>"},
      {"value without key", "<plist><dict><string>a</string></dict></plist>"},
      {"key without value", "<plist><dict><key>a</key></dict></plist>"},
      {"duplicate key", "<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>"},
      {"element in string", "<plist><string><true/></string></plist>"},
      {"text in dict", "<plist><dict>stray</dict></plist>"},
      {"integer text", "<plist><integer>12x</integer></plist>"},
      {"integer overflow", "<plist><integer>9223372036854775808</integer></plist>"},
      {"empty integer", "<plist><integer></integer></plist>"},
      {"real text", "<plist><real>1.5.2</real></plist>"},
      {"bad date", "<plist><date>2024-02-30T00:00:00Z</date></plist>"},
      {"no leap day", "<plist><date>1900-02-29T00:00:00Z</date></plist>"},
      {"date no zone", "<plist><date>2024-01-01T00:00:00</date></plist>"},
      {"bad base64", "<plist><data>ab$c</data></plist>"},
      {"data after pad", "<plist><data>YQ==YQ</data></plist>"},
      {"mismatched tags", "<plist><array></dict></plist>"},
      {"entity declarations", bomb},
      {"too deep", Nested(65)},
      {"bad utf-8", "<plist><string>\xC3</string></plist>"},
  };
  for (const auto& [name, xml] : cases) {
    PNDataRef data = DataOf(xml);
    PNStringRef error = nullptr;
    PNPropertyListRef list = via::HostPNPropertyListCreateFromData(nullptr, data, kPNPropertyListImmutable, &error);
    EXPECT_EQ(list, nullptr) << name;
    // A null result alone is not enough; the reader also has to hand back an error string, which
    // the caller releases.
    EXPECT_NE(error, nullptr) << name;
    via::HostPNRelease(list);
    via::HostPNRelease(error);
    via::HostPNRelease(data);
  }
  // The limit itself, and what a forgiving reader accepts.
  const std::vector<std::string> good = {
      Nested(64),
      "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n <integer> -0x10 </integer>\n</plist>\n",
      "<plist><date>2001-01-01T00:00:01.5Z</date></plist>",
  };
  for (const std::string& xml : good) {
    PNDataRef data = DataOf(xml);
    // No error string is asked for here, which the reader must accept.
    PNPropertyListRef list = via::HostPNPropertyListCreateFromData(nullptr, data, kPNPropertyListImmutable, nullptr);
    EXPECT_NE(list, nullptr) << xml;
    // The loop tells the three inputs apart by the type that comes back: the number reads as -16
    // despite spaces, sign and hex prefix, the date is 1.5 seconds after the start of 2001, and
    // the 64 nested arrays only need to be read.
    if (via::HostPNGetTypeID(list) == via::HostPNNumberGetTypeID()) {
      int32_t v = 0;
      via::HostPNNumberGetValue(list, kPNNumberSInt32, &v);
      EXPECT_EQ(v, -16);
    } else if (via::HostPNGetTypeID(list) == via::HostPNDateGetTypeID()) {
      EXPECT_DOUBLE_EQ(via::HostPNDateGetAbsoluteTime(list), 1.5);
    }
    via::HostPNRelease(list);
    via::HostPNRelease(data);
  }
  EXPECT_EQ(via::HostPNPropertyListCreateFromData(nullptr, nullptr, 0, nullptr), nullptr);
}

TEST(PlinthPropertyList, ALargeDictionaryReadsAndKeepsItsDuplicateCheck) {
  // Duplicate keys are found without comparing each key with every other.
  const int kKeys = 20000;
  // Left without its closing tags, so that both rounds can share it and the second can add one
  // more key before the end.
  std::string xml = "<plist><dict>";
  for (int i = 0; i < kKeys; ++i) xml += "<key>k" + std::to_string(i) + "</key><true/>";
  for (const bool duplicate : {false, true}) {
    SCOPED_TRACE(duplicate);
    // k4711 is already among k0 to k19999. Comparing keys pairwise would take about 200 million
    // comparisons, which would slow this test down noticeably.
    const std::string text = xml + (duplicate ? "<key>k4711</key><false/>" : "") + "</dict></plist>";
    PNDataRef data = DataOf(text);
    PNPropertyListRef list = via::HostPNPropertyListCreateFromData(nullptr, data, kPNPropertyListImmutable, nullptr);
    if (duplicate) {
      EXPECT_EQ(list, nullptr);
    } else {
      ASSERT_NE(list, nullptr);
      // The full count shows that no distinct key was taken for a duplicate.
      EXPECT_EQ(via::HostPNDictionaryGetCount(list), kKeys);
    }
    via::HostPNRelease(list);
    via::HostPNRelease(data);
  }
}

// ---- URLs and files -------------------------------------------------------------

class PlinthFiles : public ::testing::Test {
 protected:
  // The fixture is built anew for each test, so each gets its own root and the file does not exist
  // at the start.
  lmstest::StandInRoot root_{false};
};

TEST_F(PlinthFiles, WriteReadDateAndDelete) {
  // Two spellings of one file: the URL calls take the Windows path, and stat at the end takes the
  // POSIX one.
  const std::string posix = root_.path() + "/cache.plist";
  const std::string windows = lmstest::WindowsPath(posix);
  PNURLRef url = via::HostPNURLCreateFromFilePath(nullptr, reinterpret_cast<const uint8_t*>(windows.data()),
                                                  PNIndex(windows.size()), false);
  ASSERT_NE(url, nullptr);
  PNStringRef modified = *static_cast<const PNStringRef*>(via::HostPNGetConstantAddress("kPNURLFileLastModificationTime"));

  PNDataRef data = nullptr;
  int32_t err = 0;
  // Before the first write both reading and asking for the date must say that the file is missing.
  EXPECT_FALSE(via::HostPNURLReadResourceData(url, &data, &err));
  EXPECT_EQ(err, kErrFileNotFound);
  EXPECT_EQ(via::HostPNURLCopyResourceProperty(url, modified, &err), nullptr);
  EXPECT_EQ(err, kErrFileNotFound);

  PNDataRef first = DataOf("first contents");
  PNDataRef second = DataOf("second");
  ASSERT_TRUE(via::HostPNURLWriteResourceData(url, first, &err));
  PNDateRef d1 = via::HostPNURLCopyResourceProperty(url, modified, &err);
  ASSERT_NE(d1, nullptr);
  ASSERT_TRUE(via::HostPNURLWriteResourceData(url, second, &err));
  PNDateRef d2 = via::HostPNURLCopyResourceProperty(url, modified, &err);
  // The two writes can follow each other faster than file times advance, and still the second date
  // must be strictly later, so that a cached copy is known to be stale.
  EXPECT_EQ(via::HostPNDateCompare(d2, d1, nullptr), 1) << "every replacement is noticed";

  ASSERT_TRUE(via::HostPNURLReadResourceData(url, &data, &err));
  // The second text is shorter, so a write that kept the tail of the first would be noticed.
  EXPECT_TRUE(via::HostPNEqual(data, second));

  HostFileSpec spec{};
  ASSERT_TRUE(via::HostPNURLGetFileRef(url, &spec));
  EXPECT_EQ(via::HostDeleteFileRef(&spec), 0);
  struct stat st{};
  // Asks the file system directly, so the deletion does not rest on the host's word alone.
  EXPECT_NE(::stat(posix.c_str(), &st), 0);
  EXPECT_EQ(via::HostDeleteFileRef(&spec), kErrFileNotFound);
  for (PNTypeRef r : {url, first, second, d1, d2, data}) via::HostPNRelease(r);
}

TEST_F(PlinthFiles, WriteIntoMissingFolderFailsAndLeavesNothing) {
  const std::string windows = lmstest::WindowsPath(root_.path() + "/no/such/file");
  PNURLRef url = via::HostPNURLCreateFromFilePath(nullptr, reinterpret_cast<const uint8_t*>(windows.data()),
                                                  PNIndex(windows.size()), false);
  PNDataRef d = DataOf("x");
  int32_t err = 0;
  // The folder is not created on the way; a missing folder gives the same error as a missing file.
  EXPECT_FALSE(via::HostPNURLWriteResourceData(url, d, &err));
  EXPECT_EQ(err, kErrFileNotFound);
  via::HostPNRelease(url);
  via::HostPNRelease(d);
}

TEST(PlinthURLs, HostNameSkipsUserInformationAndPort) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://media.example.com:554/a", "media.example.com"},
      {"http://user:pw@host.example/x", "host.example"},
      {"rtsp://[::1]:8554/a", "::1"},
      {"file:///C:/x", "<none>"},
      {"no-scheme", "<none>"},
  };
  for (const auto& [text, host] : cases) {
    PNURLRef u = via::HostPNURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                               PNIndex(text.size()), kPNStringEncodingUTF8, nullptr);
    // Text without a scheme still makes a URL; only its host name is absent.
    ASSERT_NE(u, nullptr) << text;
    PNStringRef h = via::HostPNURLCopyHostName(u);
    EXPECT_EQ(h ? Text(h) : "<none>", host) << text;
    via::HostPNRelease(h);
    via::HostPNRelease(u);
  }
  // A space makes the whole text unacceptable, so there is no URL at all, unlike the rows above
  // that merely have no host.
  const std::string spaced = "rtsp://a b/";
  EXPECT_EQ(via::HostPNURLCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(spaced.data()),
                                          PNIndex(spaced.size()), kPNStringEncodingUTF8, nullptr),
            nullptr);
}

}  // namespace
