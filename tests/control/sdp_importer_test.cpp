// The SDP importer: golden dumps of what it makes of real servers'
// descriptions (GStreamer's and VLC's RTSP servers, ffmpeg's -sdp_file) and
// of a hand-made one, the rules of each line kind, and hostile numbers.
//
// The golden dumps live beside the descriptions in fixtures/sdp as
// <description>.<flags>.dump; LMS_UPDATE_GOLDEN=1 rewrites them.
#include "control/sdp_importer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "control/pres_description.h"
#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "net/net_records.h"
#include "platform/win32/win32.h"
#include "tests/support/atom_golden_dump.h"
#include "tests/support/host_env.h"

namespace {

// Feeds SDP text to the importer component and checks the atoms it builds, the transports it
// derives and the input it refuses. The fixture opens a fresh importer for each test, and its
// Import wraps a call's error, container and presentation atom in an Imported, which owns the
// container and has the readers the tests use. Every container that comes back through Import also
// has to pass PresDesc_Check. Descriptions from real servers are compared as whole dumps, while
// single rules and bad numbers are driven from tables or short inline texts.
const std::string kFixtures = std::string(LMS_SOURCE_DIR) + "/tests/control/fixtures/sdp/";

// Binary mode keeps the CR LF pairs and any NUL as they are in the file. A file that can't be
// opened gives an empty string, so callers that need the text check for that.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A description and what the importer answered.
struct Imported {
  ComponentResult err = 0;
  // Owned by this object and disposed in the destructor; null when the import gave no container.
  HostAtomContainer c = nullptr;
  HostAtom pres = 0;
  Imported() = default;
  Imported(const Imported&) = delete;
  Imported& operator=(const Imported&) = delete;
  // The source gives up its container, so that only one of the two objects disposes it.
  Imported(Imported&& o) noexcept : err(o.err), c(o.c), pres(o.pres) { o.c = nullptr; }
  Imported& operator=(Imported&& o) noexcept {
    // Swapping hands the old container to the temporary on the right, which disposes it at the end
    // of the statement. That is what lets a test reuse one variable for several imports.
    std::swap(err, o.err);
    std::swap(c, o.c);
    std::swap(pres, o.pres);
    return *this;
  }
  ~Imported() {
    if (c != nullptr) HostDisposeAtomContainer(c);
  }
  // Streams are counted from 1. A missing one gives atom 0.
  HostAtom Stream(uint16_t index) const { return HostAtomFindChildByIndex(c, pres, kPresStreamAtom, index, nullptr); }
  int Count(HostAtom parent, FourCC type) const { return HostAtomCountChildrenOfType(c, parent, type); }
  std::string Text(HostAtom parent, FourCC type, uint16_t index = 1) const {
    std::string s;
    return PresDesc_ReadText(c, parent, type, index, 1 << 20, &s) == 0 ? s : "<none>";
  }
  template <class T>
  bool Record(HostAtom parent, FourCC type, T* out) const {
    // Reads the first atom of the type. Data shorter than the record counts as missing, while
    // longer data is accepted and its tail ignored. The bytes are copied out because the pointer
    // leads into the container's own storage.
    const HostAtom a = HostAtomFindChildByIndex(c, parent, type, 1, nullptr);
    int32_t size = 0;
    Ptr data = nullptr;
    if (a == 0 || HostAtomGetDataPointer(c, a, &size, &data) != 0 || size_t(size) < sizeof(T)) return false;
    std::memcpy(out, data, sizeof(T));
    return true;
  }
  // The stream's transport: payload type and descriptor.
  bool Transport(HostAtom stream, uint8_t* payload, NetInitInfo* info, std::string* name = nullptr) const {
    std::vector<uint8_t> bytes;
    // The bytes begin with a NetInitInfo, and the remote host's name follows at
    // kNetInitInfoRemoteNameOffset. Too few bytes for the fixed part counts as no transport.
    if (PresDesc_ReadRtpTransport(c, stream, payload, &bytes) != 0 || bytes.size() < sizeof(NetInitInfo)) return false;
    std::memcpy(info, bytes.data(), sizeof *info);
    if (name != nullptr)
      name->assign(reinterpret_cast<const char*>(bytes.data()) + kNetInitInfoRemoteNameOffset, info->remote.nameLength);
    return true;
  }
};

class SDPImporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int16_t result = -1;
    // The library has to be loaded before the importer can be opened, since that is where the
    // component comes from.
    ASSERT_EQ(lmstest::Host().LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
    ASSERT_EQ(HostOpenDefaultComponent(kSDPImporterType, kSDPImporterSubType, &ci_), 0);
  }
  void TearDown() override {
    // SetUp may have failed before the importer was opened, and TearDown runs all the same.
    if (ci_ != 0) {
      EXPECT_EQ(HostCloseComponent(ci_), 0);
    }
  }
  Imported Import(const std::string& text, uint32_t flags = kSDPImportFromRTSP) {
    Imported r;
    r.err = SDPImporterImportData(ci_, kSDPDataType, text.data(), uint32_t(text.size()), flags, &r.c);
    // The presentation is looked up and checked whenever a container came back, whatever the error
    // says. Without a container pres stays 0.
    if (r.c != nullptr) {
      r.pres = HostAtomFindChildByIndex(r.c, kHostAtomRoot, kPresAtom, 1, nullptr);
      EXPECT_EQ(PresDesc_Check(r.c, r.pres), 0) << "the description holds together";
    }
    return r;
  }

