// The host's own XML parser component through the component manager: its
// events, its data references, its refusals, handlers that stop or close
// it, and its place after the registered components. Also the save-file
// prompt and its responder.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/host/host_xml.h"
#include "tests/platform/host/host_test_calls.h"
#include "tests/support/host_env.h"

namespace {

// Drives the host's XML parser through component calls and compares the events its handlers
// report. Call packs its arguments into a parameter block whose size field follows from their
// number. Parse sets the refcon and both handlers on an open instance before it sends the parse
// request, and the handlers write into the Events object the refcon points to. The component
// registry is shared, so the fixture empties it before and after each test and checks that no
// instance stays open. The save prompt test at the end stands apart and works with a responder
// function.
template <unsigned N>
ComponentResult Call(ComponentInstance ci, int16_t what, std::array<uintptr_t, N> args) {
  ComponentParamBlock<N> b{};
  b.head.paramSize = uint8_t(N * kComponentSlotBytes);
  b.head.what = what;
  for (unsigned i = 0; i < N; ++i) b.slots[i] = args[i];
  return via::HostCallComponent(ci, &b.head);
}

// The refcon of both handlers, so start and end events share one numbering: an event's number is
// its index in seen.
struct Events {
  std::vector<std::string> seen;
  int32_t failAt = -1;  // the event number whose handler answers an error
  ComponentInstance closeAt0 = 0;
};

int32_t OnStart(const char* name, const char** attributes, uintptr_t refcon) {
  auto* e = reinterpret_cast<Events*>(refcon);
  std::string s = std::string("<") + name;
  // The attributes come as alternating names and values, ended by a null name, hence the step of
  // two.
  for (const char** a = attributes; a[0] != nullptr; a += 2) s += std::string(" ") + a[0] + "=" + a[1];
  e->seen.push_back(s);
  // Closes the parser from inside its own parse, on the first event only, so that the instance is
  // closed once.
  if (e->closeAt0 != 0 && e->seen.size() == 1) {
    EXPECT_EQ(via::HostCloseComponent(e->closeAt0), 0);
  }
  // The event was just pushed, so size minus 1 is its number: the first has size 1 and number 0.
  // The default failAt of -1 can never match.
  return int32_t(e->seen.size()) - 1 == e->failAt ? -5402 : 0;
}

int32_t OnEnd(const char* name, uintptr_t refcon) {
  auto* e = reinterpret_cast<Events*>(refcon);
  e->seen.push_back(std::string("/") + name);
  return int32_t(e->seen.size()) - 1 == e->failAt ? -5402 : 0;
}

class XMLParser : public ::testing::Test {
 protected:
  void SetUp() override { LumaroHost_UnregisterAll(); }
  void TearDown() override {
    // References and their data are freed here, after the test body, because a parse may still
    // read them until then.
    for (Handle h : handles_) via::HostFreeHandle(h);
    // A test that forgets to close its parser fails here.
    EXPECT_EQ(LumaroHost_OpenInstanceCount(), 0);
    LumaroHost_UnregisterAll();
  }
  ComponentInstance Open() {
    ComponentInstance ci = 0;
    EXPECT_EQ(via::HostOpenDefaultComponent(kXMLParserType, kXMLParserSubType, &ci), 0);
    return ci;
  }
  // A 'hndl' data reference to a copy of text.
  Handle HandleRef(const std::string& text) {
    // Two levels: the first handle holds the text, and the bytes of the second are the first
    // handle itself. Both are kept for TearDown, since freeing one does not free the other.
    Handle data = via::HostHandleFromBytes(text.data(), text.size());
    Handle ref = via::HostHandleFromBytes(&data, sizeof data);
    handles_.push_back(data);
    handles_.push_back(ref);
    return ref;
  }
  ComponentResult Parse(ComponentInstance ci, Events* e, Handle ref, FourCC type) {
    // Set again on each call, so one instance can be parsed with a fresh Events object each time.
    EXPECT_EQ(Call<1>(ci, kXMLParserSetCallbackRefconSelect, {reinterpret_cast<uintptr_t>(e)}), 0);
    EXPECT_EQ(Call<1>(ci, kXMLParserSetStartElementHandlerSelect, {reinterpret_cast<uintptr_t>(&OnStart)}), 0);
    EXPECT_EQ(Call<1>(ci, kXMLParserSetEndElementHandlerSelect, {reinterpret_cast<uintptr_t>(&OnEnd)}), 0);
    return Call<4>(ci, kXMLParserParseSelect, {reinterpret_cast<uintptr_t>(ref), type, kXMLParseEventsOnly, 0});
  }

