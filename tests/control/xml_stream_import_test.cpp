// The XML stream description importer through the host's XML parser:
// descriptions give the tree the equivalent SDP gives, every XML-only
// element writes its exact bytes, out-of-place elements and out-of-range
// values are refused or ignored, hostile documents are refused without a
// container, and an XML presentation reaches its conductor.
#include "control/xml_stream_import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "control/conductor.h"
#include "control/pres_description.h"
#include "control/xml_stream_parse.h"
#include "core/component_frame.h"
#include "core/host_calls.h"
#include "core/library.h"
#include "core/presentation.h"
#include "platform/host/host_xml.h"
#include "tests/support/atom_dump.h"
#include "tests/support/host_env.h"

// Declared here so that the tests can register the dispatcher themselves, without loading the
// whole library.
extern "C" ComponentResult XMLStreamImport_ComponentDispatch(ComponentParameters* params, void* storage);

namespace {

using lmstest::AtomNode;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kReceive = kXMLImportReceive;

// Opens the importer as the host would, through a component registered with nothing else beside
// it. TearDown checks that instances and atom containers are back to their earlier counts, so a
// leak in any import fails the test that caused it.
class XMLStreamImport : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = &lmstest::Host();
    // Clears what earlier tests registered, so that opening the default component can only find
    // the dispatcher registered next.
    host_->UnregisterAll();
    ComponentDescription d{kXMLStreamImportType, kXMLStreamImportSubType, FCC("nrwl"), 0, 0};
    ASSERT_NE(host_->RegisterComponent(&d, &XMLStreamImport_ComponentDispatch, "XML importer", 0x10007), 0u);
    ASSERT_EQ(HostOpenDefaultComponent(kXMLStreamImportType, kXMLStreamImportSubType, &importer_), 0);
    // Counted after the importer is open, so anything its opening created belongs to the baseline
    // and not to a leak.
    containers_ = host_->LiveAtomContainerCount();
  }
  void TearDown() override {
    // The close comes before the instance count, which would otherwise still include this
    // importer.
    EXPECT_EQ(HostCloseComponent(importer_), 0);
    EXPECT_EQ(host_->OpenInstanceCount(), 0);
    EXPECT_EQ(host_->LiveAtomContainerCount(), containers_);
    host_->UnregisterAll();
  }

  // Imports the text; on success answers the dump through *out (or the
  // tree through *tree) and disposes the container.
  ComponentResult Import(const std::string& xml, uint32_t flags, std::vector<AtomNode>* tree = nullptr,
                         FourCC type = kXMLStreamDataType) {
    // Starts as a non-null value that is no container, so the check below proves that a failing
    // import clears the result instead of leaving it alone.
    HostAtomContainer c = reinterpret_cast<HostAtomContainer>(uintptr_t(1));
    const ComponentResult r = CallComponentSelector(importer_, kXMLStreamImportImportDataSelect, type, xml.data(),
                                                    uint32_t(xml.size()), flags, &c);
    if (r != 0) {
      EXPECT_EQ(c, nullptr) << "no container after a failure";
      return r;
    }
    EXPECT_NE(c, nullptr);
    if (c == nullptr) return -1;
    // A document without a presentation imports with result 0 and has no such atom, so its absence
    // is not an error here.
    HostAtom pres = HostAtomFindChildByIndex(c, kHostAtomRoot, kPresAtom, 1, nullptr);
    if (pres != 0) {
      EXPECT_EQ(PresDesc_Check(c, pres), 0) << lmstest::DumpContainer(c);
    }
    if (tree != nullptr) *tree = lmstest::ReadAtomChildren(c, kHostAtomRoot);
    HostDisposeAtomContainer(c);
    return r;
  }
  // For descriptions that must import. After a failure the expectation is recorded with the text,
  // and the dump is that of an empty tree.
  std::string ImportDump(const std::string& xml, uint32_t flags = kReceive) {
    std::vector<AtomNode> tree;
    const ComponentResult r = Import(xml, flags, &tree);
    EXPECT_EQ(r, 0) << xml;
    return lmstest::DumpAtoms(tree);
  }

  const lmstest::HostControl* host_ = nullptr;
  lmstest::HostEnvironment env_;
  ComponentInstance importer_ = 0;
  int32_t containers_ = 0;
};

std::string Pres(const std::string& body) { return "<presentation>" + body + "</presentation>"; }

// Lays words out least significant byte first, as the atoms store them: 0x28000 becomes 00 80 02
// 00.
Bytes LE(std::initializer_list<uint32_t> words) {
  Bytes b;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
  return b;
}


// ---------------------------------------------------------------------------
// The same tree as the equivalent SDP
// ---------------------------------------------------------------------------

// What the two importers write alike: the SDP importer's verbatim atoms
// ('attr', 'sdp' + letter) left out, the media type without its NUL, the
// transport pair in the SDP order, and 'rtpS' up to its descriptor's end.
void Normalize(std::vector<AtomNode>& nodes) {
  std::vector<AtomNode> kept;
  for (AtomNode& a : nodes) {
    // The shift drops the fourth character, so one comparison matches every type that begins with
    // 'sdp', whatever letter follows.
    if (a.type == kPresAttributeAtom || (a.type >> 8) == (FCC("sdp ") >> 8)) continue;
    if (a.type == kPresMediaTypeAtom && !a.data.empty() && a.data.back() == 0) a.data.pop_back();
    // The length word sits at offset 24, eight bytes of prefix plus 16 into the descriptor, so at
    // least 28 bytes must be there before it is read.
    if (a.type == kPresRtpTransportAtom && a.data.size() >= 28) {
      uint32_t total = 0;
      std::memcpy(&total, a.data.data() + 8 + 16, 4);
      // Only ever shortens. A length that points past the end of the data leaves the atom whole,
      // so that the difference shows up in the comparison.
      if (8 + size_t(total) <= a.data.size()) a.data.resize(8 + total);
    }
    Normalize(a.children);
    kept.push_back(std::move(a));
  }
  // Puts the stream header ahead of the transport when they stand the other way round. A tree
  // already in the SDP order is not changed. Writing the bound as i + 1 keeps an empty list from
  // wrapping below zero.
  for (size_t i = 0; i + 1 < kept.size(); ++i)
    if (kept[i].type == kPresRtpTransportAtom && kept[i + 1].type == kPresStreamHeaderAtom)
      std::swap(kept[i], kept[i + 1]);
  nodes = std::move(kept);
}