  lmstest::HostEnvironment env_;
  ComponentInstance ci_ = 0;
};

TEST_F(SDPImporterTest, GoldenDumpsOfRealDescriptions) {
  // The same description may appear with several flags, because the flags decide which addresses
  // and ports end up in the transport: ffmpeg_av is imported for receiving, for sending and as if
  // it came from RTSP.
  struct {
    const char* fixture;
    uint32_t flags;
    const char* flagsName;
  } cases[] = {
      {"gstreamer_av", kSDPImportFromRTSP, "rtsp"},         {"gstreamer_pcmu", kSDPImportFromRTSP, "rtsp"},
      {"vlc_av", kSDPImportFromRTSP, "rtsp"},               {"ffmpeg_av", kSDPImportForReceiving, "receive"},
      {"ffmpeg_av", kSDPImportForSending, "send"},          {"ffmpeg_av", kSDPImportFromRTSP, "rtsp"},
      {"ffmpeg_pcmu_mcast", kSDPImportForReceiving, "receive"}, {"ffmpeg_pcmu_mcast", kSDPImportFromRTSP, "rtsp"},
      {"handmade", kSDPImportForReceiving, "receive"},      {"handmade", kSDPImportFromRTSP, "rtsp"},
  };
  const bool update = std::getenv("LMS_UPDATE_GOLDEN") != nullptr;
  // Taken before the first import, so that the comparison after the loop covers all the cases.
  const size_t debugOutput = LMSWin_DebugOutputCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.flagsName);
    const std::string text = ReadBytes(kFixtures + c.fixture + ".sdp");
    ASSERT_FALSE(text.empty());
    const Imported r = Import(text, c.flags);
    ASSERT_EQ(r.err, 0);
    const std::string dump = lmstest::DumpAtomContainer(r.c);
    const std::string goldenPath = kFixtures + c.fixture + "." + c.flagsName + ".dump";
    // The temporary stream is closed at the end of this statement, so the read below sees the
    // complete file. When updating, the comparison therefore only proves that the dump was
    // written.
    if (update) std::ofstream(goldenPath, std::ios::binary) << dump;
    EXPECT_EQ(dump, ReadBytes(goldenPath));
  }
  // Nothing of a description (its key line included) is logged.
  EXPECT_EQ(LMSWin_DebugOutputCount(), debugOutput);
}

