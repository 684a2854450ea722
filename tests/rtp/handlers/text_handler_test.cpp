// The text stream handler on the host's manual clock: text samples fed
// through a real sample feed, drawn into a port when they are due, the
// links they carry reported through the notification procedure (and only
// reported), the current URL, and hostile samples.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/rtp/handlers/media_rig.h"
#include "rtp/handlers/text_handler.h"
#include "rtp/handlers/text_sample.h"

namespace {

using mediarig::Bytes;

constexpr int kWidth = 96, kHeight = 32;

void Append32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

// A text sample: the length field, the text, then atoms {type, data}.
Bytes TextSample(const std::string& text, const std::vector<std::pair<FourCC, std::string>>& atoms = {}) {
  Bytes b;
  b.push_back(uint8_t(text.size() >> 8));
  b.push_back(uint8_t(text.size()));
  for (char c : text) b.push_back(uint8_t(c));
  for (const auto& [type, data] : atoms) {
    Append32(b, uint32_t(data.size() + 8));
    Append32(b, type);
    for (char c : data) b.push_back(uint8_t(c));
  }
  return b;
}

Handle TextDescription() {
  Bytes d(64, 0);
  d[3] = 64;
  d[4] = 't', d[5] = 'e', d[6] = 'x', d[7] = 't';
  d[15] = 1;
  return mediarig::HandleWith(d);
}

struct Note {
  uint32_t code;
  std::string url;
  int64_t when;  // stream time when it came
};

class TextRig : public mediarig::HandlerRig {
 public:
  TextRig() : HandlerRig(kSHTextSubtype, 600), port(kWidth, kHeight) {
    const SHNotificationRecord note{&Record, reinterpret_cast<uintptr_t>(this)};
    Start(&note);
    EXPECT_EQ(CallComponentSelector(handler, kSHSetPortSelect, static_cast<HostPort>(port.get()),
                                    static_cast<HostDevice>(nullptr)),
              0);
    EXPECT_EQ(CallComponentSelector(handler, kSHSetDimensionsSelect, Fixed(kWidth << 16), Fixed(kHeight << 16)), 0);
    EXPECT_EQ(Describe(TextDescription()), 0);
  }
  static LMSErr Record(uint32_t code, uintptr_t param, uintptr_t refcon) {
    auto* rig = reinterpret_cast<TextRig*>(refcon);
    Note n{code, {}, rig->Now()};
    if (code == kSHNotifyURL && param != 0) {
      const auto* u = reinterpret_cast<const SHURLNote*>(param);
      n.url.assign(u->text, u->length);
    }
    rig->notes.push_back(n);
    return 0;
  }
  int32_t Put(int64_t time, const Bytes& sample, int64_t duration = 600) {
    const SampleExtra extra{0, kFixed1, 0, duration};
    return Submit(time, 0, sample, &extra);
  }
  std::vector<std::string> URLs() const {
    std::vector<std::string> out;
    for (const Note& n : notes)
      if (n.code == kSHNotifyURL) out.push_back(n.url);
    return out;
  }
  int Count(uint32_t code) const {
    int c = 0;
    for (const Note& n : notes) c += n.code == code;
    return c;
  }
  std::string CurrentURL() {
    SHCurrentURLRecord r{0, 0, nullptr};
    if (StreamHandlerGetInfo(handler, kSHInfoCurrentURL, &r) != 0 || r.url == nullptr) return "(none)";
    std::string s(*r.url, HostHandleSize(r.url));
    HostFreeHandle(r.url);
    return s;
  }
  // Plays up to stream time t (scale 600) in steps of 50 ms, idling.
  void RunTo(int64_t t) {
    while (Now() < t) {
      Advance(50'000);
      Idle();
    }
  }

  mediarig::Port port;
  std::vector<Note> notes;
};

TEST(TextHandler, SamplesAreDrawnWhenDueAndTheirLinksReported) {
  TextRig rig;
  rig.Play();
  rig.port.Fill(HostRGBColor{0xFFFF, 0xFFFF, 0xFFFF});
  const Bytes blank = rig.port.Pixels();
  ASSERT_EQ(rig.Put(0, TextSample("Hello")), 0);
  ASSERT_EQ(rig.Put(600, TextSample("World", {{kTextURLAtom, "Ahttp://a.example/"}, {FCC("styl"), "xx"},
                                                {kTextURLAtom, "http://b.example/"}})),
            0);
  ASSERT_EQ(rig.Put(1200, TextSample("Bye")), 0);
  rig.RunTo(300);
  const Bytes hello = rig.port.Pixels();
  EXPECT_NE(hello, blank);  // drawn
  EXPECT_TRUE(rig.URLs().empty());
  EXPECT_EQ(rig.CurrentURL(), "(none)");

  rig.RunTo(900);
  EXPECT_NE(rig.port.Pixels(), hello);  // the next text replaced it
  // Only the URL marked for loading is reported, once, when its sample
  // is shown; the first link makes the stream report a change once.
  ASSERT_EQ(rig.URLs(), std::vector<std::string>{"Ahttp://a.example/"});
  for (const Note& n : rig.notes) {
    if (n.code == kSHNotifyURL) {
      EXPECT_GE(n.when, 600);
    }
  }
  EXPECT_EQ(rig.Count(kSHNotifyStreamChanged), 1);
  EXPECT_EQ(rig.CurrentURL(), "http://b.example/");  // the sample's last link

  rig.RunTo(1500);
  EXPECT_EQ(rig.URLs().size(), 1u);
  EXPECT_EQ(rig.CurrentURL(), "(none)");
}

// A track named "HREFTrack" carries URLs as its text: the length field
// bounds the URL, atoms after it are not part of it.
TEST(TextHandler, AnHREFTrackReportsItsTextAsTheURL) {
  TextRig rig;
  Bytes udta;
  Append32(udta, 8 + 8 + 9);
  Append32(udta, FCC("udta"));
  Append32(udta, 8 + 9);
  Append32(udta, FCC("name"));
  for (char c : std::string("HREFTrack")) udta.push_back(uint8_t(c));
  ASSERT_EQ(StreamHandlerSetInfo(rig.handler, kSHInfoTrackUserData, udta.data()), 0);
  EXPECT_EQ(rig.Count(kSHNotifyStreamChanged), 1);
  rig.Play();
  ASSERT_EQ(rig.Put(0, TextSample("Ahttp://x.example/", {{kTextURLAtom, "Ahttp://not.this/"}})), 0);
  ASSERT_EQ(rig.Put(600, TextSample("http://y.example/")), 0);
  rig.RunTo(300);
  EXPECT_EQ(rig.URLs(), std::vector<std::string>{"Ahttp://x.example/"});
  EXPECT_EQ(rig.CurrentURL(), "Ahttp://x.example/");
  rig.RunTo(900);
  EXPECT_EQ(rig.URLs().size(), 1u);  // not marked for loading
  EXPECT_EQ(rig.CurrentURL(), "http://y.example/");
}

// Samples whose fields claim more than they hold: nothing is read past
// them (ASan), nothing is reported from them, and the handler goes on.
TEST(TextHandler, HostileSamplesAreReadWithinTheirBounds) {
  struct Case {
    const char* name;
    Bytes sample;
  };
  Bytes pastEnd = TextSample("ab");
  pastEnd[1] = 200;  // a length beyond the sample
  Bytes tinyAtom = TextSample("x");
  Append32(tinyAtom, 4);  // an atom size below its header
  Append32(tinyAtom, kTextURLAtom);
  Bytes hugeAtom = TextSample("x");
  Append32(hugeAtom, 0xFFFFFFF0u);
  Append32(hugeAtom, kTextURLAtom);
  hugeAtom.push_back('A');
  Bytes cutHeader = TextSample("x");
  cutHeader.insert(cutHeader.end(), {0, 0, 0, 20, 'a', 'u'});
  const Case cases[] = {
      {"length past the end", pastEnd},
      {"atom smaller than its header", tinyAtom},
      {"atom larger than the sample", hugeAtom},
      {"atom header cut", cutHeader},
      {"one byte", Bytes{0x41}},
  };
  TextRig rig;
  rig.Play();
  int64_t t = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(rig.Put(t, c.sample), 0);
    rig.RunTo(t + 300);
    EXPECT_TRUE(rig.URLs().empty());
    t += 600;
  }
  ASSERT_EQ(rig.Put(t, TextSample("ok", {{kTextURLAtom, "Ahttp://fine/"}})), 0);
  rig.RunTo(t + 300);
  EXPECT_EQ(rig.URLs(), std::vector<std::string>{"Ahttp://fine/"});
}

}  // namespace

namespace {

// GetPicture draws the shown text into a picture of its own and leaves
// the current port as it found it, whatever the outcome.
TEST(TextHandler, GetPictureRestoresThePort) {
  TextRig rig;
  mediarig::Port other(8, 8);
  HostSetGWorld(other.get(), nullptr);
  auto current = [] {
    HostPort port = nullptr;
    HostDevice device = nullptr;
    HostGetGWorld(&port, &device);
    return port;
  };
  HostPicHandle picture = nullptr;
  EXPECT_NE(CallComponentSelector(rig.handler, kSHGetPictureSelect, &picture), 0);  // nothing shown yet
  EXPECT_EQ(picture, nullptr);
  EXPECT_EQ(current(), static_cast<HostPort>(other.get()));
  rig.Play();
  ASSERT_EQ(rig.Put(0, TextSample("Picture")), 0);
  rig.RunTo(300);
  HostSetGWorld(other.get(), nullptr);
  ASSERT_EQ(CallComponentSelector(rig.handler, kSHGetPictureSelect, &picture), 0);
  EXPECT_NE(picture, nullptr);
  EXPECT_EQ(current(), static_cast<HostPort>(other.get()));
  if (picture) HostFreePicture(picture);
}

}  // namespace
