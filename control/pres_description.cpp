/*
 * Builds and reads the atom tree that describes one streaming presentation inside a host atom
 * container. Writers pack a value or record into bytes and end in PresDesc_AddAtom; a caller makes
 * the 'pres' atom first, then a stream under it, and passes those atoms on as parents. Readers
 * that return data lock the container, find a child, check its size and copy the bytes out before
 * the lock goes. PresDesc_Check walks a finished tree and shares its transport check with
 * PresDesc_ReadRtpTransport. No state is kept here between calls: everything lives in the
 * container.
 */
#include "control/pres_description.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/host_calls.h"
#include "core/memory.h"
#include "core/text_encoding.h"

namespace {

// The host call takes the data size as an int32_t, so a larger size_t would change value in the
// cast inside PresDesc_AddAtom.
constexpr size_t kMaxAtomData = size_t(std::numeric_limits<int32_t>::max());

// The SDP importer writes 'rtpS' one byte longer than its descriptor when
// the remote address has a name; the XML importer exactly as long.
constexpr size_t kRtpTransportBaseSize = sizeof(RTPStreamTransportHead) + sizeof(NetInitInfo);  // 96

// Packs up to four characters with the first in the top byte, whatever the machine's byte order.
// Shorter text is filled with zero bytes at the end: "ab" gives 0x61620000.
FourCC CodeFromText(std::string_view s) {
  uint8_t b[4] = {};
  std::memcpy(b, s.data(), std::min<size_t>(4, s.size()));
  return FourCC(b[0]) << 24 | FourCC(b[1]) << 16 | FourCC(b[2]) << 8 | FourCC(b[3]);
}

// The data of a child found by index (or, with byID, by id) while the
// container is locked by the caller.
bool ChildData(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t key, bool byID, const uint8_t** data,
               size_t* size, HostAtom* outAtom = nullptr) {
  // For a lookup by index the key counts from 1 and is narrowed to 16 bits, so callers must pass
  // an index that fits.
  const HostAtom atom = byID ? HostAtomFindChildByID(c, parent, type, key, nullptr)
                             : HostAtomFindChildByIndex(c, parent, type, uint16_t(key), nullptr);
  if (outAtom != nullptr) *outAtom = atom;
  if (atom == 0) return false;
  int32_t n = 0;
  Ptr p = nullptr;
  // An empty atom counts as found, with size 0 and perhaps a null pointer, so callers must test
  // the size before they touch the data. On failure *data and *size are left as they were.
  if (HostAtomGetDataPointer(c, atom, &n, &p) != kErrNone || n < 0 || (n > 0 && p == nullptr)) return false;
  *data = reinterpret_cast<const uint8_t*>(p);
  *size = size_t(n);
  return true;
}

// Holds the container locked for a reader.
class ContainerLock {
 public:
  // Whether the lock succeeded is remembered, so that the destructor gives back only a lock that
  // was really taken. Readers must test ok() before they ask for a data pointer.
  explicit ContainerLock(HostAtomContainer c) : c_(c), locked_(HostAtomLockContainer(c) == kErrNone) {}
  ~ContainerLock() {
    if (locked_) HostAtomUnlockContainer(c_);
  }
  // A copy would unlock the container a second time for a single lock.
  ContainerLock(const ContainerLock&) = delete;
  ContainerLock& operator=(const ContainerLock&) = delete;
  bool ok() const { return locked_; }

 private:
  HostAtomContainer c_;
  bool locked_;
};

// Copies a fixed record of at least sizeof(T) bytes (extra bytes ignored);
// exact demands the size itself.
template <class T>
LMSErr ReadRecord(HostAtomContainer c, HostAtom parent, FourCC type, T* out, bool exact = false) {
  // Callers rely on *out being written only on success: every check comes before the copy. With
  // exact false a 16-byte 'phdr' yields its first 12 bytes and an 8-byte one fails.
  if (out == nullptr) return kErrParam;
  ContainerLock lock(c);
  if (!lock.ok()) return kErrStreamBadData;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!ChildData(c, parent, type, 1, false, &data, &size)) return kErrStreamBadData;
  if (exact ? size != sizeof(T) : size < sizeof(T)) return kErrStreamBadData;
  // The record is copied while the lock is still held, because the pointer is valid only until the
  // container is unlocked. Copying also avoids any demand on the alignment of the atom's data.
  std::memcpy(out, data, sizeof(T));
  return kErrNone;
}