// One expected stream. The buffer delay is 16.16 fixed point, so one second is 0x10000.
struct StreamExpect {
  const char* media;
  RTPTransportSpec transport;
  int32_t bufferFixed;  // 0: none
};

// The description the SDP importer writes for an equivalent SDP text: the
// streams in order, each with its media type, buffer delay and transport.
std::vector<AtomNode> SdpStyleTree(int32_t sessionBuffer, const std::vector<StreamExpect>& streams) {
  HostAtomContainer c = nullptr;
  EXPECT_EQ(HostNewAtomContainer(&c), 0);
  HostAtom pres = 0;
  EXPECT_EQ(PresDesc_NewPres(c, kHostAtomRoot, &pres), 0);
  // Zero stands for no delay at all, and then no atom is written, at this level or in a stream
  // below.
  if (sessionBuffer != 0) {
    EXPECT_EQ(PresDesc_AddBuffer(c, pres, sessionBuffer), 0);
  }
  for (const StreamExpect& s : streams) {
    HostAtom stream = 0;
    EXPECT_EQ(PresDesc_NewStream(c, pres, s.media, std::strlen(s.media), false, &stream), 0);
    if (s.bufferFixed != 0) {
      EXPECT_EQ(PresDesc_AddBuffer(c, stream, s.bufferFixed), 0);
    }
    EXPECT_EQ(PresDesc_AddStreamHeader(c, stream), 0);
    EXPECT_EQ(PresDesc_AddRtpTransport(c, stream, s.transport, PresImportStyle::SDP), 0);
  }
  // The header comes after the streams, since it is the last child of the presentation in what the
  // importer writes.
  EXPECT_EQ(PresDesc_AddHeader(c, pres, PresHeader{0, kPresDataTypeRtp, kPresDataIsContainer}), 0);
  std::vector<AtomNode> tree = lmstest::ReadAtomChildren(c, kHostAtomRoot);
  HostDisposeAtomContainer(c);
  return tree;
}

// Fills a transport from values in a fixed order: payload type, ttl, local port and address, then
// remote port and address. The tables below give 0xFF as the payload type where the description
// holds no usable number.
RTPTransportSpec Transport(uint8_t pt, uint32_t ttl, uint16_t lport, uint32_t laddr, uint16_t rport, uint32_t raddr,
                           const char* name = "") {
  RTPTransportSpec t;
  t.payloadType = pt;
  t.multicastTTL = ttl;
  t.localPort = lport;
  t.localAddress = laddr;
  t.remotePort = rport;
  t.remoteAddress = raddr;
  t.remoteName = name;
  return t;
}

constexpr uint32_t kGroup = 0xE0010101;    // 224.1.1.1
constexpr uint32_t kUnicast = 0xC0000207;  // 192.0.2.7

// Each description beside the SDP it is equivalent to. The expected trees
// stand for the SDP importer's; once it is in the tree, its import of the
// SDP text is compared the same way.
struct DescriptionPair {
  const char* name;
  uint32_t flags;
  const char* xml;
  const char* sdp;
  int32_t sessionBuffer;
  std::vector<StreamExpect> streams;
};

// Other tests take entries 0 and 2 by position, so new pairs belong at the end. Those tests keep
// only the xml pointer, which stays valid after the returned vector is gone because it points at a
// string literal.
std::vector<DescriptionPair> DescriptionPairs() {
  // The address decides which side is filled. Multicast sets the local and the remote side alike,
  // with a ttl of 1 when none is given. Receiving unicast keeps just the local port, sending keeps
  // just the remote address and port, and a host name is kept as text. A connection at
  // presentation level serves streams without their own: in the third pair audio gets port 5004
  // from it, while video names 5006.
  return {
      {"multicast video", kReceive,
       R"(<presentation><stream mediatype="video">
            <connection ipaddress="224.1.1.1" port="5000" ttl="16"/>
            <rtpinfo payloadnum="96"></rtpinfo></stream></presentation>)",
       "c=IN IP4 224.1.1.1/16\r\nm=video 5000 RTP/AVP 96\r\n",
       0,
       {{"video", Transport(96, 16, 5000, kGroup, 5000, kGroup), 0}}},
      {"multicast without a ttl", kReceive | kXMLImportFromRTSP,
       R"(<presentation><stream mediatype="audio"><connection ipaddress="224.1.1.1" port="6000"/>
            <rtpinfo payloadnum="14"/></stream></presentation>)",
       "c=IN IP4 224.1.1.1\r\nm=audio 6000 RTP/AVP 14\r\n",
       0,
       {{"audio", Transport(14, 1, 6000, kGroup, 6000, kGroup), 0}}},
      {"two unicast streams received, buffer delays at both levels", kReceive,
       R"(<presentation name="ignored by SDP" description="also">
            <bufferdelay time="2.5"/>
            <connection ipaddress="192.0.2.7" port="5004"/>
            <stream mediatype="audio"><bufferdelay time="1"/><rtpinfo payloadnum="0"/></stream>
            <stream mediatype="video"><connection ipaddress="192.0.2.7" port="5006"/>
              <rtpinfo payloadnum="96"/></stream></presentation>)",
       "c=IN IP4 192.0.2.7\r\na=x-bufferdelay:2.5\r\nm=audio 5004 RTP/AVP 0\r\na=x-bufferdelay:1\r\n"
       "m=video 5006 RTP/AVP 96\r\n",
       0x28000,
       {{"audio", Transport(0, 0, 5004, 0, 0, 0), 0x10000}, {"video", Transport(96, 0, 5006, 0, 0, 0), 0}}},
      {"from RTSP, a named host", kReceive | kXMLImportFromRTSP,
       R"(<presentation><stream mediatype="audio"><connection ipaddress="media.example.test" port="0"/>
            <rtpinfo payloadnum="14"/></stream></presentation>)",
       "c=IN IP4 media.example.test\r\nm=audio 0 RTP/AVP 14\r\n",
       0,
       {{"audio", Transport(14, 0, 0, 0, 0, 0, "media.example.test"), 0}}},
      {"sending", kXMLImportSend,
       R"(<presentation><connection ipaddress="192.0.2.7" port="7000"/>
            <stream mediatype="video"><rtpinfo payloadnum="97"/></stream>
            <stream mediatype="audio"><rtpinfo payloadnum="98"/></stream></presentation>)",
       "c=IN IP4 192.0.2.7\r\nm=video 7000 RTP/AVP 97\r\nm=audio 7000 RTP/AVP 98\r\n",
       0,
       {{"video", Transport(97, 0, 0, 0, 7000, kUnicast), 0}, {"audio", Transport(98, 0, 0, 0, 7000, kUnicast), 0}}},
  };
}