TEST_F(SDPImporterTest, WhatTheRealServersDescriptionsGive) {
  // GStreamer: aggregate control "*" (so the header stays 'rtp '),
  // relative stream controls, no duration for a live range.
  Imported g = Import(ReadBytes(kFixtures + "gstreamer_av.sdp"));
  ASSERT_EQ(g.err, 0);
  PresHeader h{};
  ASSERT_TRUE(g.Record(g.pres, kPresHeaderAtom, &h));
  EXPECT_EQ(h.dataType, kPresDataTypeRtp);
  EXPECT_EQ(g.Count(g.pres, kPresRtspURLAtom), 0);
  EXPECT_EQ(g.Count(g.pres, kPresDurationAtom), 0);
  EXPECT_EQ(g.Text(g.Stream(1), kPresControlAtom), "stream=0");
  EXPECT_EQ(g.Text(g.Stream(2), kPresControlAtom), "stream=1");
  uint8_t pt = 0;
  NetInitInfo info{};
  ASSERT_TRUE(g.Transport(g.Stream(2), &pt, &info));
  EXPECT_EQ(pt, 97);
  // Both ports are 0 in a unicast RTSP description, where the real ones are agreed on later in
  // SETUP.
  EXPECT_EQ(info.local.port, 0);
  EXPECT_EQ(info.remote.port, 0);

  // VLC: an absolute aggregate control gives 'rtsp' and its URL; both
  // streams use payload 96, each with its own 'dynp'.
  Imported v = Import(ReadBytes(kFixtures + "vlc_av.sdp"));
  ASSERT_EQ(v.err, 0);
  ASSERT_TRUE(v.Record(v.pres, kPresHeaderAtom, &h));
  EXPECT_EQ(h.dataType, kPresDataTypeRtsp);
  EXPECT_EQ(v.Text(v.pres, kPresRtspURLAtom), "rtsp://127.0.0.1:45029/test");
  // The 'dynp' atoms carry the payload number as their id. Looking under each stream shows that
  // the two uses of 96 stay apart.
  for (uint16_t i = 1; i <= 2; ++i) EXPECT_NE(HostAtomFindChildByID(v.c, v.Stream(i), kPresDynamicPayloadAtom, 96, nullptr), 0);

  // ffmpeg: no control at all, c= after m=; each stream's URL is the base.
  Imported f = Import(ReadBytes(kFixtures + "ffmpeg_av.sdp"), kSDPImportForReceiving);
  ASSERT_EQ(f.err, 0);
  EXPECT_EQ(f.Text(f.Stream(1), kPresControlAtom), kSDPBaseURLControl);
  ASSERT_TRUE(f.Transport(f.Stream(2), &pt, &info));
  // When receiving, the port of the m= line is the one to listen on, so it becomes the local port
  // and the remote one stays 0.
  EXPECT_EQ(info.local.port, 5006);
  EXPECT_EQ(info.remote.port, 0);
  Imported m = Import(ReadBytes(kFixtures + "ffmpeg_pcmu_mcast.sdp"), kSDPImportForReceiving);
  ASSERT_EQ(m.err, 0);
  ASSERT_TRUE(m.Transport(m.Stream(1), &pt, &info));
  uint32_t group = 0;
  // The four address bytes are read as one number with the first octet on top: 0xEF is 239, so
  // this is a multicast group.
  std::memcpy(&group, info.remote.address, 4);
  EXPECT_EQ(group, 0xEF010203u);
  EXPECT_EQ(info.local.port, 5008);
  // For multicast both sides get the port of the m= line, even when the flags say receiving.
  EXPECT_EQ(info.remote.port, 5008);
  EXPECT_EQ(info.multicastTTL, 2u);
}