  lmstest::StandInRoot root_{false};
  std::vector<Handle> handles_;
};

const char kDoc[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<a x="1" y="&amp;&#x41;">text<!-- comment --><b/><?pi data?><c z="caf&#xE9;"></c></a>)";
// Text, the comment and the processing instruction give no events, and the empty element b gives
// both a start and an end. References arrive resolved: &amp;&#x41; as &A, and &#xE9; as the two
// UTF-8 bytes C3 A9.
const std::vector<std::string> kDocEvents = {"<a x=1 y=&A", "<b", "/b", "<c z=caf\xC3\xA9", "/c", "/a"};

TEST_F(XMLParser, ElementsInDocumentOrderFromDataAndFiles) {
  const ComponentInstance ci = Open();
  Events e;
  EXPECT_EQ(Parse(ci, &e, HandleRef(kDoc), kXMLDataRefHandle), 0);
  EXPECT_EQ(e.seen, kDocEvents);

  lmstest::TempDir dir;
  const std::string path = dir.path() + "/doc.xml";
  std::ofstream(path) << kDoc;
  const std::vector<unsigned char> name = hosttest::PascalName(lmstest::WindowsPath(path));
  HostFileSpec spec{};
  // The name field takes a length byte and up to 255 characters, so the source must be at least
  // 256 bytes long.
  std::memcpy(spec.name, name.data(), 256);
  Handle alias = nullptr;
  ASSERT_EQ(via::HostNewFileAlias(nullptr, &spec, &alias), 0);
  handles_.push_back(alias);
  Events fromFile;
  EXPECT_EQ(Parse(ci, &fromFile, alias, kXMLDataRefAlias), 0);
  EXPECT_EQ(fromFile.seen, kDocEvents);
  // The alias stays valid as a handle once the file is gone; the error has to come from the parse
  // that tries to open it.
  std::remove(path.c_str());
  EXPECT_EQ(Parse(ci, &fromFile, alias, kXMLDataRefAlias), kErrFileNotFound);

  // Data references the parser does not take.
  char notAHandle[16] = {};
  // Two bytes are too few to contain a handle.
  Handle shortRef = via::HostHandleFromBytes("ab", 2);
  handles_.push_back(shortRef);
  // A handle to the text itself, without the outer level, so its leading bytes are markup where a
  // handle is expected. The size leaves out the closing NUL.
  Handle dataOnly = via::HostHandleFromBytes(kDoc, sizeof kDoc - 1);
  handles_.push_back(dataOnly);
  EXPECT_EQ(Parse(ci, &e, HandleRef(kDoc), FCC("url ")), kErrBadDataReference);
  // The address of a local array that never came from the handle calls must be refused and not
  // followed.
  EXPECT_EQ(Parse(ci, &e, reinterpret_cast<Handle>(notAHandle), kXMLDataRefHandle), kErrBadDataReference);
  EXPECT_EQ(Parse(ci, &e, shortRef, kXMLDataRefHandle), kErrBadDataReference);
  EXPECT_EQ(Parse(ci, &e, dataOnly, kXMLDataRefHandle), kErrBadDataReference);
  EXPECT_EQ(Parse(ci, &e, nullptr, kXMLDataRefHandle), kErrBadDataReference);
  EXPECT_EQ(Call<1>(ci, kXMLParserParseSelect, {0}), kErrParam) << "too few arguments";
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
}

TEST_F(XMLParser, AHandlerErrorStopsTheParse) {
  const ComponentInstance ci = Open();
  // Events 0, 2 and 5 are the first start, the end of b and the last end, so both handlers get to
  // fail, at the beginning, in the middle and at the very end.
  for (int32_t at : {0, 2, 5}) {
    SCOPED_TRACE(at);
    Events e;
    e.failAt = at;
    EXPECT_EQ(Parse(ci, &e, HandleRef(kDoc), kXMLDataRefHandle), -5402);
    // The failing event is recorded before its handler answers, so at + 1 events are seen and none
    // after it.
    EXPECT_EQ(e.seen, std::vector<std::string>(kDocEvents.begin(), kDocEvents.begin() + at + 1));
  }
  // Without handlers the document is only checked.
  EXPECT_EQ(Call<1>(ci, kXMLParserSetStartElementHandlerSelect, {0}), 0);
  EXPECT_EQ(Call<1>(ci, kXMLParserSetEndElementHandlerSelect, {0}), 0);
  EXPECT_EQ(Call<4>(ci, kXMLParserParseSelect, {reinterpret_cast<uintptr_t>(HandleRef(kDoc)), kXMLDataRefHandle, 4, 0}),
            0);
  // The unclosed element is an error even with nobody listening.
  EXPECT_EQ(Call<4>(ci, kXMLParserParseSelect, {reinterpret_cast<uintptr_t>(HandleRef("<a>")), kXMLDataRefHandle, 4, 0}),
            kErrXMLSyntax);
  EXPECT_EQ(via::HostCloseComponent(ci), 0);
}

TEST_F(XMLParser, AHandlerMayCloseTheParser) {
  const ComponentInstance ci = Open();
  Events e;
  e.closeAt0 = ci;
  // The parse runs to its end although the first event closed the instance. The test makes no
  // close call of its own; TearDown's count of 0 shows that the handler's close took effect.
  EXPECT_EQ(Parse(ci, &e, HandleRef(kDoc), kXMLDataRefHandle), 0);
  EXPECT_EQ(e.seen, kDocEvents);
}

// A minimal registered parser. Its version 0x7777 differs from the host's 0x00010001, which is how
// the test tells which of the two was opened.
ComponentResult ModuleParser(ComponentParameters* p, void*) {
  if (p->what == kComponentOpenSelect) {
    via::HostSetInstanceStorage(ComponentInstance(ComponentParamSlots(p)[0]), nullptr);
    return 0;
  }
  return p->what == kComponentVersionSelect ? 0x7777 : 0;
}

TEST_F(XMLParser, ComesAfterTheRegisteredComponents) {
  EXPECT_EQ(LumaroHost_ComponentCount(), 0) << "not among the registrations";
  ComponentDescription looking{kXMLParserType, kXMLParserSubType, 0, 0, 0};
  // A search does not find the host's own parser, and yet opening the default for the same type
  // works.
  EXPECT_EQ(via::HostFindNextComponent(0, &looking), 0u);
  ComponentInstance host = Open();
  EXPECT_EQ(via::HostGetComponentVersion(host), 0x00010001);
  // What can-do says and what a call does must agree: 0x12 is answered with 0 here and refused
  // when called.
  EXPECT_EQ(Call<1>(host, kComponentCanDoSelect, {kXMLParserSetEndElementHandlerSelect}), 1);
  EXPECT_EQ(Call<1>(host, kComponentCanDoSelect, {0x12}), 0);
  EXPECT_EQ(Call<0>(host, 0x12, {}), kComponentSelectorNotImplemented);
  ComponentDescription d{};
  ASSERT_EQ(via::HostGetComponentDescription(host, &d), 0);
  EXPECT_EQ(d.componentType, kXMLParserType);
  EXPECT_EQ(via::HostCloseComponent(host), 0);

  ComponentDescription mine{kXMLParserType, kXMLParserSubType, FCC("test"), 0, 0};
  ASSERT_NE(LumaroHost_RegisterComponent(&mine, &ModuleParser, "module parser", 0x7777), 0u);
  ComponentInstance module = Open();
  EXPECT_EQ(via::HostGetComponentVersion(module), 0x7777);
  EXPECT_EQ(via::HostCloseComponent(module), 0);
  // Drops the registration only; the next open falls back to the host's own parser.
  LumaroHost_UnregisterAll();
  host = Open();
  EXPECT_EQ(via::HostGetComponentVersion(host), 0x00010001) << "the host's own stays";
  EXPECT_EQ(via::HostCloseComponent(host), 0);
}

struct PromptSeen {
  std::vector<unsigned char> prompt, name;
  bool answer = true;
};

bool Responder(void* context, const unsigned char* prompt, const unsigned char* name, HostFileSpec* out) {
  auto* seen = static_cast<PromptSeen*>(context);
  // The first byte is the length, so the copy takes one byte more than the text has characters.
  seen->prompt.assign(prompt, prompt + 1 + prompt[0]);
  seen->name.assign(name, name + 1 + name[0]);
  // The literal is split because C is a hex digit and would otherwise become part of the escape.
  // The 6 bytes are the length and five characters.
  std::memcpy(out->name, "\x05" "C:\\f1", 6);
  return seen->answer;
}

TEST(SaveFilePrompt, AnsweredByTheResponder) {
  const unsigned char prompt[] = "\x03" "Pro";
  const unsigned char name[] = "\x02" "nm";
  HostSaveFileReply reply{};
  // Set to a value that is neither 0 nor 1, so the 0 below must have been written by the refused
  // call.
  reply.good = 9;
  EXPECT_EQ(via::HostAskForSaveFile(prompt, name, &reply), kErrUserCanceled) << "nobody answers";
  EXPECT_EQ(reply.good, 0);
  PromptSeen seen;
  LumaroHost_SetSaveFileResponder(&Responder, &seen);
  ASSERT_EQ(via::HostAskForSaveFile(prompt, name, &reply), 0);
  EXPECT_EQ(reply.good, 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(reply.file.name + 1), reply.file.name[0]), "C:\\f1");
  // Length byte plus three characters; the literal's closing NUL is left out.
  EXPECT_EQ(seen.prompt, std::vector<unsigned char>(prompt, prompt + 4));
  EXPECT_EQ(seen.name, std::vector<unsigned char>(name, name + 3));
  seen.answer = false;
  EXPECT_EQ(via::HostAskForSaveFile(prompt, name, &reply), kErrUserCanceled);
  EXPECT_EQ(reply.good, 0);
  EXPECT_EQ(via::HostAskForSaveFile(nullptr, name, &reply), kErrParam);
  // The responder's context is a local of this test, so it must be unset before the test returns.
  LumaroHost_SetSaveFileResponder(nullptr, nullptr);
}

}  // namespace