TEST_F(XMLStreamImport, DescriptionsGiveTheTreeOfTheEquivalentSDP) {
  for (const DescriptionPair& p : DescriptionPairs()) {
    SCOPED_TRACE(std::string(p.name) + "\n" + p.sdp);
    std::vector<AtomNode> imported;
    ASSERT_EQ(Import(p.xml, p.flags, &imported), 0);
    std::vector<AtomNode> expected = SdpStyleTree(p.sessionBuffer, p.streams);
    // The XML-only atoms of the presentation element.
    if (!imported.empty() && !imported[0].children.empty() && imported[0].children[0].type == kPresNameAtom) {
      imported[0].children.erase(imported[0].children.begin(), imported[0].children.begin() + 2);
    }
    // Normalizing both sides keeps the comparison fair: whatever is dropped or reordered in one
    // tree is treated the same way in the other.
    Normalize(imported);
    Normalize(expected);
    EXPECT_EQ(lmstest::DumpAtoms(imported), lmstest::DumpAtoms(expected));
  }
}

// Pins the exact layout that the comparison with SDP evens out. The document gives port 9, yet the
// expected transport has both ports zero, because a unicast connection that came from RTSP keeps
// the host name and not the port.
TEST_F(XMLStreamImport, XMLStyleBytesOfTheStreamAtoms) {
  // The media type first and with its NUL, 'rtpS' before 'mshd' and 96
  // bytes plus the name, the presentation's texts with their NUL.
  Bytes rtpS;
  ASSERT_EQ(PresDesc_BuildRtpTransport(Transport(96, 0, 0, 0, 0, 0, "h.test"), PresImportStyle::XML, &rtpS), 0);
  // The six characters of "h.test" follow the 96 fixed bytes without a closing NUL, which makes
  // 102 in all.
  ASSERT_EQ(rtpS.size(), 96u + 6);
  const std::string want = "'pres' id=1\n"
                           "  'name' id=1 \"Show\\0\"\n"
                           "  'dscr' id=1 \"A test\\0\"\n"
                           "  'mstr' id=1\n"
                           "    'mdes' id=1 \"video\\0\"\n"
                           "    'name' id=1 \"cam\\0\"\n"
                           "    'rtpS' id=1" + lmstest::AtomDataText(rtpS) + "\n"
                           "    'mshd' id=1" + lmstest::AtomDataText(LE({0, FCC("rtp "), FCC("rtpS")})) + "\n"
                           "  'phdr' id=1" + lmstest::AtomDataText(LE({0, FCC("rtp "), FCC("lmat")})) + "\n";
  EXPECT_EQ(ImportDump(R"(<?xml version="1.0"?><presentation name="Show" description="A test">
                            <stream name="cam" mediatype="video"><connection ipaddress="h.test" port="9"/>
                            <rtpinfo payloadnum="96"/></stream></presentation>)",
                       kReceive | kXMLImportFromRTSP),
            want);
}

// ---------------------------------------------------------------------------
// The elements only XML descriptions have
// ---------------------------------------------------------------------------

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The 16-bit counterpart of LE, low byte first: 16 becomes 10 00.
Bytes U16(std::initializer_list<uint16_t> v) {
  Bytes b;
  for (uint16_t x : v) {
    b.push_back(uint8_t(x));
    b.push_back(uint8_t(x >> 8));
  }
  return b;
}

// The bytes of a text, with its closing NUL only on request, because some atoms store it and
// others do not.
Bytes Text(const char* s, bool nul = false) {
  Bytes b(s, s + std::strlen(s));
  if (nul) b.push_back(0);
  return b;
}

// A compact form of the atoms under the presentation: "type:hex" or
// "type{...}" per atom, in order.
std::string Compact(const std::vector<AtomNode>& nodes) {
  std::string s;
  for (const AtomNode& a : nodes) {
    if (!s.empty()) s += " ";
    s += lmstest::AtomTypeText(a.type);
    if (!a.children.empty()) {
      s += "{" + Compact(a.children) + "}";
    } else if (!a.data.empty()) {
      // Two hex digits and the closing NUL that snprintf writes.
      char b[3];
      s += ":";
      for (uint8_t v : a.data) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
      }
    }
  }
  return s;
}