// Writes the record's memory image as it stands, so T must be a plain struct whose layout is the
// atom's layout. The id 0 lets the container choose one.
template <class T>
LMSErr AddRecord(HostAtomContainer c, HostAtom parent, FourCC type, const T& record, HostAtom* outAtom = nullptr) {
  return PresDesc_AddAtom(c, parent, type, 0, &record, sizeof record, outAtom);
}

// The fixed sizes of the atoms whose layout is fixed (0: not fixed), and
// whether the size must match exactly.
struct FixedSize {
  FourCC type;
  size_t size;
  bool exact;
};
// These sizes must agree with what the readers demand: minimum sizes everywhere except 'bufr',
// which PresDesc_ReadBuffer also takes only at its exact size. A type not listed passes with any
// size, and 'rtpS' is handled apart because its length varies with the name.
constexpr FixedSize kFixedSizes[] = {
    {kPresHeaderAtom, sizeof(PresHeader), false},     {kPresStreamHeaderAtom, sizeof(PresStreamHeader), false},
    {kPresDurationAtom, sizeof(PresDuration), false}, {kPresBandwidthAtom, sizeof(PresBandwidth), false},
    {kPresBufferAtom, sizeof(PresBuffer), true},      {kPresClipAtom, sizeof(PresClip), false},
    {kPresClockRateAtom, 4, false},                   {kPresChannelsAtom, 4, false},
    {kPresAlternateGroupAtom, 2, false},              {kPresDataRateAtom, 4, false},
    {kPresSourceRecordAtom, sizeof(PresSourceRecord), false},
    {kPresTransportKindAtom, sizeof(PresTransportKind), false},
    {kPresInputNumberAtom, 4, false},                 {kPresSoundParamsAtom, sizeof(PresSoundParams), false},
    {kPresCompressorAtom, sizeof(PresCompressor), false},
    {kPresSpatialQualityAtom, 4, false},              {kPresTemporalAtom, sizeof(PresTemporal), false},
};

LMSErr CheckRtpTransport(const uint8_t* data, size_t size) {
  // Must come before the subtraction below, which is unsigned and would wrap to a huge size for an
  // atom shorter than the 8-byte head.
  if (size < sizeof(RTPStreamTransportHead)) return kErrStreamBadData;
  return NetInitInfo_Check(data + sizeof(RTPStreamTransportHead), size - sizeof(RTPStreamTransportHead), kNetTypeUDP,
                           kNetMaxNameUDP);
}