TEST_F(SDPImporterTest, TransportsByConnectionAndFlags) {
  // The rows follow one rule. A multicast address fills both sides whatever the flags are, with a
  // ttl of 1 when none is given and at most 255. For unicast, sending sets the remote port and
  // address, receiving sets the local port alone, and RTSP leaves both ports 0 but keeps the
  // remote address or host name.
  struct {
    const char* what;
    const char* sdp;
    uint32_t flags;
    uint16_t localPort, remotePort;
    uint32_t localAddress, remoteAddress, ttl;
    const char* name;
  } cases[] = {
      {"RTSP audio port 0, no c= anywhere", "m=audio 0 RTP/AVP 14\r\n", kSDPImportFromRTSP, 0, 0, 0, 0, 0, ""},
      {"session multicast with ttl", "c=IN IP4 224.2.1.1/127\r\nm=video 49170 RTP/AVP 31\r\n", kSDPImportFromRTSP,
       49170, 49170, 0xE0020101, 0xE0020101, 127, ""},
      {"multicast without ttl", "c=IN IP4 239.9.9.9\r\nm=video 5000 RTP/AVP 31\r\n", kSDPImportForSending, 5000, 5000,
       0xEF090909, 0xEF090909, 1, ""},
      {"multicast ttl above 255", "c=IN IP4 239.9.9.9/300\r\nm=video 5000 RTP/AVP 31\r\n", 0, 5000, 5000, 0xEF090909,
       0xEF090909, 255, ""},
      {"unicast RTSP with a host name", "c=IN IP4 media.example.test\r\nm=video 5000 RTP/AVP 31\r\n",
       kSDPImportFromRTSP, 0, 0, 0, 0, 0, "media.example.test"},
      {"sending", "m=video 5000 RTP/AVP 31\r\nc=IN IP4 192.0.2.1\r\n", kSDPImportForSending, 0, 5000, 0, 0xC0000201, 0,
       ""},
      {"receiving a file", "c=IN IP4 192.0.2.1\r\nm=video 5000 RTP/AVP 31\r\n", kSDPImportForReceiving, 5000, 0, 0, 0,
       0, ""},
      {"IN IP6 ignored", "c=IN IP6 ::1\r\nm=video 5000 RTP/AVP 31\r\n", kSDPImportFromRTSP, 0, 0, 0, 0, 0, ""},
      {"a c= after the transport is written is ignored",
       "m=video 5000 RTP/AVP 31\r\nc=IN IP4 192.0.2.1\r\nc=IN IP4 192.0.2.2\r\n", kSDPImportForSending, 0, 5000, 0,
       0xC0000201, 0, ""},
      {"a host name over 255 bytes is ignored",
       "c=IN IP4 192.0.2.9\r\nm=video 5000 RTP/AVP 31\r\nc=IN IP4 %LONG%\r\n", kSDPImportFromRTSP, 0, 0, 0, 0xC0000209,
       0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sdp = c.sdp;
    // The mark stands for a name of 300 characters, which would be unwieldy in the table. It is
    // over the limit of 255, so the stream keeps the session's address.
    if (const size_t at = sdp.find("%LONG%"); at != std::string::npos) sdp.replace(at, 6, std::string(300, 'h'));
    const Imported r = Import(sdp, c.flags);
    ASSERT_EQ(r.err, 0);
    uint8_t pt = 0;
    NetInitInfo info{};
    std::string name;
    ASSERT_TRUE(r.Transport(r.Stream(1), &pt, &info, &name));
    uint32_t local = 0, remote = 0;
    // Copied rather than cast, since the address is a plain byte field inside the record.
    std::memcpy(&local, info.local.address, 4);
    std::memcpy(&remote, info.remote.address, 4);
    EXPECT_EQ(info.local.port, c.localPort);
    EXPECT_EQ(info.remote.port, c.remotePort);
    EXPECT_EQ(local, c.localAddress);
    EXPECT_EQ(remote, c.remoteAddress);
    EXPECT_EQ(info.multicastTTL, c.ttl);
    EXPECT_EQ(name, c.name);
    // Both levels are counted, because a c= line may stand before or after the m= line.
    EXPECT_EQ(r.Count(r.pres, kPresAttributeAtom) + r.Count(r.Stream(1), kPresAttributeAtom), 0)
        << "c= lines leave no atoms";
  }
}

TEST_F(SDPImporterTest, LineRules) {
  // Bandwidth: AS and CT in kilobits times 1024; TIAS as given and
  // replacing; a later AS or CT keeps what is there.
  Imported b = Import("m=video 0 RTP/AVP 96\r\nb=AS:64\r\nb=CT:128\r\nb=X-YZ:5\r\n");
  PresBandwidth bw{};
  ASSERT_TRUE(b.Record(b.Stream(1), kPresBandwidthAtom, &bw));
  // 64 times 1024 is 65536. The CT line comes later and does not replace it, and the unknown X-YZ
  // is passed over.
  EXPECT_EQ(bw.bitsPerSecond, 65536u);
  b = Import("b=AS:64\r\nb=TIAS:50000\r\nb=AS:1\r\n");
  ASSERT_TRUE(b.Record(b.pres, kPresBandwidthAtom, &bw));
  // AS:64 first gives 65536, TIAS replaces that with 50000 unscaled, and AS:1 finds a value and
  // leaves it. There is still a single atom, so TIAS replaces and does not add.
  EXPECT_EQ(bw.bitsPerSecond, 50000u);
  EXPECT_EQ(b.Count(b.pres, kPresBandwidthAtom), 1);

  // Ranges: an open end sets nothing; 30.5 s is 18300; a stream's range
  // gives the presentation's duration when the session has none.
  Imported r = Import("a=range:npt=0-\r\nm=audio 0 RTP/AVP 0\r\na=range:npt=0-30.5\r\n");
  PresDuration d{};
  ASSERT_TRUE(r.Record(r.Stream(1), kPresDurationAtom, &d));
  // Durations count in units of 1/600 second: 30.5 times 600 is 18300.
  EXPECT_EQ(d.durationLow, 18300u);
  EXPECT_EQ(d.timeScale, 600);
  // The session's own range, "0-", has no end and so no duration, which is why the stream's value
  // is found here.
  ASSERT_TRUE(r.Record(r.pres, kPresDurationAtom, &d));
  EXPECT_EQ(d.durationLow, 18300u);
  PresHeader h{};
  ASSERT_TRUE(r.Record(r.pres, kPresHeaderAtom, &h));
  EXPECT_EQ(h.dataType, kPresDataTypeRtp);

  // Controls: "*" at session level is no aggregate URL; a URL is.
  r = Import("a=control:*\r\n");
  ASSERT_TRUE(r.Record(r.pres, kPresHeaderAtom, &h));
  EXPECT_EQ(h.dataType, kPresDataTypeRtp);
  r = Import("a=control:rtsp://h/x\r\n");
  ASSERT_TRUE(r.Record(r.pres, kPresHeaderAtom, &h));
  EXPECT_EQ(h.dataType, kPresDataTypeRtsp);
  EXPECT_EQ(r.Text(r.pres, kPresRtspURLAtom), "rtsp://h/x");

  // Attributes: one without a colon leaves nothing; one not interpreted
  // leaves its 'attr' alone; an empty x-bufferdelay stores nothing.
  r = Import("a=recvonly\r\na=tool:x\r\na=x-bufferdelay:\r\n");
  // The two are tool and x-bufferdelay. An attribute that is interpreted keeps its 'attr' as well,
  // even when its value turns out to be empty.
  EXPECT_EQ(r.Count(r.pres, kPresAttributeAtom), 2);
  EXPECT_EQ(r.Count(r.pres, kPresBufferAtom), 0);
  const HostAtom tool = HostAtomFindChildByIndex(r.c, r.pres, kPresAttributeAtom, 1, nullptr);
  EXPECT_EQ(r.Text(tool, kPresAttributeNameAtom), "tool");
  EXPECT_EQ(r.Text(tool, kPresAttributeValueAtom), "x");

  // Metadata text items: 0xA9 and three letters, or the key space-padded.
  r = Import("a=x-lm-text-nam:Title\r\na=x-lm-text-ab:x\r\n");
  const HostAtom meta = HostAtomFindChildByIndex(r.c, r.pres, kPresMetaAtom, 1, nullptr);
  // The key is the byte 0xA9 followed by "nam" (6E 61 6D). The two letters "ab" don't fit that
  // form, so they are filled up with spaces to four characters.
  EXPECT_NE(HostAtomFindChildByIndex(r.c, meta, 0xA96E616Du, 1, nullptr), 0);
  EXPECT_NE(HostAtomFindChildByIndex(r.c, meta, FCC("ab  "), 1, nullptr), 0);

  // Lines: a NUL ends a line, CR alone separates lines, lines shorter than
  // two characters or without '=' are skipped, others are kept by letter.
  const char lines[] = "v=0\0s=after nul\r\rx\r\nab\r\ni=info\r\n";
  // The length is passed along because the text holds a NUL; built from the pointer alone, the
  // string would end after "v=0". The size is one less than the array's, to leave out the closing
  // NUL.
  r = Import(std::string(lines, sizeof lines - 1));
  EXPECT_EQ(r.Text(r.pres, FCC("sdpv")), "0");
  EXPECT_EQ(r.Text(r.pres, FCC("sdps")), "after nul");
  EXPECT_EQ(r.Text(r.pres, FCC("sdpi")), "info");
  // The count shows that "x", "ab" and the empty line between the two CRs left nothing behind.
  EXPECT_EQ(HostAtomCountChildren(r.c, r.pres), 4) << "v, s, i and 'phdr'";

  // The importer's own rules of use.
  HostAtomContainer c = nullptr;
  EXPECT_EQ(SDPImporterImportData(ci_, FCC("xml "), "v=0", 3, 0, &c), kErrStreamNoComponent);
  // A refused data type must leave the caller's container pointer as it was, so there is nothing
  // to dispose.
  EXPECT_EQ(c, nullptr);
  // Starts at 1 so that the 0 expected below proves the call wrote to it.
  uintptr_t out = 1;
  EXPECT_EQ(CallComponentSelector(ci_, kSDPImportReserved1Select, 0, 0, 0, &out), kErrStreamUnsupported);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(ComponentVersion(ci_), kSDPImporterVersion);
}

TEST_F(SDPImporterTest, ImportFromAFile) {
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/movie.sdp";
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // importer opens it.
  std::ofstream(path, std::ios::binary) << ReadBytes(kFixtures + "gstreamer_pcmu.sdp");
  HostFileSpec spec{};
  const std::string win = lmstest::WindowsPath(path);
  // The name is a Pascal string: the first byte is the length and the characters follow without a
  // closing NUL. A path therefore has to fit in 255 bytes.
  spec.name[0] = uint8_t(win.size());
  std::memcpy(spec.name + 1, win.data(), win.size());
  Imported r;
  r.err = SDPImporterImportFile(ci_, &spec, kSDPImportFromRTSP, &r.c);
  ASSERT_EQ(r.err, 0);
  // This import does not go through the fixture's Import, so the presentation atom has to be
  // looked up by hand.
  r.pres = HostAtomFindChildByIndex(r.c, kHostAtomRoot, kPresAtom, 1, nullptr);
  EXPECT_EQ(r.Text(r.Stream(1), kPresMediaTypeAtom), "audio");
  // One less in the length byte cuts the name to "movie.sd", which does not exist. The characters
  // behind it are still there, so this also shows that the importer goes by the length.
  spec.name[0] = uint8_t(win.size() - 1);
  HostAtomContainer none = nullptr;
  EXPECT_EQ(SDPImporterImportFile(ci_, &spec, 0, &none), kErrFileNotFound);
  EXPECT_EQ(none, nullptr);
}

TEST_F(SDPImporterTest, HostileNumbers) {
  using Check = std::function<void(const Imported&)>;
  // These helpers return a check to be run after the import. They capture by value, because the
  // arguments are gone by the time the check runs.
  auto transportPT = [](uint8_t expected) {
    return Check([expected](const Imported& r) {
      uint8_t pt = 0;
      NetInitInfo info{};
      ASSERT_TRUE(r.Transport(r.Stream(1), &pt, &info));
      EXPECT_EQ(pt, expected);
    });
  };
  auto noAtom = [](FourCC type, bool inStream = true) {
    return Check([type, inStream](const Imported& r) {
      // Session lines leave their atoms under the presentation and lines after an m= under the
      // stream, so the caller says where to look.
      const HostAtom parent = inStream ? r.Stream(1) : r.pres;
      EXPECT_EQ(r.Count(parent, type), 0);
    });
  };
  auto dynpHas = [](uint8_t payload, FourCC type, bool present) {
    return Check([=](const Imported& r) {
      const HostAtom dynp = HostAtomFindChildByID(r.c, r.Stream(1), kPresDynamicPayloadAtom, payload, nullptr);
      // The payload's atom has to exist even when the item is expected to be missing: a bad clock
      // rate or channel count drops that item and not the whole mapping.
      ASSERT_NE(dynp, 0);
      EXPECT_EQ(r.Count(dynp, type), present ? 1 : 0);
    });
  };
  auto duration = [](int64_t expected) {
    return Check([expected](const Imported& r) {
      PresDuration d{};
      // An expected value of 0 stands for no duration atom at all, which is what ranges that are
      // reversed, not finite or far too large give.
      if (expected == 0) {
        EXPECT_FALSE(r.Record(r.Stream(1), kPresDurationAtom, &d));
        return;
      }
      ASSERT_TRUE(r.Record(r.Stream(1), kPresDurationAtom, &d));
      // The value is 64 bits in two halves. Examples at 600 units a second: 0 to 40000.5 gives
      // 24000300, and 32767.5 to 32768.25 is 0.75 s and gives 450, though its ends lie on both
      // sides of 32768.
      EXPECT_EQ(int64_t(uint64_t(d.durationHigh) << 32 | d.durationLow), expected);
    });
  };
  auto buffer = [](int32_t expected, bool present = true) {
    return Check([=](const Imported& r) {
      PresBuffer b{};
      ASSERT_EQ(r.Record(r.Stream(1), kPresBufferAtom, &b), present);
      if (present) {
        // The delay is 16.16 fixed point: 2.5 times 65536 is 163840, or 0x28000. A delay too large
        // for that becomes INT32_MAX, while a negative one or nan stores nothing.
        EXPECT_EQ(b.delay, expected);
      }
    });
  };
  // Put in front of an attribute, this makes it a line of stream 1 and not of the session.
  const std::string m = "m=video 5000 RTP/AVP 96\r\n";
  std::string many;
  // Exactly as many streams as are allowed. The row after it adds one more, and the whole import
  // fails.
  for (int i = 0; i < kSDPMaxStreams; ++i) many += "m=audio 0 RTP/AVP 0\r\n";
  // Several numbers are picked because they would look valid if they were cut to a smaller type.
  // 4294967297 is 2^32 + 1 and would become port or payload 1, and payload 352 is 256 + 96 and
  // would become 96. A bad port fails the import, while a bad payload number in the m= line gives
  // 0xFF and the stream remains.
  struct {
    const char* what;
    std::string sdp;
    LMSErr err;
    // Null for rows that fail, since they have no container to look into.
    Check check;
  } cases[] = {
      {"port 70000", "m=video 70000 RTP/AVP 96\r\n", kErrStreamBadData, nullptr},
      {"port -1", "m=video -1 RTP/AVP 96\r\n", kErrStreamBadData, nullptr},
      {"port 4294967297", "m=video 4294967297 RTP/AVP 96\r\n", kErrStreamBadData, nullptr},
      {"no protocol", "m=video 5000\r\n", kErrStreamBadData, nullptr},
      {"no port", "m=video\r\n", kErrStreamBadData, nullptr},
      {"payload 352", "m=video 5000 RTP/AVP 352\r\n", 0, transportPT(0xFF)},
      {"payload -1", "m=video 5000 RTP/AVP -1\r\n", 0, transportPT(0xFF)},
      {"no format", "m=audio 5000 RTP/AVP\r\n", 0, transportPT(0)},
      {"64 streams", many, 0, [](const Imported& r) { EXPECT_EQ(r.Count(r.pres, kPresStreamAtom), kSDPMaxStreams); }},
      {"65 streams", many + "m=audio 0 RTP/AVP 0\r\n", kErrStreamBadData, nullptr},
      {"a section of another protocol is skipped",
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=x:y\r\nb=AS:9\r\nm=audio 0 RTP/AVP 0\r\n", 0,
       [](const Imported& r) {
         EXPECT_EQ(r.Count(r.pres, kPresStreamAtom), 1);
         EXPECT_EQ(r.Text(r.Stream(1), kPresMediaTypeAtom), "audio");
         // The a= and b= lines of the skipped section must not fall back to the session, nor go to
         // the stream that follows.
         EXPECT_EQ(r.Count(r.pres, kPresAttributeAtom) + r.Count(r.pres, kPresBandwidthAtom), 0);
       }},
      {"bandwidth beyond 32 bits", "b=AS:4294967296\r\n", 0, noAtom(kPresBandwidthAtom, false)},
      {"bandwidth times 1024 saturates", "b=AS:5000000\r\n", 0,
       [](const Imported& r) {
         PresBandwidth bw{};
         ASSERT_TRUE(r.Record(r.pres, kPresBandwidthAtom, &bw));
         // 5000000 times 1024 is 5120000000, more than 32 bits hold, so the largest value is
         // stored instead of a wrapped one.
         EXPECT_EQ(bw.bitsPerSecond, UINT32_MAX);
       }},
      {"bandwidth 0 and signs", "b=AS:0\r\nb=CT:-5\r\nb=TIAS:+7\r\n", 0, noAtom(kPresBandwidthAtom, false)},
      {"range nan", m + "a=range:npt=nan-10\r\n", 0, duration(0)},
      {"range inf", m + "a=range:npt=0-inf\r\n", 0, duration(0)},
      {"range 1e300", m + "a=range:npt=0-1e300\r\n", 0, duration(0)},
      {"range reversed", m + "a=range:npt=30-10\r\n", 0, duration(0)},
      {"range 40000 s", m + "a=range:npt=0-40000.5\r\n", 0, duration(24000300)},
      {"range across the 16.16 limit", m + "a=range:npt=32767.5-32768.25\r\n", 0, duration(450)},
      {"range with a blank (as VLC writes it)", m + "a=range: npt=0-20.000\r\n", 0, duration(12000)},
      {"rtpmap with signed clock and channels", m + "a=rtpmap:96 X/-1/-2\r\n", 0,
       [&](const Imported& r) {
         // The name is still stored when both numbers behind it are unusable.
         dynpHas(96, kPresNameAtom, true)(r);
         dynpHas(96, kPresClockRateAtom, false)(r);
         dynpHas(96, kPresChannelsAtom, false)(r);
       }},
      {"rtpmap with a clock above 2^31 and 300 channels", m + "a=rtpmap:96 X/4294967295/300\r\n", 0,
       [&](const Imported& r) {
         dynpHas(96, kPresClockRateAtom, false)(r);
         dynpHas(96, kPresChannelsAtom, false)(r);
       }},
      {"rtpmap payload 4294967297", m + "a=rtpmap:4294967297 X/90000\r\n", 0, noAtom(kPresDynamicPayloadAtom)},
      {"rtpmap payload 200", m + "a=rtpmap:200 X/90000\r\n", 0, noAtom(kPresDynamicPayloadAtom)},
      {"fmtp payload with a sign", m + "a=fmtp:-96 x=1\r\n", 0, noAtom(kPresDynamicPayloadAtom)},
      {"buffer delay -5", m + "a=x-bufferdelay:-5\r\n", 0, buffer(0, false)},
      {"buffer delay nan", m + "a=x-bufferdelay:nan\r\n", 0, buffer(0, false)},
      {"buffer delay 1e9 saturates", m + "a=x-bufferdelay:1e9\r\n", 0, buffer(INT32_MAX)},
      {"buffer delay 2.5", m + "a=x-bufferdelay:2.5\r\n", 0, buffer(0x28000)},
      {"clip values clamped", m + "a=cliprect:-99999,0,99999,99999\r\n", 0,
       [](const Imported& r) {
         PresClip clip{};
         ASSERT_TRUE(r.Record(r.Stream(1), kPresClipAtom, &clip));
         // The first number is the only negative one and lands in top. Values out of range are
         // brought to the nearest 16-bit limit, so the clip is kept and not dropped.
         EXPECT_EQ(clip.top, INT16_MIN);
         EXPECT_EQ(clip.bottom, INT16_MAX);
         EXPECT_EQ(clip.right, INT16_MAX);
       }},
      {"clip with three numbers", m + "a=cliprect:1,2,3\r\n", 0, noAtom(kPresClipAtom)},
      {"clip with five numbers", m + "a=cliprect:1,2,3,4,5\r\n", 0, noAtom(kPresClipAtom)},
      {"alternate group -1 and 70000", m + "a=x-alternate:group=-1\r\na=x-alternate:group=70000\r\n", 0,
       [](const Imported& r) {
         const HostAtom rmda = HostAtomFindChildByIndex(r.c, r.Stream(1), kPresRemoteDataAtom, 1, nullptr);
         ASSERT_NE(rmda, 0);
         // Neither group number is stored, yet the atom that would hold them exists, and the two
         // lines share it.
         EXPECT_EQ(r.Count(rmda, kPresAlternateGroupAtom), 0);
         EXPECT_EQ(r.Count(r.Stream(1), kPresRemoteDataAtom), 1) << "one 'rmda' per parent";
       }},
      {"broadcast port 99999", "a=x-lmbroadcast:transport=tcp;port=99999\r\n", 0,
       [](const Imported& r) {
         PresTransportKind t{};
         ASSERT_TRUE(r.Record(r.pres, kPresTransportKindAtom, &t));
         EXPECT_EQ(t.transport, FCC("tcp "));
         // A port out of range is stored as 0, and the transport named on the same line is still
         // kept.
         EXPECT_EQ(t.port, 0u);
       }},
      {"too many lines", std::string(), kErrStreamBadData, nullptr},
      {"too long a text", "v=" + std::string(kSDPMaxTextLength, 'x'), kErrStreamBadData, nullptr},
      {"one long line", "i=" + std::string(kSDPMaxTextLength - 10, 'x') + "\r\n", 0,
       [](const Imported& r) { EXPECT_EQ(r.Text(r.pres, FCC("sdpi")).size(), kSDPMaxTextLength - 10); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty text marks the row for too many lines. The loop runs up to and including
    // kSDPMaxLines, which makes one line more than is allowed.
    if (c.sdp.empty())
      for (uint32_t i = 0; i <= kSDPMaxLines; ++i) c.sdp += "a=x\r\n";
    const Imported r = Import(c.sdp);
    // Fatal, because the checks below read a container that an unexpected error would not have
    // given. It ends the whole test, so later rows don't run.
    ASSERT_EQ(r.err, c.err);
    if (c.err != 0) {
      EXPECT_EQ(r.c, nullptr) << "no container on failure";
      continue;
    }
    if (c.check) c.check(r);
  }
}

}  // namespace