// Builds flat atoms and prints them through the other overload, so expected and imported text
// cannot differ in format.
std::string Compact(std::initializer_list<std::pair<const char*, Bytes>> atoms) {
  std::vector<AtomNode> nodes;
  for (const auto& [type, data] : atoms) {
    AtomNode n;
    // FCC takes an array of five characters, so the pointer is viewed as one. Each type given here
    // must therefore be exactly four characters long plus its NUL.
    n.type = FCC(*reinterpret_cast<const char(*)[5]>(type));
    n.data = data;
    nodes.push_back(n);
  }
  return Compact(nodes);
}

TEST_F(XMLStreamImport, XMLOnlyElementsWriteTheirExactBytes) {
  // An empty argument means the element was accepted but none of its attributes was, so the
  // expected text is the bare type without braces.
  const auto cmpr = [](const std::string& children) {
    return children.empty() ? std::string("'cmpr'") : "'cmpr'{" + children + "}";
  };
  // Sizes and fields can be followed by hand. The first row has 4 zero bytes, the payload byte and
  // 11 zeros, so the name starts at 16; nine letters, a NUL and 2 zeros bring it to 28, which is 9
  // + 19. In the row with every attribute, stereo wins over a channelCount of 1 and gives 2
  // channels. A missing temporal quality is written as 0xFFFFFFFF, while "min" gives a real 0.
  struct Row {
    const char* name;
    const char* element;
    std::string expected;  // the atoms under 'pres' before 'phdr'
  } rows[] = {
      {"rtpmap: the name at 16, size name length + 19", R"(<rtpmap payloadnum="97" name="MP4A-LATM"/>)",
       Compact({{"rmap", Concat({LE({0}), Bytes{97}, Bytes(11, 0), Text("MP4A-LATM", true), Bytes(2, 0)})}})},
      {"rtpmap payload 300 or unparsable: nothing", R"(<rtpmap payloadnum="300" name="X"/><rtpmap payloadnum="x" name="Y"/>)", ""},
      {"rtpmap without a name: nothing", R"(<rtpmap payloadnum="5"/>)", ""},
      {"rtpmap with an empty name", R"(<rtpmap payloadnum="0" name=""/>)",
       Compact({{"rmap", Concat({LE({0}), Bytes(12, 0), Bytes{0}, Bytes(2, 0)})}})},
      {"input device with a number", R"(<inputdevice device="Camera 1" input="2"/>)",
       "'idev'{" + Compact({{"name", Text("Camera 1")}, {"iput", LE({2})}}) + "}"},
      {"input device without a number", R"(<inputdevice device="Mic" input="-3"/>)",
       "'idev'{" + Compact({{"name", Text("Mic")}, {"iput", LE({0xFFFFFFFF})}}) + "}"},
      {"input device without a device: nothing", R"(<inputdevice input="1"/>)", ""},
      {"compression with only a frame rate", R"(<compression frameRate="15"/>)",
       cmpr(Compact({{"tprl", LE({0xFFFFFFFF, 15, 0})}}))},
      {"compression, every attribute", R"(<compression rate="44100" size="16" channelCount="1" stereo="" spatialQuality="normal"
             type="imco" id="avc1" manufacturer="nrwl" temporalQuality="high" frameRate="25" keyFrameRate="250"/>)",
       cmpr(Compact({{"sprm", Concat({LE({0, 44100u << 16}), U16({16, 2})})},
                     {"cspc", Concat({LE({0}), Text("imcoavc1nrwl"), LE({0})})},
                     {"spql", LE({512})},
                     {"tprl", LE({0x300, 25, 250})}}))},
      {"compression, values out of range ignored", R"(<compression rate="8" size="12" channelCount="3" spatialQuality="1025"
             type="abc" id="abcde" temporalQuality="medium" frameRate="-1"/>)",
       cmpr("")},
      {"compression, the quality words", R"(<compression spatialQuality="lossless" temporalQuality="min"/>)",
       cmpr(Compact({{"spql", LE({0x400})}, {"tprl", LE({0, 0, 0})}}))},
      {"compression, rate bounds and mono", R"(<compression rate="65534" mono="1"/>)",
       cmpr(Compact({{"sprm", Concat({LE({0, 65534u << 16}), U16({0, 1})})}}))},
      {"buffer delay: seconds as 16.16", R"(<bufferdelay time="0.75"/><bufferdelay time="3"/>)",
       Compact({{"bufr", LE({0, 0xC000})}, {"bufr", LE({0, 0x30000})}})},
      {"buffer delay: negative, not a number, none", R"(<bufferdelay time="-1"/><bufferdelay time="nan"/><bufferdelay time="x"/><bufferdelay/>)",
       ""},
      {"buffer delay: huge values saturate", R"(<bufferdelay time="1e30"/>)",
       Compact({{"bufr", LE({0, 0x7FFFFFFF})}})},
      {"names compared ignoring case", R"(<BufferDelay TIME="1"/><RTPMAP PayloadNum="8" Name="PCMA"/>)",
       Compact({{"bufr", LE({0, 0x10000})},
                {"rmap", Concat({LE({0}), Bytes{8}, Bytes(11, 0), Text("PCMA", true), Bytes(2, 0)})}})},
      {"control and unknown elements leave nothing", R"(<control protocol="rtsp" url="rtsp://h/x"/><whatever a="1"><b/></whatever>)",
       ""},
  };
  // Each row is imported as the sole content of a presentation, so whatever stands before the
  // header came from that element.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<AtomNode> tree;
    ASSERT_EQ(Import(Pres(r.element), kReceive, &tree), 0) << r.element;
    ASSERT_EQ(tree.size(), 1u);
    std::vector<AtomNode> children = tree[0].children;
    // Asserted before the last child is read and removed below, because both would be undefined on
    // an empty list.
    ASSERT_FALSE(children.empty());
    EXPECT_EQ(children.back().type, kPresHeaderAtom);
    children.pop_back();
    EXPECT_EQ(Compact(children), r.expected);
  }
}