// Walks the tree depth first and stops at the first error. Only an atom without children has its
// data size checked; one with children is judged by those children.
LMSErr CheckAtom(HostAtomContainer c, HostAtom atom, int depth) {
  // Bounds the recursion, whatever the container holds. PresDesc_Check starts at depth 1, so an
  // atom at level 5 is still accepted and one at level 6 fails.
  if (depth > kPresMaxDepth) return kErrStreamBadData;
  FourCC type = 0;
  uint32_t id = 0;
  if (HostAtomGetTypeAndID(c, atom, &type, &id) != kErrNone) return kErrStreamBadData;
  const int32_t children = HostAtomCountChildren(c, atom);
  if (children > 0) {
    HostAtom child = 0;
    for (int32_t i = 0; i < children; ++i) {
      // The child variable is both the position to continue from and the result; 0 starts at the
      // first child. Getting 0 back before the count is used up means the container contradicts
      // itself.
      if (HostAtomNextChildAnyType(c, atom, child, &child) != kErrNone || child == 0) return kErrStreamBadData;
      if (LMSErr err = CheckAtom(c, child, depth + 1); err != kErrNone) return err;
    }
    return kErrNone;
  }
  int32_t n = 0;
  Ptr p = nullptr;
  if (HostAtomGetDataPointer(c, atom, &n, &p) != kErrNone || n < 0) return kErrStreamBadData;
  const size_t size = size_t(n);
  // Has to return here, since 'rtpS' is not in the table and would otherwise pass the loop below
  // unchecked.
  if (type == kPresRtpTransportAtom) return CheckRtpTransport(reinterpret_cast<const uint8_t*>(p), size);
  for (const FixedSize& f : kFixedSizes)
    if (f.type == type && (f.exact ? size != f.size : size < f.size)) return kErrStreamBadData;
  return kErrNone;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writers
// ---------------------------------------------------------------------------
LMSErr PresDesc_AddAtom(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, const void* data, size_t size,
                        HostAtom* outAtom) {
  // Cleared first, so that a caller who gets an argument error sees 0 and not a stale atom. Null
  // data is fine with size 0, which is how the atoms that only hold children are made.
  if (outAtom != nullptr) *outAtom = 0;
  if (c == nullptr || size > kMaxAtomData || (size > 0 && data == nullptr)) return kErrParam;
  return HostAtomInsertChild(c, parent, type, id, 0, int32_t(size), data, outAtom);
}

LMSErr PresDesc_AddText(HostAtomContainer c, HostAtom parent, FourCC type, const char* text, size_t length,
                        bool withNul, HostAtom* outAtom) {
  if (length > 0 && text == nullptr) return kErrParam;
  if (!withNul) return PresDesc_AddAtom(c, parent, type, 0, text, length, outAtom);
  // The NUL adds one byte, so the length must be strictly below the limit for length + 1 to fit.
  if (length >= kMaxAtomData) return kErrParam;
  // The copy supplies the terminator, as the caller's text need not have one. A null text gets
  // here only with length 0 and becomes a single NUL byte.
  std::string s(text != nullptr ? text : "", length);
  return PresDesc_AddAtom(c, parent, type, 0, s.c_str(), length + 1, outAtom);
}

LMSErr PresDesc_NewPres(HostAtomContainer c, HostAtom parent, HostAtom* outPres) {
  return PresDesc_AddAtom(c, parent, kPresAtom, 0, nullptr, 0, outPres);
}

LMSErr PresDesc_NewStream(HostAtomContainer c, HostAtom pres, const char* mediaType, size_t length, bool withNul,
                          HostAtom* outStream) {
  // The new atom is kept in a local and handed out only once its media type is in place, so on
  // failure *outStream is 0. The 'mdes' is added here so that it comes first among the stream's
  // children.
  HostAtom stream = 0;
  if (outStream != nullptr) *outStream = 0;
  LMSErr err = PresDesc_AddAtom(c, pres, kPresStreamAtom, 0, nullptr, 0, &stream);
  if (err == kErrNone) err = PresDesc_AddText(c, stream, kPresMediaTypeAtom, mediaType, length, withNul);
  if (err == kErrNone && outStream != nullptr) *outStream = stream;
  return err;
}

LMSErr PresDesc_AddHeader(HostAtomContainer c, HostAtom pres, const PresHeader& header) {
  return AddRecord(c, pres, kPresHeaderAtom, header);
}

LMSErr PresDesc_AddStreamHeader(HostAtomContainer c, HostAtom stream) {
  // Names 'rtpS' as the atom that holds the transport but does not add it; that takes a separate
  // call to PresDesc_AddRtpTransport on the same stream.
  return AddRecord(c, stream, kPresStreamHeaderAtom, PresStreamHeader{0, FCC("rtp "), kPresRtpTransportAtom});
}

LMSErr PresDesc_AddDuration(HostAtomContainer c, HostAtom parent, int32_t timeScale, int64_t duration) {
  // Going through unsigned keeps the bit pattern while splitting. The indefinite marker INT64_MAX
  // becomes low word 0xFFFFFFFF and high word 0x7FFFFFFF, and PresDesc_ReadDuration joins them to
  // the same value.
  const uint64_t u = uint64_t(duration);
  return AddRecord(c, parent, kPresDurationAtom, PresDuration{0, timeScale, uint32_t(u), uint32_t(u >> 32)});
}

LMSErr PresDesc_AddBandwidth(HostAtomContainer c, HostAtom parent, uint32_t sdpKilobits) {
  // The product is formed in 64 bits and then clamped, so it cannot wrap. 128 gives 131072, while
  // 4194304 would give exactly 2^32 and is stored as 4294967295.
  const uint64_t bps = std::min<uint64_t>(uint64_t(sdpKilobits) * 1024, std::numeric_limits<uint32_t>::max());
  return AddRecord(c, parent, kPresBandwidthAtom, PresBandwidth{0, uint32_t(bps)});
}

LMSErr PresDesc_AddBuffer(HostAtomContainer c, HostAtom parent, int32_t delayFixed) {
  return AddRecord(c, parent, kPresBufferAtom, PresBuffer{0, delayFixed});
}

LMSErr PresDesc_AddClip(HostAtomContainer c, HostAtom parent, int16_t top, int16_t left, int16_t bottom,
                        int16_t right) {
  return AddRecord(c, parent, kPresClipAtom, PresClip{0, top, left, bottom, right});
}

LMSErr PresDesc_AddTransportKind(HostAtomContainer c, HostAtom parent, FourCC transport, uint32_t port) {
  return AddRecord(c, parent, kPresTransportKindAtom, PresTransportKind{0, transport, port, {}});
}

LMSErr PresDesc_DynamicPayload(HostAtomContainer c, HostAtom parent, uint8_t payloadType, HostAtom* outDynp) {
  // The payload number serves as the atom's id, so a second call for payload 96 under the same
  // parent gets the 'dynp' the first one made, and its children gather in one place.
  if (outDynp == nullptr) return kErrParam;
  *outDynp = HostAtomFindChildByID(c, parent, kPresDynamicPayloadAtom, payloadType, nullptr);
  if (*outDynp != 0) return kErrNone;
  return PresDesc_AddAtom(c, parent, kPresDynamicPayloadAtom, payloadType, nullptr, 0, outDynp);
}

LMSErr PresDesc_AddUInt32(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint32_t value) {
  return PresDesc_AddAtom(c, parent, type, id, &value, sizeof value);
}

LMSErr PresDesc_AddRemoteData(HostAtomContainer c, HostAtom parent, const uint16_t* alternateGroup,
                              const uint32_t* dataRate) {
  // A null pointer leaves out that child, but the 'rmda' itself is added even when both are null.
  // If a later step fails, the atoms already added stay in the container; the other writers that
  // build nested atoms behave the same way.
  HostAtom rmda = 0;
  LMSErr err = PresDesc_AddAtom(c, parent, kPresRemoteDataAtom, 0, nullptr, 0, &rmda);
  if (err == kErrNone && alternateGroup != nullptr)
    err = PresDesc_AddAtom(c, rmda, kPresAlternateGroupAtom, 0, alternateGroup, sizeof *alternateGroup);
  if (err == kErrNone && dataRate != nullptr)
    err = PresDesc_AddAtom(c, rmda, kPresDataRateAtom, 0, dataRate, sizeof *dataRate);
  return err;
}

LMSErr PresDesc_AddAttribute(HostAtomContainer c, HostAtom parent, std::string_view name, std::string_view value) {
  HostAtom attr = 0;
  LMSErr err = PresDesc_AddAtom(c, parent, kPresAttributeAtom, 0, nullptr, 0, &attr);
  if (err == kErrNone)
    err = PresDesc_AddAtom(c, attr, kPresAttributeNameAtom, kPresAttributeTextID, name.data(), name.size());
  if (err == kErrNone)
    err = PresDesc_AddAtom(c, attr, kPresAttributeValueAtom, kPresAttributeTextID, value.data(), value.size());
  return err;
}

LMSErr PresDesc_AddSdpLine(HostAtomContainer c, HostAtom parent, char letter, std::string_view text) {
  // Clears the trailing space of the code and puts the line's letter there: 'i' gives 'sdpi'.
  const FourCC type = FCC("sdp ") & 0xFFFFFF00u;
  return PresDesc_AddAtom(c, parent, type | uint8_t(letter), 0, text.data(), text.size());
}

FourCC PresDesc_MetaTextType(std::string_view key) {
  // Three or more characters give the byte 0xA9 followed by the first three, the shift dropping
  // the fourth: "title" becomes 0xA9 then "tit". Keys that share their first three characters
  // therefore get the same type. Shorter keys are padded with spaces, so "ab" becomes 'ab  '.
  if (key.size() >= 3) return 0xA9000000u | (CodeFromText(key) >> 8);
  char padded[4] = {' ', ' ', ' ', ' '};
  std::memcpy(padded, key.data(), key.size());
  return CodeFromText(std::string_view(padded, 4));
}

LMSErr PresDesc_AddMetaText(HostAtomContainer c, HostAtom meta, std::string_view key, uint16_t language,
                            std::string_view utf8Value) {
  // The converter takes a 32-bit length, so a longer value is refused before the cast could cut it
  // short.
  if (utf8Value.size() > std::numeric_limits<uint32_t>::max()) return kErrParam;
  Handle text = nullptr;
  LMSErr err = LMSUTF8ToHostText(utf8Value.data(), uint32_t(utf8Value.size()), &text);
  if (err != kErrNone) return err;
  // Lays out two bytes of language in native order, the converted text, then one NUL. A converted
  // text of 5 bytes makes an atom of 8. If the conversion gave no text, the language and the NUL
  // are still written.
  std::vector<uint8_t> data(sizeof language);
  std::memcpy(data.data(), &language, sizeof language);
  if (text != nullptr && *text != nullptr) {
    const size_t n = HostHandleSize(text);
    data.insert(data.end(), reinterpret_cast<const uint8_t*>(*text), reinterpret_cast<const uint8_t*>(*text) + n);
  }
  // The handle belongs to this function and can go now, as its bytes have been copied into the
  // vector.
  LMSDisposeHandle(text);
  data.push_back(0);
  return PresDesc_AddAtom(c, meta, PresDesc_MetaTextType(key), 0, data.data(), data.size());
}

LMSErr PresDesc_AddMetaItem(HostAtomContainer c, HostAtom meta, std::string_view key, std::string_view utf8Value,
                            std::string_view languageTag) {
  // Unlike PresDesc_AddMetaText, key, value and language tag are stored as given, each in its own
  // child, with no conversion and no NUL.
  HostAtom item = 0;
  LMSErr err = PresDesc_AddAtom(c, meta, kPresMetaItemAtom, 0, nullptr, 0, &item);
  if (err == kErrNone) err = PresDesc_AddAtom(c, item, kPresMetaKeyAtom, 0, key.data(), key.size());
  if (err == kErrNone) err = PresDesc_AddAtom(c, item, kPresMetaValueAtom, 0, utf8Value.data(), utf8Value.size());
  if (err == kErrNone)
    err = PresDesc_AddAtom(c, item, kPresMetaLanguageAtom, 0, languageTag.data(), languageTag.size());
  return err;
}

LMSErr PresDesc_AddSource(HostAtomContainer c, HostAtom parent, std::string_view value, std::string_view mediaType) {
  PresSourceRecord r{};
  std::memcpy(r.tag, "srcr", 4);
  // The value's first four characters as a code (zero-padded when
  // shorter), stored in native order: the characters reversed.
  r.value = CodeFromText(value);
  // The two branches store differently: 'soun' is a code in native order, while other types keep
  // their first four characters in text order, so "video" is stored as the bytes "vide". A type
  // shorter than four characters leaves the field zero.
  if (mediaType == "audio") {
    r.mediaKind = FCC("soun");
  } else if (mediaType.size() >= 4) {
    std::memcpy(&r.mediaKind, mediaType.data(), 4);  // text order
  }
  HostAtom srcr = 0;
  LMSErr err = PresDesc_AddAtom(c, parent, kPresSourceAtom, 0, nullptr, 0, &srcr);
  if (err == kErrNone) err = AddRecord(c, srcr, kPresSourceRecordAtom, r);
  return err;
}

LMSErr PresDesc_AddRtpMap(HostAtomContainer c, HostAtom parent, uint8_t payloadType, std::string_view encoding) {
  // Written as a subtraction from the limit so that adding 19 to a huge length cannot overflow.
  if (encoding.size() > kMaxAtomData - 19) return kErrParam;
  // The text starts at byte 16 and is followed by three zero bytes. "L16/44100" has 9 characters,
  // so the atom is 28 bytes with the text in bytes 16 to 24. Apart from the payload number at byte
  // 4, the rest stays zero.
  std::vector<uint8_t> data(encoding.size() + 19, 0);
  data[4] = payloadType;
  std::memcpy(data.data() + 16, encoding.data(), encoding.size());
  return PresDesc_AddAtom(c, parent, kPresRtpMapAtom, 0, data.data(), data.size());
}

LMSErr PresDesc_AddInputDevice(HostAtomContainer c, HostAtom parent, std::string_view name, int32_t input) {
  HostAtom idev = 0;
  LMSErr err = PresDesc_AddAtom(c, parent, kPresInputDeviceAtom, 0, nullptr, 0, &idev);
  if (err == kErrNone) err = PresDesc_AddAtom(c, idev, kPresNameAtom, 0, name.data(), name.size());
  if (err == kErrNone) err = PresDesc_AddAtom(c, idev, kPresInputNumberAtom, 0, &input, sizeof input);
  return err;
}

// Fills a zeroed buffer with the head, the descriptor and the remote name, then cuts it to the
// size the style calls for. For a 10-character name the SDP style gives 107 bytes and the XML
// style 106; without a name both give 96.
LMSErr PresDesc_BuildRtpTransport(const RTPTransportSpec& spec, PresImportStyle style, std::vector<uint8_t>* out) {
  if (out == nullptr) return kErrParam;
  out->clear();
  const size_t nameLength = spec.remoteName.size();
  if (nameLength > kNetMaxNameUDP) return kErrParam;
  // This is the size the descriptor states for itself. It counts the name but neither the 8-byte
  // head nor the extra byte of the SDP style, so a reader that goes by it gets the same descriptor
  // from both styles.
  const size_t total = sizeof(NetInitInfo) + nameLength;
  size_t atomSize = kRtpTransportBaseSize;
  if (nameLength > 0) atomSize = style == PresImportStyle::SDP ? kRtpTransportBaseSize + 1 + nameLength
                                                               : kRtpTransportBaseSize + nameLength;
  // Room for the descriptor and its name with NUL in every case.
  out->assign(std::max(atomSize, sizeof(RTPStreamTransportHead) + total + 1), 0);
  RTPStreamTransportHead head{0, spec.payloadType, 3, 0};
  std::memcpy(out->data(), &head, sizeof head);

  NetInitInfo info{};
  info.head = NetInitInfoHead{kNetTypeUDP, kNetInitInfoVersion, 0, 0, uint32_t(total)};
  info.multicastTTL = spec.multicastTTL;
  info.local.type = kNetTypeUDP;
  info.local.size = 32;
  info.local.family = kNetFamilyIPv4;
  info.local.port = spec.localPort;
  std::memcpy(info.local.address, &spec.localAddress, 4);
  info.remote.type = kNetTypeUDP;
  // The remote address grows with its name, while the local one has no name and stays at 32.
  info.remote.size = uint32_t(32 + nameLength);
  info.remote.family = kNetFamilyIPv4;
  info.remote.port = spec.remotePort;
  std::memcpy(info.remote.address, &spec.remoteAddress, 4);
  info.remote.nameLength = uint16_t(nameLength);
  std::memcpy(out->data() + sizeof head, &info, sizeof info);
  // Must follow the copy of the fixed descriptor, which would otherwise overwrite any part of the
  // name lying within it.
  std::memcpy(out->data() + sizeof head + kNetInitInfoRemoteNameOffset, spec.remoteName.data(), nameLength);
  // Cuts off the spare room. Without a name 97 bytes become 96, and the XML style loses its final
  // zero byte, which the SDP style keeps.
  out->resize(atomSize);
  return kErrNone;
}

LMSErr PresDesc_AddRtpTransport(HostAtomContainer c, HostAtom stream, const RTPTransportSpec& spec,
                                PresImportStyle style) {
  std::vector<uint8_t> bytes;
  LMSErr err = PresDesc_BuildRtpTransport(spec, style, &bytes);
  if (err != kErrNone) return err;
  return PresDesc_AddAtom(c, stream, kPresRtpTransportAtom, 0, bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// Readers
// ---------------------------------------------------------------------------
LMSErr PresDesc_FindPres(HostAtomContainer c, HostAtom* outPres) {
  if (outPres == nullptr) return kErrParam;
  *outPres = c != nullptr ? HostAtomFindChildByIndex(c, kHostAtomRoot, kPresAtom, 1, nullptr) : 0;
  return *outPres != 0 ? kErrNone : kErrStreamBadData;
}

LMSErr PresDesc_ReadHeader(HostAtomContainer c, HostAtom pres, PresHeader* out) {
  return ReadRecord(c, pres, kPresHeaderAtom, out);
}

LMSErr PresDesc_ReadStreamHeader(HostAtomContainer c, HostAtom stream, PresStreamHeader* out) {
  return ReadRecord(c, stream, kPresStreamHeaderAtom, out);
}

LMSErr PresDesc_ReadDuration(HostAtomContainer c, HostAtom parent, int32_t* outTimeScale, int64_t* outDuration) {
  PresDuration d{};
  LMSErr err = ReadRecord(c, parent, kPresDurationAtom, &d);
  if (err != kErrNone) return err;
  if (outTimeScale != nullptr) *outTimeScale = d.timeScale;
  // The high word is widened before the shift and the parts are joined unsigned, so no bit is lost
  // and no sign is spread.
  if (outDuration != nullptr) *outDuration = int64_t(uint64_t(d.durationHigh) << 32 | d.durationLow);
  return kErrNone;
}

LMSErr PresDesc_ReadBuffer(HostAtomContainer c, HostAtom parent, int32_t* outDelayFixed) {
  PresBuffer b{};
  LMSErr err = ReadRecord(c, parent, kPresBufferAtom, &b, true);
  if (err == kErrNone && outDelayFixed != nullptr) *outDelayFixed = b.delay;
  return err;
}

LMSErr PresDesc_ReadClip(HostAtomContainer c, HostAtom parent, PresClip* out) {
  return ReadRecord(c, parent, kPresClipAtom, out);
}

LMSErr PresDesc_ReadText(HostAtomContainer c, HostAtom parent, FourCC type, uint16_t index, size_t maxLength,
                         std::string* out) {
  // The index counts from 1, for stepping through several texts of one type. *out is emptied
  // first, so after a failure it holds no old text.
  if (out == nullptr) return kErrParam;
  out->clear();
  ContainerLock lock(c);
  if (!lock.ok()) return kErrStreamBadData;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!ChildData(c, parent, type, index, false, &data, &size)) return kErrStreamBadData;
  // Drops a single trailing NUL, so texts written with and without one read alike: "audio" comes
  // back as 5 characters from 5 or 6 bytes. This precedes the cut to maxLength, so the NUL does
  // not use up a place.
  if (size > 0 && data[size - 1] == 0) --size;
  out->assign(reinterpret_cast<const char*>(data), std::min(size, maxLength));
  return kErrNone;
}

LMSErr PresDesc_FindDynamicPayload(HostAtomContainer c, HostAtom parent, uint8_t payloadType, HostAtom* outDynp) {
  if (outDynp == nullptr) return kErrParam;
  *outDynp = HostAtomFindChildByID(c, parent, kPresDynamicPayloadAtom, payloadType, nullptr);
  // Only looks, unlike PresDesc_DynamicPayload, which adds the atom when it is missing.
  return *outDynp != 0 ? kErrNone : kErrStreamBadData;
}

LMSErr PresDesc_ReadUInt32(HostAtomContainer c, HostAtom parent, FourCC type, uint32_t id, uint32_t* out) {
  if (out == nullptr) return kErrParam;
  ContainerLock lock(c);
  if (!lock.ok()) return kErrStreamBadData;
  const uint8_t* data = nullptr;
  size_t size = 0;
  // Finds the atom by id, not by position, so the id must be the one given to PresDesc_AddUInt32.
  // Bytes after the first four are ignored.
  if (!ChildData(c, parent, type, id, true, &data, &size) || size < sizeof *out) return kErrStreamBadData;
  std::memcpy(out, data, sizeof *out);
  return kErrNone;
}

LMSErr PresDesc_ReadRtpTransport(HostAtomContainer c, HostAtom stream, uint8_t* outPayloadType,
                                 std::vector<uint8_t>* outNetInitInfo) {
  if (outNetInitInfo == nullptr) return kErrParam;
  outNetInitInfo->clear();
  ContainerLock lock(c);
  if (!lock.ok()) return kErrStreamBadData;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (!ChildData(c, stream, kPresRtpTransportAtom, 1, false, &data, &size)) return kErrStreamBadData;
  // Has to pass before totalSize is used below, because that length comes from the atom itself and
  // decides how many bytes are copied.
  if (LMSErr err = CheckRtpTransport(data, size); err != kErrNone) return err;
  RTPStreamTransportHead head{};
  std::memcpy(&head, data, sizeof head);
  NetInitInfoHead info{};
  std::memcpy(&info, data + sizeof head, sizeof info);
  // Copies by the stated size, not the atom's. For an SDP atom of 107 bytes with a 10-character
  // name this is 98 bytes from offset 8, leaving out the last byte.
  outNetInitInfo->assign(data + sizeof head, data + sizeof head + info.totalSize);
  if (outPayloadType != nullptr) *outPayloadType = head.payloadType;
  return kErrNone;
}

LMSErr PresDesc_Check(HostAtomContainer c, HostAtom pres) {
  // An atom of 0 is what a failed lookup gives, so the result of PresDesc_FindPres can be passed
  // on directly and is reported as bad data.
  if (c == nullptr || pres == 0) return kErrStreamBadData;
  // One lock covers the whole walk, as CheckAtom takes data pointers but does not lock for itself.
  ContainerLock lock(c);
  if (!lock.ok()) return kErrStreamBadData;
  return CheckAtom(c, pres, 1);
}