// The same elements are accepted at both levels and attach to whichever is open: inside the stream
// they become its children, and after its end tag they go to the presentation again.
TEST_F(XMLStreamImport, ElementsInsideAStreamGoToTheStream) {
  std::vector<AtomNode> tree;
  ASSERT_EQ(Import(Pres(R"(<stream mediatype="audio"><rtpmap payloadnum="96" name="L16"/>
                             <compression rate="8000"/><inputdevice device="d"/>
                             <connection ipaddress="224.2.2.2" port="4000" ttl="1"/><rtpinfo payloadnum="96"/></stream>
                           <rtpmap payloadnum="97" name="S"/>)"),
                   kReceive, &tree),
            0);
  ASSERT_EQ(tree.size(), 1u);
  const std::string c = Compact(tree[0].children);
  // Everything up to the first space is the start of the stream and its first atom. The hex is
  // "audio" with its NUL, so the media type leads.
  EXPECT_EQ(c.substr(0, c.find(' ')), "'mstr'{'mdes':617564696f00");
  // Payload 96 is 0x60 in the byte after four zeros, and 4c313600 is "L16" with its NUL. The
  // literal is split only to make the name stand out.
  EXPECT_NE(c.find("'rmap':00000000600000000000000000000000" "4c313600" "0000 'cmpr'{'sprm'"), std::string::npos) << c;
  // An input device without a number still gets the number atom, filled with ffffffff, and the
  // transport follows it.
  EXPECT_NE(c.find("'idev'{'name':64 'iput':ffffffff} 'rtpS':"), std::string::npos) << c;
  EXPECT_NE(c.find(" 'mshd':"), std::string::npos) << c;
  // The closing brace just before the atom proves that the stream had ended; 0x61 is payload 97.
  EXPECT_NE(c.find("} 'rmap':0000000061"), std::string::npos) << "after the stream: under 'pres'\n" << c;
}

// ---------------------------------------------------------------------------
// Refusals and bounds
// ---------------------------------------------------------------------------

std::string Streams(int n) {
  std::string s = R"(<connection ipaddress="224.1.1.1" port="5000"/>)";
  for (int i = 0; i < n; ++i) s += R"(<stream mediatype="audio"><rtpinfo payloadnum="0"/></stream>)";
  return Pres(s);
}

TEST_F(XMLStreamImport, OutOfPlaceElementsFailTheImport) {
  // The smallest content that completes a transport at presentation level, used to show that one
  // presentation may follow another.
  const std::string ok = R"(<connection port="1"/><rtpinfo/>)";
  // Rows with result 0 mark the near side of a limit: the greatest number of streams passes where
  // one more fails, and two presentations may follow each other but not nest. Import itself checks
  // that each failing row leaves no container.
  struct Row {
    const char* name;
    std::string xml;
    ComponentResult result;
  } rows[] = {
      {"a stream without a transport, then another", Pres(R"(<stream mediatype="a"></stream><stream/>)"), kErrStreamBadData},
      {"a stream outside a presentation", R"(<root><stream/></root>)", kErrStreamBadData},
      {"a stream after the presentation ended", R"(<r><presentation/><stream/></r>)", kErrStreamBadData},
      {"a stream inside a stream", Pres(R"(<stream><stream/></stream>)"), kErrStreamBadData},
      {"a presentation inside a presentation", Pres("<presentation/>"), kErrStreamBadData},
      {"the end of an rtpinfo without a connection", Pres("<stream><rtpinfo/></stream>"), kErrStreamBadData},
      {"the end of an rtpinfo before any presentation", "<rtpinfo/>", kErrStreamBadData},
      {"more streams than a description holds", Streams(int(kXMLMaxStreams) + 1), kErrStreamBadData},
      {"as many streams as a description holds", Streams(int(kXMLMaxStreams)), 0},
      {"two presentations one after the other", "<r>" + Pres(ok) + Pres(ok) + "</r>", 0},
      {"no presentation at all", "<nothing/>", 0},
      {"not well-formed", "<presentation><stream></presentation>", kErrXMLSyntax},
      {"empty data", "", kErrXMLSyntax},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Import(r.xml, kReceive), r.result);
  }
  // A data type other than XML is turned away with an error of its own, and the result pointer is
  // cleared in that case too.
  HostAtomContainer c = reinterpret_cast<HostAtomContainer>(uintptr_t(1));
  const std::string sdp = "v=0";
  EXPECT_EQ(CallComponentSelector(importer_, kXMLStreamImportImportDataSelect, FCC("sdp "), sdp.data(),
                                  uint32_t(sdp.size()), 0u, &c),
            kErrStreamNoComponent);
  EXPECT_EQ(c, nullptr);
}

// A number out of range does not fail the import; the field keeps its default instead. Each row
// compares the whole transport atom, so a bad value that spilled into a neighbouring field would
// be noticed.
TEST_F(XMLStreamImport, NumbersOutOfRangeAreIgnored) {
  // Takes the first atom of the first stream. That is the transport only because these streams
  // have no mediatype, which would put its own atom in front.
  const auto transport = [&](const std::string& connection, const std::string& rtpinfo, uint32_t flags) {
    std::vector<AtomNode> tree;
    EXPECT_EQ(Import(Pres("<stream>" + connection + rtpinfo + "</stream>"), flags, &tree), 0);
    return tree.empty() ? Bytes{} : tree[0].children[0].children[0].data;
  };
  // The expected bytes come from the library's own builder, so the rows can state plain values
  // instead of a byte layout.
  const auto expect = [](RTPTransportSpec t) {
    Bytes b;
    EXPECT_EQ(PresDesc_BuildRtpTransport(t, PresImportStyle::XML, &b), 0);
    return b;
  };
  // 256 characters are one too many for a host name; dropping the first leaves 255, the longest
  // that is kept.
  const std::string longName(256, 'n');
  // Parsing skips leading spaces and stops at the first character that is no digit, so "  80x"
  // gives 80 and " 7;" gives 7. A port of 70000 becomes 0, a ttl of 256 becomes the multicast
  // default of 1, and payload 256 becomes 0xFF. The last port is 2^32 + 81: arithmetic that
  // wrapped at 32 bits would answer 81, and the row expects 0.
  struct Row {
    const char* name;
    std::string connection;
    std::string rtpinfo;
    uint32_t flags;
    RTPTransportSpec expected;
  } rows[] = {
      {"port above 65535", R"(<connection ipaddress="224.1.1.1" port="70000" ttl="3"/>)", R"(<rtpinfo payloadnum="1"/>)",
       kReceive, Transport(1, 3, 0, kGroup, 0, kGroup)},
      {"ttl above 255 leaves the default", R"(<connection ipaddress="224.1.1.1" port="5" ttl="256"/>)",
       R"(<rtpinfo payloadnum="255"/>)", kReceive, Transport(255, 1, 5, kGroup, 5, kGroup)},
      {"payload above 255, signed port", R"(<connection ipaddress="192.0.2.7" port="-5"/>)",
       R"(<rtpinfo payloadnum="256"/>)", kXMLImportSend, Transport(0xFF, 0, 0, 0, 0, kUnicast)},
      {"a host name longer than an address holds", R"(<connection ipaddress=")" + longName + R"(" port="9"/>)",
       "<rtpinfo/>", kXMLImportSend, Transport(0xFF, 0, 0, 0, 9, 0)},
      {"the longest host name", R"(<connection ipaddress=")" + longName.substr(1) + R"(" port="9"/>)", "<rtpinfo/>",
       kXMLImportSend, Transport(0xFF, 0, 0, 0, 9, 0, longName.substr(1).c_str())},
      {"leading spaces and trailing text", R"(<connection ipaddress="224.1.1.1" port="  80x" ttl=" 7;"/>)",
       R"(<rtpinfo payloadnum=" 33 "/>)", kReceive, Transport(33, 7, 80, kGroup, 80, kGroup)},
      {"a number beyond 32 bits", R"(<connection ipaddress="224.1.1.1" port="4294967377"/>)", "<rtpinfo/>", kReceive,
       Transport(0xFF, 1, 0, kGroup, 0, kGroup)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(transport(r.connection, r.rtpinfo, r.flags), expect(r.expected));
  }
}

// A connection stays in force until another one replaces it. The payload number does not carry
// over: the third stream gives none and gets 0xFF, not the 2 of the stream before it.
TEST_F(XMLStreamImport, TheTransportStaysForLaterStreams) {
  std::vector<AtomNode> tree;
  ASSERT_EQ(Import(Pres(R"(<connection ipaddress="224.1.1.1" port="5000"/>
                           <stream mediatype="a"><rtpinfo payloadnum="1"/></stream>
                           <stream mediatype="b"><rtpinfo payloadnum="2"/></stream>
                           <stream mediatype="c"><connection ipaddress="224.9.9.9" port="6"/><rtpinfo/></stream>)"),
                   kReceive, &tree),
            0);
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(tree[0].children.size(), 4u);  // three streams and 'phdr'
  Bytes b;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // With a media type present the atoms are the media type, the transport and the stream header,
    // so the transport is at index 1.
    const auto& stream = tree[0].children[size_t(i)].children;
    ASSERT_EQ(stream.size(), 3u);
    // The first two streams share the presentation's address and port and differ only in payload,
    // 1 and 2. The third has its own connection, and 0xE0090909 is 224.9.9.9.
    const RTPTransportSpec t = i < 2 ? Transport(uint8_t(i + 1), 1, 5000, kGroup, 5000, kGroup)
                                     : Transport(0xFF, 1, 6, 0xE0090909, 6, 0xE0090909);
    ASSERT_EQ(PresDesc_BuildRtpTransport(t, PresImportStyle::XML, &b), 0);
    EXPECT_EQ(stream[1].data, b);
  }
}

// Tries two bounds, the number of atoms and the size of their data. Both end in the error given
// for bad data.
TEST_F(XMLStreamImport, ADescriptionBeyondItsBoundsIsRefused) {
  std::string many = R"(<connection ipaddress="224.1.1.1" port="5000"/>)";
  // This many delays alone use up the count, and the presentation's own atom takes the total past
  // it.
  for (uint32_t i = 0; i < kXMLMaxAtoms; ++i) many += "<bufferdelay time=\"1\"/>";
  EXPECT_EQ(Import(Pres(many), kReceive), kErrStreamBadData);
  // Texts are stored with a NUL, so a name or media type of this length needs one byte more than
  // the constant.
  const std::string big(kXMLMaxAtomBytes, 'x');
  EXPECT_EQ(Import("<presentation name=\"" + big + "\"/>", kReceive), kErrStreamBadData);
  EXPECT_EQ(Import(Pres("<stream mediatype=\"" + big + "\"/>"), kReceive), kErrStreamBadData);
  // With 1024 characters fewer the same attribute is accepted, which shows that its length was the
  // reason for the refusal.
  EXPECT_EQ(Import("<presentation name=\"" + big.substr(1024) + "\"/>", kReceive), 0);
}

// ---------------------------------------------------------------------------
// Hostile documents
// ---------------------------------------------------------------------------

TEST_F(XMLStreamImport, HostileDocumentsAreRefusedWithoutAContainer) {
  lmstest::TempDir dir;
  const std::string secretPath = dir.path() + "/secret.txt";
  // The temporary stream closes at the end of the statement, so the contents are on disk before
  // any document refers to the file.
  std::ofstream(secretPath) << "SECRET-CONTENT";
  // Each entity holds ten references to the one before it, so after twelve levels a12 stands for
  // 10^12 copies of the first text, out of a document that is itself small.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE p [<!ENTITY a0 \"lollollollollollollollollollol\">";
  for (int i = 1; i <= 12; ++i) {
    laughs += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&a" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><presentation name=\"&a12;\"/>";
  // The tags are balanced and a valid presentation sits at the bottom, so the document is
  // well-formed and its depth is the only ground for refusing it.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  deep += Pres("");
  for (int i = 0; i < 100000; ++i) deep += "</a>";

  // Several rows declare an entity without ever using it, so the declaration alone must be enough
  // for the refusal. All rows expect the refusal code, which differs from the one for a syntax
  // error.
  struct Row {
    const char* name;
    std::string xml;
    ComponentResult result;
  } rows[] = {
      {"an external entity naming a local file",
       "<!DOCTYPE p [<!ENTITY s SYSTEM \"file://" + secretPath + "\">]><presentation name=\"&s;\"/>", kErrXMLRefused},
      {"an external entity in the content",
       "<!DOCTYPE p [<!ENTITY s SYSTEM \"" + secretPath + "\">]><presentation>&s;</presentation>", kErrXMLRefused},
      {"a public external entity",
       "<!DOCTYPE p [<!ENTITY s PUBLIC \"-//x//EN\" \"" + secretPath + "\">]><presentation/>", kErrXMLRefused},
      {"an unparsed entity", "<!DOCTYPE p [<!NOTATION n SYSTEM \"x\"><!ENTITY s SYSTEM \"y\" NDATA n>]><presentation/>",
       kErrXMLRefused},
      {"entities expanding a billion times", laughs, kErrXMLRefused},
      {"nesting far too deep", deep, kErrXMLRefused},
      {"a parameter entity naming a file",
       "<!DOCTYPE p [<!ENTITY % s SYSTEM \"" + secretPath + "\"> %s;]><presentation/>", kErrXMLRefused},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Import(r.xml, kReceive), r.result);
  }
  // An external DTD subset is not read, and an internal entity expands.
  const std::string dump = ImportDump("<!DOCTYPE p SYSTEM \"" + secretPath +
                                      "\" [<!ENTITY v \"video\">]><presentation><stream mediatype=\"&v;\"/></presentation>");
  EXPECT_NE(dump.find("'mdes' id=1 \"video\\0\""), std::string::npos) << dump;
  EXPECT_EQ(dump.find("SECRET"), std::string::npos) << dump;
  // A document larger than the parser takes.
  const std::string huge = "<presentation name=\"" + std::string(kXMLMaxDocumentBytes, 'y') + "\"/>";
  EXPECT_EQ(Import(huge, kReceive), kErrXMLRefused);
}

// ---------------------------------------------------------------------------
// Files, the component, and the road to the conductor
// ---------------------------------------------------------------------------

HostFileSpec FileRecord(const std::string& posixPath) {
  HostFileSpec spec{};
  const std::string win = lmstest::WindowsPath(posixPath);
  spec.name[0] = uint8_t(win.size());
  std::memcpy(spec.name + 1, win.data(), win.size());
  return spec;
}

// Importing a file must give the same tree as importing its text. The two failing calls show that
// errors from opening the file and errors from its content both come through with the container
// cleared.
TEST_F(XMLStreamImport, ImportsAFile) {
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/show.xml";
  // Writes and closes within the statement, so the importer finds the complete file.
  std::ofstream(path) << DescriptionPairs()[0].xml;
  HostFileSpec spec = FileRecord(path);
  HostAtomContainer c = nullptr;
  ASSERT_EQ(CallComponentSelector(importer_, kXMLStreamImportImportFileSelect, &spec, kReceive, &c), 0);
  ASSERT_NE(c, nullptr);
  std::vector<AtomNode> fromFile = lmstest::ReadAtomChildren(c, kHostAtomRoot);
  HostDisposeAtomContainer(c);
  std::vector<AtomNode> fromData;
  ASSERT_EQ(Import(DescriptionPairs()[0].xml, kReceive, &fromData), 0);
  EXPECT_EQ(lmstest::DumpAtoms(fromFile), lmstest::DumpAtoms(fromData));

  HostFileSpec missing = FileRecord(dir.path() + "/missing.xml");
  c = reinterpret_cast<HostAtomContainer>(uintptr_t(1));
  EXPECT_EQ(CallComponentSelector(importer_, kXMLStreamImportImportFileSelect, &missing, kReceive, &c),
            kErrFileNotFound);
  EXPECT_EQ(c, nullptr);
  // Opening the stream again truncates the file, so the record made earlier now leads to a
  // description whose streams have no transport.
  std::ofstream(path) << "<presentation><stream/><stream/></presentation>";
  c = reinterpret_cast<HostAtomContainer>(uintptr_t(1));
  EXPECT_EQ(CallComponentSelector(importer_, kXMLStreamImportImportFileSelect, &spec, kReceive, &c),
            kErrStreamBadData);
  EXPECT_EQ(c, nullptr);
}

TEST_F(XMLStreamImport, StandardSelectors) {
  EXPECT_EQ(ComponentVersion(importer_), 0x10007);
  // The four numbers from 0x500 on are the importer's own selectors, and 0x504 below is the first
  // one past them.
  for (int16_t s : std::initializer_list<int16_t>{kComponentOpenSelect, kComponentCloseSelect, kComponentCanDoSelect,
                                                 kComponentVersionSelect, kComponentTargetSelect, 0x500, 0x501,
                                                 0x502, 0x503})
    EXPECT_EQ(ComponentCanDo(importer_, s), 1) << s;
  // Saying no and being called anyway must agree: the register selector is denied here and then
  // answers that it is not implemented.
  EXPECT_EQ(ComponentCanDo(importer_, kComponentRegisterSelect), 0);
  EXPECT_EQ(ComponentCanDo(importer_, 0x504), 0);
  EXPECT_EQ(CallComponentSelector(importer_, kComponentRegisterSelect), kComponentSelectorNotImplemented);
  EXPECT_EQ(ComponentTarget(importer_, importer_), 0);
  // These two selectors are claimed as supported yet answer that the operation is not. The small
  // integers stand where pointers would, so they must not be followed. A result pointer is
  // cleared, starting from 77, and a null one is accepted.
  for (int16_t s : std::initializer_list<int16_t>{0x502, 0x503}) {
    uintptr_t result = 77;
    EXPECT_EQ(CallComponentSelector(importer_, s, uintptr_t(1), uintptr_t(2), uintptr_t(3), &result),
              kErrStreamUnsupported);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(CallComponentSelector(importer_, s, uintptr_t(1), uintptr_t(2), uintptr_t(3), (uintptr_t*)nullptr),
              kErrStreamUnsupported);
  }
}

// A receive conductor for the 'rtp ' data type that keeps what it is
// initialised with.
std::string gInitialisedWith;
// Stands in for a real conductor and answers 0 to every selector, so the presentation goes through
// its life undisturbed. It keeps no instance storage, so what it records goes into a global
// string, which each use clears beforehand.
ComponentResult RecordingConductor(ComponentParameters* p, void*) {
  const uintptr_t* slots = ComponentParamSlots(p);
  if (p->what == kComponentOpenSelect) {
    // For an open the first slot is the instance itself, while for an initialise it is the pointer
    // to the parameters.
    HostSetInstanceStorage(ComponentInstance(slots[0]), nullptr);
    return 0;
  }
  if (p->what == kConductorInitializeSelect) {
    const auto* init = reinterpret_cast<const ConductorInitParams*>(slots[0]);
    const auto* atoms = static_cast<const ConductorAtomData*>(init->data);
    // The tree is turned into text during the call, so nothing here depends on how long the
    // container lives afterwards.
    gInitialisedWith = lmstest::AtomTypeText(init->dataType) + "\n" +
                       lmstest::DumpAtoms(lmstest::ReadAtomChildren(atoms->container, atoms->parent));
  }
  return 0;
}

// Follows a description from the public call through the importer to the conductor, first from
// memory and then from a file, and compares what arrives with a direct import of the same text.
TEST_F(XMLStreamImport, AnXMLPresentationReachesItsConductor) {
  ComponentDescription d{kReceiveConductorType, kPresDataTypeRtp, FCC("test"), 0, 0};
  ASSERT_NE(host_->RegisterComponent(&d, &RecordingConductor, "recording conductor", 0x10000), 0u);
  // The pair with two unicast streams and delays at both levels, which exercises more atoms than
  // the others.
  const std::string xml = DescriptionPairs()[2].xml;
  LMSNewPresentationParams params{};
  params.version = 1;
  params.flags = kPresFlagReceive | kPresFlagNoView;
  LMSPresDataInfo info{uint32_t(xml.size()), 0};
  uint32_t id = 0;
  gInitialisedWith.clear();
  ASSERT_EQ(LMSNewPresentation(kXMLStreamDataType, const_cast<char*>(xml.data()), &info, &params, &id), 0);
  EXPECT_NE(id, 0u);
  std::vector<AtomNode> imported;
  ASSERT_EQ(Import(xml, kReceive, &imported), 0);
  ASSERT_EQ(imported.size(), 1u);
  // The conductor is given the presentation atom as parent, so it sees the children of that atom
  // and not the atom itself. Their order and bytes must equal those of a plain import.
  EXPECT_EQ(gInitialisedWith, "'lmat'\n" + lmstest::DumpAtoms(imported[0].children));
  EXPECT_EQ(LMSDisposePresentation(id, 0), 0);

  // A file named .xml is imported by its extension.
  lmstest::TempDir dir;
  const std::string path = dir.path() + "/show.xml";
  std::ofstream(path) << xml;
  const HostFileSpec spec = FileRecord(path);
  gInitialisedWith.clear();
  // No data type is passed with a file, so reaching the same result shows that the type was worked
  // out from the name.
  ASSERT_EQ(LMSNewPresentationFromFile(&spec, &params, &id), 0);
  EXPECT_EQ(gInitialisedWith, "'lmat'\n" + lmstest::DumpAtoms(imported[0].children));
  EXPECT_EQ(LMSDisposePresentation(id, 0), 0);
}

// The fixture registers the importer by hand, so that entry is removed first; otherwise the search
// below could find it instead of the one the library registers.
TEST_F(XMLStreamImport, RegisteredWhenTheLibraryStarts) {
  host_->UnregisterAll();  // the instance opened directly keeps working
  int16_t result = -1;
  ASSERT_EQ(host_->LoadExtension(lmstest::LibraryPath().c_str(), &result), 0);
  ASSERT_EQ(result, 0);
  bool listed = false;
  // Looks through every registered component, since the library may register others and their
  // order is not relied on.
  for (int32_t i = 0; i < host_->ComponentCount(); ++i) {
    LumaroComponentInfo c{};
    ASSERT_TRUE(host_->ComponentAt(i, &c));
    if (c.desc.componentType == kXMLStreamImportType && c.desc.componentSubType == kXMLStreamImportSubType) {
      listed = true;
      EXPECT_EQ(c.version, 0x10007u);
      EXPECT_EQ(std::string(c.entryName), "XMLStreamImport_ComponentDispatch");
    }
  }
  EXPECT_TRUE(listed);
  // Undoes the library start, so that the fixture's closing checks and later tests do not run with
  // it still installed.
  EXPECT_EQ(LMSUninstallTraps(), 0);
}

}  // namespace
