/*
 * Keeps track of who sends into an RTP session and which source feeds which stream. A source
 * starts with an anonymous participant of its own; SDES moves it to the participant shared by
 * sources of the same CNAME in the context, and through that sharing a sender report can line up
 * the clocks of several streams. Idle drops silent sources and members and looks for a replacement
 * when a stream's source falls silent. Participants are counted by reference, while sources and
 * members belong to the session's tables. A session must be disposed before its context, because
 * releasing a participant can reach into the context's table.
 */
#include "rtp/rtp_sources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "core/string_utils.h"
#include "core/time_arith.h"

// --- multi-index hash table -------------------------------------------------

MultiIndexHashTable* HashTable_New(uint32_t indexCount, const HashIndexSpec* specs) {
  if (indexCount == 0 || indexCount > kHashMaxIndexes || specs == nullptr) return nullptr;
  auto* t = new (std::nothrow) MultiIndexHashTable{};
  if (t == nullptr) return nullptr;
  // Set before the buckets are allocated, so that HashTable_Dispose can clean up a half-built
  // table: indexes not reached yet hold null, which delete[] accepts.
  t->indexCount = indexCount;
  for (uint32_t i = 0; i < indexCount; ++i) {
    t->index[i].spec = specs[i];
    t->index[i].buckets = new (std::nothrow) HashItem*[specs[i].bucketCount]();
    if (t->index[i].buckets == nullptr) {
      HashTable_Dispose(t);
      return nullptr;
    }
  }
  return t;
}

// Frees the bucket arrays and the table but not the items, which belong to the caller. Items still
// linked here have to be removed or freed by their owner first.
void HashTable_Dispose(MultiIndexHashTable* t) {
  if (t == nullptr) return;
  for (uint32_t i = 0; i < t->indexCount; ++i) delete[] t->index[i].buckets;
  delete t;
}

// Clears links left from an earlier use. It must run before Add and Insert, since running it on a
// linked item would cut the lists behind that item.
void HashTable_Prepare(HashItem* item) { *item = HashItem{}; }

// Puts the item at the head of the full list, so a walk from t->all meets the newest item first;
// Replacement relies on that order. Add does not make the item findable: Insert has to follow once
// for each index.
void HashTable_Add(MultiIndexHashTable* t, HashItem* item) {
  item->allNext = t->all;
  t->all = item;
  ++t->count;
}

// The item's key must be complete by now, because the bucket is computed from it. Duplicates are
// not checked; of two equal keys Find would return the later one, so callers look the key up
// first.
void HashTable_Insert(MultiIndexHashTable* t, uint32_t index, HashItem* item) {
  if (index >= t->indexCount) return;
  auto& ix = t->index[index];
  const uint32_t bucket = ix.spec.itemHash(item);
  if (bucket >= ix.spec.bucketCount) return;
  item->chain[index] = ix.buckets[bucket];
  ix.buckets[bucket] = item;
}

HashItem* HashTable_Find(const MultiIndexHashTable* t, uint32_t index, const void* key) {
  if (t == nullptr || index >= t->indexCount) return nullptr;
  const auto& ix = t->index[index];
  const uint32_t bucket = ix.spec.keyHash(key);
  // A hash outside the bucket range counts as not found, matching Insert, which leaves such an
  // item out of the index.
  if (bucket >= ix.spec.bucketCount) return nullptr;
  for (HashItem* item = ix.buckets[bucket]; item; item = item->chain[index])
    if (ix.spec.compare(key, item)) return item;
  return nullptr;
}

namespace {

// Walks the addresses of the links rather than the items, so the head and a middle item are
// unlinked by the same assignment. Returns false when the item is not in the list.
bool Unlink(HashItem** head, HashItem* item, HashItem* HashItem::*link) {
  for (HashItem** at = head; *at; at = &((*at)->*link)) {
    if (*at == item) {
      *at = item->*link;
      item->*link = nullptr;
      return true;
    }
  }
  return false;
}

// The same walk for one index. It is separate because a pointer to member cannot name an element
// of the chain array.
bool UnlinkChain(HashItem** head, HashItem* item, uint32_t index) {
  for (HashItem** at = head; *at; at = &(*at)->chain[index]) {
    if (*at == item) {
      *at = item->chain[index];
      item->chain[index] = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

// Finds the bucket by hashing the item again, so its key must not change while it is in the table;
// otherwise the wrong chain is searched and the right one keeps a pointer to it. The item itself
// is not freed.
void HashTable_Remove(MultiIndexHashTable* t, HashItem* item) {
  for (uint32_t i = 0; i < t->indexCount; ++i) {
    auto& ix = t->index[i];
    const uint32_t bucket = ix.spec.itemHash(item);
    if (bucket < ix.spec.bucketCount) UnlinkChain(&ix.buckets[bucket], item, i);
  }
  // The count follows the full list, so removing an item that is no longer in it does not lower
  // the count a second time.
  if (Unlink(&t->all, item, &HashItem::allNext)) --t->count;
}

// --- keys ---------------------------------------------------------------------

namespace {

// Must agree with the mask 7 in the hash functions below: a smaller count would make Insert refuse
// some items, a larger one would leave buckets unused.
constexpr uint32_t kBuckets = 8;

// A lookup key that borrows its text. It carries a length because the comparison is by bytes and
// does not look for a terminator.
struct CnameKey {
  const char* text;
  size_t length;
};

// Takes the low three bits of the SSRC, as the item hashes do; 0x1234ABCD goes to bucket 5. Key
// and item hash must stay equal, or Find would look in a different bucket from the one Insert
// used.
uint32_t HashSsrcKey(const void* key) { return *static_cast<const uint32_t*>(key) & 7; }

// Sources and members both begin with their links, then differ; the tables
// know which kind they hold through these two accessors.
uint32_t SourceSsrc(const HashItem* item) { return reinterpret_cast<const RTPRemoteSource*>(item)->ssrc; }
uint32_t MemberSsrc(const HashItem* item) { return reinterpret_cast<const RTPMember*>(item)->ssrc; }

bool CompareSourceSsrc(const void* key, const HashItem* item) {
  return *static_cast<const uint32_t*>(key) == SourceSsrc(item);
}
uint32_t HashSourceItem(const HashItem* item) { return SourceSsrc(item) & 7; }
bool CompareMemberSsrc(const void* key, const HashItem* item) {
  return *static_cast<const uint32_t*>(key) == MemberSsrc(item);
}
uint32_t HashMemberItem(const HashItem* item) { return MemberSsrc(item) & 7; }

// Adds up at most the first 64 bytes and keeps three bits: "ab" gives 97 + 98 = 195 and so bucket
// 3. Names that differ only after byte 64 share a bucket and are told apart by CompareCname.
uint32_t TextHash(const char* text, size_t length) {
  uint32_t sum = 0;
  for (size_t i = 0; i < length && i < 64; ++i) sum += uint8_t(text[i]);
  return sum & 7;
}

const RTPParticipant* ParticipantOf(const HashItem* item) { return reinterpret_cast<const RTPParticipant*>(item); }

bool CompareCname(const void* key, const HashItem* item) {
  const auto* k = static_cast<const CnameKey*>(key);
  const RTPParticipant* p = ParticipantOf(item);
  return p->cnameLength == k->length && std::memcmp(p->cname, k->text, k->length) == 0;
}
uint32_t HashCnameKey(const void* key) {
  const auto* k = static_cast<const CnameKey*>(key);
  return TextHash(k->text, k->length);
}
uint32_t HashCnameItem(const HashItem* item) {
  const RTPParticipant* p = ParticipantOf(item);
  return TextHash(p->cname, p->cnameLength);
}

const HashIndexSpec kSourceIndex{kBuckets, CompareSourceSsrc, HashSsrcKey, HashSourceItem};
const HashIndexSpec kMemberIndex{kBuckets, CompareMemberSsrc, HashSsrcKey, HashMemberItem};
const HashIndexSpec kCnameIndex{kBuckets, CompareCname, HashCnameKey, HashCnameItem};

// Formats the local CNAME. The format must hold exactly one unsigned
// conversion (%u, %lu, %x, %X, optionally with flags and width) and nothing
// else but "%%"; otherwise a fixed pattern is used.
void FormatCname(char* out, size_t capacity, const char* format, uint32_t value) {
  if (capacity == 0) return;
  bool usable = format != nullptr;
  int conversions = 0;
  char spec[16] = {};
  size_t prefix = 0;
  for (size_t i = 0; usable && format[i]; ++i) {
    if (format[i] != '%') continue;
    // "%%" stands for a literal percent sign; both characters are skipped so that the second is
    // not taken for the start of a conversion.
    if (format[i + 1] == '%') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (format[j] == '0' || format[j] == '-' || format[j] == '#') ++j;
    while (format[j] >= '0' && format[j] <= '9' && j - i < 6) ++j;
    if (format[j] == 'l') ++j;
    // Precision, "*", strings and a lone "%" at the end all stop here, so snprintf is not given a
    // conversion that expects some other argument than the single unsigned one.
    if (format[j] != 'u' && format[j] != 'x' && format[j] != 'X') {
      usable = false;
      break;
    }
    ++conversions;
    prefix = i;
    const size_t specLength = j - i + 1;
    // The copy needs room for its terminator, which comes from the zeroed array; a conversion of
    // 16 or more characters selects the fixed pattern.
    if (specLength >= sizeof spec) usable = false;
    else std::memcpy(spec, format + i, specLength);
    i = j;
  }
  std::string text;
  // With "user%04x@h" and the value 255 the prefix length is 4, the conversion "%04x" yields
  // "00ff" and the rest is "@h", which gives "user00ff@h". A format with no conversion or with two
  // takes the other branch.
  if (usable && conversions == 1) {
    // The prefix and suffix are copied as text; only the conversion is formatted.
    char number[32];
    char cleanSpec[16];
    size_t k = 0;
    // The "l" is dropped because the value is passed as unsigned int, and "%lu" would read an
    // argument of another type.
    for (size_t i = 0; spec[i]; ++i)
      if (spec[i] != 'l') cleanSpec[k++] = spec[i];
    cleanSpec[k] = '\0';
    std::snprintf(number, sizeof number, cleanSpec, static_cast<unsigned>(value));
    auto appendLiteral = [&](const char* from, size_t length) {
      for (size_t i = 0; i < length; ++i) {
        if (from[i] == '%' && i + 1 < length && from[i + 1] == '%') ++i;
        text.push_back(from[i]);
      }
    };
    appendLiteral(format, prefix);
    text += number;
    // Skips the conversion as it was written, including an "l" that the formatted copy lacks.
    const char* rest = format + prefix + std::strlen(spec);
    appendLiteral(rest, std::strlen(rest));
  } else {
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "lms-%08x@localhost", value);
    text = fallback;
  }
  StrCopyBounded(out, text.c_str(), uint32_t(std::min<size_t>(capacity, kRtcpTextMax + 1) - 1));
}

bool SameCname(const RTPParticipant* p, const RtcpSdesInfo& sdes) {
  return sdes.hasCname && p->cnameLength == sdes.cnameLength && std::memcmp(p->cname, sdes.cname, sdes.cnameLength) == 0;
}

// Leaves the CNAME alone: it is the hash key, and changing it in place would strand the
// participant in the wrong bucket.
void CopySdesTexts(RTPParticipant* p, const RtcpSdesInfo& sdes) {
  StrCopyBounded(p->name, sdes.name);
  StrCopyBounded(p->email, sdes.email);
  StrCopyBounded(p->tool, sdes.tool);
}

// A participant without a CNAME, outside any table, for a source that has not been named yet. Its
// one reference belongs to that source.
RTPParticipant* NewAnonymousParticipant() {
  auto* p = new (std::nothrow) RTPParticipant{};
  if (p == nullptr) return nullptr;
  p->allocated = true;
  p->refCount = 1;
  p->rtpTimeout = kRtpSourceTimeoutTicks;
  return p;
}

// Links without touching the reference count; the caller must already hold a reference for this
// source.
void JoinParticipant(RTPRemoteSource* src, RTPParticipant* p) {
  src->participant = p;
  src->nextInParticipant = p->sources;
  p->sources = src;
}

// Takes the source off the participant's list but keeps its reference, so the caller can either
// join again or release. The participant must still be alive here, as its list is walked.
void LeaveParticipant(RTPRemoteSource* src) {
  RTPParticipant* p = src->participant;
  if (p == nullptr) return;
  for (RTPRemoteSource** at = &p->sources; *at; at = &(*at)->nextInParticipant) {
    if (*at == src) {
      *at = src->nextInParticipant;
      break;
    }
  }
  // With the master gone, the next SynchroniseGroup call chooses a new one.
  if (p->master == src) p->master = nullptr;
  src->nextInParticipant = nullptr;
  src->participant = nullptr;
}

}  // namespace

// --- participants and context ----------------------------------------------

void RTPParticipant_Register(RTPParticipant* p, MultiIndexHashTable* table, const char* cname, size_t length) {
  // Adds a reference for whoever asked for the registration; the table holds none of its own, and
  // the last Release takes the entry out.
  ++p->refCount;
  p->table = table;
  // Cut before hashing, so the stored text, its length and its bucket agree.
  length = std::min<size_t>(length, kRtpCnameMax);
  std::memcpy(p->cname, cname, length);
  p->cname[length] = '\0';
  p->cnameLength = uint8_t(length);
  HashTable_Prepare(&p->links);
  HashTable_Add(table, &p->links);
  HashTable_Insert(table, 0, &p->links);
  p->inTable = true;
}

void RTPParticipant_Release(RTPParticipant* p) {
  // A count of zero is left alone, since decrementing it would wrap around.
  if (p == nullptr || p->refCount == 0) return;
  if (--p->refCount != 0) return;
  // Has to come before the delete, or the table would keep a pointer to freed memory. The
  // context's local participant is not marked as allocated, as it lives inside the context.
  if (p->inTable && p->table) HashTable_Remove(p->table, &p->links);
  p->inTable = false;
  if (p->allocated) delete p;
}

LMSErr RTPParticipant_ForSdes(RTPCNameContext* context, const RtcpSdesInfo& sdes, RTPParticipant** out,
                              bool* created) {
  *out = nullptr;
  if (created) *created = false;
  if (!sdes.hasCname) return kErrStreamBadData;
  const CnameKey key{sdes.cname, sdes.cnameLength};
  if (HashItem* found = HashTable_Find(context->participants, 0, &key)) {
    auto* p = reinterpret_cast<RTPParticipant*>(found);
    // Both successful paths hand the caller one reference: here by counting up, for a new
    // participant through Register.
    ++p->refCount;
    *out = p;
    return kErrNone;
  }
  // The limit applies to new names only; a known CNAME is still found when the table is full.
  if (context->participants->count >= kRtpMaxParticipantsPerContext) {
    ++context->droppedParticipants;
    return kErrMemFull;
  }
  RTPParticipant* p = NewAnonymousParticipant();
  if (p == nullptr) return kErrMemFull;
  p->refCount = 0;  // Register adds the reference of the source that asked for it
  CopySdesTexts(p, sdes);
  RTPParticipant_Register(p, context->participants, sdes.cname, sdes.cnameLength);
  *out = p;
  if (created) *created = true;
  return kErrNone;
}

LMSErr RTPCNameContext_Create(RTPCNameContext** out, const RtpLocalTexts& texts, uint32_t micros32) {
  *out = nullptr;
  auto* c = new (std::nothrow) RTPCNameContext{};
  if (c == nullptr) return kErrMemFull;
  c->participants = HashTable_New(1, &kCnameIndex);
  if (c->participants == nullptr) {
    delete c;
    return kErrMemFull;
  }
  RTPParticipant& local = c->local;
  local.rtpTimeout = kRtpSourceTimeoutTicks;
  char cname[kRtcpTextMax + 1];
  FormatCname(cname, sizeof cname, texts.cnameFormat, micros32);
  StrCopyBounded(local.name, texts.name);
  StrCopyBounded(local.tool, texts.tool);
  StrCopyBounded(local.email, texts.email);
  // The local participant is in the same table, so it counts towards the limit. The table points
  // into the context, which therefore must not be moved or copied.
  RTPParticipant_Register(&local, c->participants, cname, std::strlen(cname));
  c->localParticipant = &local;
  *out = c;
  return kErrNone;
}

void RTPCNameContext_Dispose(RTPCNameContext* c) {
  if (c == nullptr) return;
  // The local participant leaves the table while the table still exists. Participants of remote
  // sources are not freed here; their sessions release them earlier.
  RTPParticipant_Release(&c->local);
  HashTable_Dispose(c->participants);
  delete c;
}

void RTPCNameContext_AddSession(RTPCNameContext* c, RTPSessionSources* s) { c->sessions.push_back(s); }

bool RTPCNameContext_RemoveSession(RTPCNameContext* c, RTPSessionSources* s) {
  std::erase(c->sessions, s);
  // True while other sessions still use the context, so the caller can tell when the last one has
  // gone.
  return !c->sessions.empty();
}

// --- session sources -----------------------------------------------------------

LMSErr RTPSessionSources_Init(RTPSessionSources* s, RTPCNameContext* context, uint32_t flags) {
  *s = RTPSessionSources{};
  s->context = context;
  s->flags = flags;
  s->sources = HashTable_New(1, &kSourceIndex);
  s->members = HashTable_New(1, &kMemberIndex);
  if (s->sources == nullptr || s->members == nullptr) {
    // Dispose copes with a missing table, and taking out a session that was not added yet changes
    // nothing.
    RTPSessionSources_Dispose(s);
    return kErrMemFull;
  }
  if (context) RTPCNameContext_AddSession(context, s);
  return kErrNone;
}

void RTPSessionSources_Dispose(RTPSessionSources* s) {
  if (s->sources) {
    // Takes the head until the list is empty. The source leaves the table first because
    // RTPRemoteSource_Dispose frees it without unlinking it.
    while (s->sources->all) {
      auto* src = reinterpret_cast<RTPRemoteSource*>(s->sources->all);
      HashTable_Remove(s->sources, &src->links);
      RTPRemoteSource_Dispose(src);
    }
    HashTable_Dispose(s->sources);
  }
  if (s->members) {
    while (s->members->all) {
      auto* m = reinterpret_cast<RTPMember*>(s->members->all);
      HashTable_Remove(s->members, &m->links);
      delete m;
    }
    HashTable_Dispose(s->members);
  }
  if (s->context) RTPCNameContext_RemoveSession(s->context, s);
  s->sources = s->members = nullptr;
  s->context = nullptr;
  s->streams.clear();
}

void RTPSessionSources_AddStream(RTPSessionSources* s, RtpSourceStream* stream) { s->streams.push_back(stream); }

void RTPSessionSources_RemoveStream(RTPSessionSources* s, RtpSourceStream* stream) {
  if (RTPRemoteSource* src = stream->Source()) {
    // The source may already feed another stream, in which case its pointer is left as it is.
    if (src->stream == stream) src->stream = nullptr;
  }
  std::erase(s->streams, stream);
}

void RTPSessionSources_SetServerAddress(RTPSessionSources* s, uint32_t ipv4) {
  // Address 0 means unknown and makes AcceptSender let everyone through.
  s->serverKnown = ipv4 != 0;
  s->serverAddress = ipv4;
}

bool RTPSessionSources_AcceptSender(RTPSessionSources* s, uint32_t ipv4) {
  if (!s->serverKnown || ipv4 == s->serverAddress) return true;
  ++s->rejectedSenders;
  return false;
}

LMSErr RTPSessionSources_FindOrCreateSource(RTPSessionSources* s, uint32_t ssrc, bool create, uint32_t nowTicks,
                                            RTPRemoteSource** out) {
  *out = nullptr;
  if (HashItem* found = HashTable_Find(s->sources, 0, &ssrc)) {
    *out = reinterpret_cast<RTPRemoteSource*>(found);
    return kErrNone;
  }
  // A plain lookup that finds nothing is reported as an error, with *out left null.
  if (!create) return kErrParam;
  // Limits the memory that a stream of changing SSRCs can take up; refusals are counted.
  if (s->sources->count >= kRtpMaxSourcesPerSession) {
    ++s->droppedSources;
    return kErrStreamBadData;
  }
  auto* src = new (std::nothrow) RTPRemoteSource{};
  // One check covers both allocations: if the source failed no participant is tried, and deleting
  // a null source is harmless.
  RTPParticipant* p = src ? NewAnonymousParticipant() : nullptr;
  if (p == nullptr) {
    delete src;
    return kErrMemFull;
  }
  src->context = s->context;
  src->session = s;
  src->ssrc = ssrc;
  src->ackTimeoutMs = -1;
  // The silence is measured from the creation time, so a source that has not sent RTP yet gets a
  // full timeout before it expires.
  src->lastRtpTick = nowTicks;
  p->lastRtpTick = nowTicks;
  JoinParticipant(src, p);
  HashTable_Prepare(&src->links);
  HashTable_Add(s->sources, &src->links);
  HashTable_Insert(s->sources, 0, &src->links);
  *out = src;
  // Begins with the first stream, so an expired source can be replaced without waiting for Idle,
  // which goes through the whole list.
  if (!s->streams.empty()) RTPSessionSources_RebindCheck(s, s->streams.front(), nowTicks);
  return kErrNone;
}

LMSErr RTPSessionSources_SenderReportFrom(RTPSessionSources* s, uint32_t ipv4, const RtcpSenderInfo& sr,
                                          uint32_t nowTicks) {
  // The address is checked before the lookup, so a report from elsewhere cannot create a source.
  if (!RTPSessionSources_AcceptSender(s, ipv4)) return kErrStreamBadData;
  RTPRemoteSource* src = nullptr;
  if (LMSErr err = RTPSessionSources_FindOrCreateSource(s, sr.ssrc, true, nowTicks, &src)) return err;
  RTPRemoteSource_TakeSR(src, sr);
  return kErrNone;
}

LMSErr RTPSessionSources_FindOrCreateMember(RTPSessionSources* s, uint32_t ssrc, bool create, RTPMember** out) {
  *out = nullptr;
  if (HashItem* found = HashTable_Find(s->members, 0, &ssrc)) {
    *out = reinterpret_cast<RTPMember*>(found);
    return kErrNone;
  }
  if (!create) return kErrParam;
  if (s->members->count >= kRtpMaxMembersPerSession) {
    ++s->droppedMembers;
    return kErrStreamBadData;
  }
  auto* m = new (std::nothrow) RTPMember{};
  if (m == nullptr) return kErrMemFull;
  // Sets no time: Idle counts the age from lastHeardMicros, so a new member should be stamped
  // before the next Idle.
  m->ssrc = ssrc;
  HashTable_Prepare(&m->links);
  HashTable_Add(s->members, &m->links);
  HashTable_Insert(s->members, 0, &m->links);
  *out = m;
  return kErrNone;
}

void RTPMember_Stamp(RTPMember* m, uint64_t micros) { m->lastHeardMicros = micros; }

void RTPMember_TakeLmss(RTPMember* m, const RtcpPacket& app) {
  uint32_t viewers;
  // Parsed into a local first, so a packet that cannot be read leaves the old value in place.
  if (RtcpParseLmssViewers(app, &viewers)) m->viewers = viewers;
}

// --- sources -----------------------------------------------------------------

void RTPRemoteSource_HeardRtp(RTPRemoteSource* src, uint32_t tick) {
  src->heardRtp = true;
  src->lastRtpTick = tick;
  if (src->participant) src->participant->lastRtpTick = tick;
  RTPSessionSources* s = src->session;
  // Past this line the source feeds no stream yet; an attached source just has its times
  // refreshed.
  if (src->stream || s == nullptr || s->streams.empty()) return;
  const uint32_t need = kRtpSessionFlagBind | kRtpSessionFlagFollowCname;
  RtpSourceStream* first = s->streams.front();
  // Binds the first stream only while it has no source. Taking it from a silent source is left to
  // RTPSessionSources_RebindCheck.
  if ((s->flags & need) == need && first->Source() == nullptr) RTPRemoteSource_Attach(src, first);
}

void RTPRemoteSource_TakeSR(RTPRemoteSource* src, const RtcpSenderInfo& info) {
  // A sender without a wall clock sends NTP time 0 (RFC 3550, 6.4.1): its
  // report can neither place the stream against the others nor be echoed
  // as LSR for a round trip, so it is not taken.
  if (info.ntpSeconds == 0 && info.ntpFraction == 0) return;
  // Kept even without a stream, so the report stays with the source. The group is synchronised
  // only when the stream's clock returns true for it.
  src->hasSR = true;
  src->sr = RtpSenderReportRecord{0, RtcpSenderReportMiddle(info), info.rtpTimestamp};
  if (src->stream && RTPStreamClock_SenderReport(src->stream->Clock(), src->sr))
    RTPParticipant_SynchroniseGroup(src->participant);
}

// Moves the source to the participant of its CNAME. On a first SDES with a new name the anonymous
// participant goes from one reference to zero and is deleted, while the new one goes from zero to
// one in Register.
void RTPRemoteSource_TakeSdes(RTPRemoteSource* src, const RtcpSdesInfo& sdes) {
  RTPCNameContext* context = src->context;
  if (!sdes.hasCname || context == nullptr) return;  // a chunk without CNAME changes nothing
  // Our own CNAME coming back must not join a remote source to the local participant.
  if (SameCname(context->localParticipant, sdes)) {
    ++context->ownCnameIgnored;
    return;
  }
  RTPParticipant* old = nullptr;
  if (RTPParticipant* p = src->participant) {
    if (SameCname(p, sdes)) {
      CopySdesTexts(p, sdes);
      return;
    }
    // The old reference is held until the new participant is certain, so the failure path below
    // can put the source back.
    old = p;
    LeaveParticipant(src);
  }
  RTPParticipant* next = nullptr;
  bool created = false;
  if (RTPParticipant_ForSdes(context, sdes, &next, &created) != kErrNone) {
    if (old) JoinParticipant(src, old);
    return;
  }
  // A participant made just now takes over the timing of the old one; one found in the table keeps
  // its own, as other sources may share it.
  if (created && old) {
    next->lastRtpTick = old->lastRtpTick;
    next->rtpTimeout = old->rtpTimeout;
  }
  JoinParticipant(src, next);
  if (old) {
    // Synchronisation worked out within the old group does not hold in the new one. Without a
    // stream there is no clock to reset, so the reset waits for Attach.
    if (src->stream) RTPStreamClock_ForgetSync(src->stream->Clock());
    else src->syncResetPending = true;
    RTPParticipant_Release(old);
  }
}

void RTPRemoteSource_TakeLmsi(RTPRemoteSource* src, const RtcpPacket& app) {
  uint32_t ms;
  if (!RtcpParseLmsiAckTimeout(app, &ms)) return;
  // Stored on the source as well, so that a timeout arriving before any stream is bound is handed
  // over by Attach.
  src->ackTimeoutMs = int32_t(ms);
  if (src->stream) src->stream->SetAckTimeout(src->ackTimeoutMs);
}

// Links source and stream in both directions. The stream's former source is not touched: callers
// clear its pointer first or pass a stream that has no source. A null stream only detaches the
// source.
void RTPRemoteSource_Attach(RTPRemoteSource* src, RtpSourceStream* stream) {
  if (src->stream && src->stream != stream && src->stream->Source() == src) src->stream->SetSource(nullptr);
  src->stream = stream;
  if (stream == nullptr) return;
  stream->SetSource(src);
  RTPStreamClock_SetSource(stream->Clock(), src);
  // The initial -1 means that no timeout has been received, and the stream then keeps its own
  // setting.
  if (src->ackTimeoutMs >= 0) stream->SetAckTimeout(src->ackTimeoutMs);
  if (src->syncResetPending) {
    RTPStreamClock_ForgetSync(stream->Clock());
    src->syncResetPending = false;
  }
}

void RTPRemoteSource_Dispose(RTPRemoteSource* src) {
  if (src == nullptr) return;
  // Clears the stream's and the clock's pointers back to this source before it is freed, but only
  // if the stream still names it; after a rebind it belongs to another source.
  if (src->stream && src->stream->Source() == src) {
    src->stream->SetSource(nullptr);
    RTPStreamClock_SetSource(src->stream->Clock(), nullptr);
  }
  // Saved because LeaveParticipant clears the field. Leaving comes before releasing, since the
  // release may delete the participant whose list is walked.
  RTPParticipant* p = src->participant;
  LeaveParticipant(src);
  RTPParticipant_Release(p);
  delete src;
}

// --- expiry and rebinding ----------------------------------------------------------

namespace {

bool SourceExpired(const RTPRemoteSource* src, uint32_t now, bool exemptAttached) {
  // Idle spares a source that still feeds a stream, so RebindCheck can read its CNAME to find a
  // successor.
  if (exemptAttached && src->stream) return false;
  const uint32_t timeout = src->participant ? src->participant->rtpTimeout : kRtpSourceTimeoutTicks;
  // The unsigned sum may wrap, so a sequence comparison is used instead of a plain one. With a
  // last tick of 1000 and a timeout of 500, tick 1500 is still in time and 1501 has expired.
  return SeqCompare32(now, src->lastRtpTick + timeout) > 0;
}

bool SameParticipantCname(const RTPRemoteSource* a, const RTPParticipant* p) {
  // The length test keeps two anonymous participants, both with empty names, from passing as the
  // same sender.
  return a->participant && p && p->cnameLength > 0 && a->participant->cnameLength == p->cnameLength &&
         std::memcmp(a->participant->cname, p->cname, p->cnameLength) == 0;
}

// The replacement for `gone` in its session: a source of the same CNAME
// when there is one, else the newest source that has sent RTP.
RTPRemoteSource* Replacement(RTPSessionSources* s, const RTPRemoteSource* gone, const RTPParticipant* cname,
                             uint32_t now) {
  RTPRemoteSource* fallback = nullptr;
  for (HashItem* item = s->sources->all; item; item = item->allNext) {
    auto* src = reinterpret_cast<RTPRemoteSource*>(item);
    // Skips sources that already feed a stream, so one source is not given to two, and expired
    // ones, which would be replaced again at once.
    if (src == gone || src->stream || SourceExpired(src, now, false)) continue;
    if (SameParticipantCname(src, cname)) return src;
    // The list runs from newest to oldest, so the first match is the newest. The walk goes on,
    // because a CNAME match further down still wins.
    if (fallback == nullptr && src->heardRtp) fallback = src;
  }
  return fallback;
}

}  // namespace

void RTPSessionSources_RebindCheck(RTPSessionSources* s, RtpSourceStream* stream, uint32_t now) {
  const uint32_t need = kRtpSessionFlagBind | kRtpSessionFlagFollowCname;
  if ((s->flags & need) != need || stream == nullptr || stream->SyncKind() != kRtpSyncFirstPacket) return;
  RTPRemoteSource* gone = stream->Source();
  // The timeout applies here although the source is attached, unlike in Idle's own expiry pass.
  if (gone == nullptr || !SourceExpired(gone, now, false)) return;
  RTPParticipant* cname = gone->participant;
  if (cname == nullptr || cname->cnameLength == 0) {
    // No CNAME to follow: only this stream is rebound.
    RTPRemoteSource* next = Replacement(s, gone, nullptr, now);
    if (next == nullptr) return;
    // Once its pointer is cleared, the old source loses its exemption and a later Idle can remove
    // it.
    gone->stream = nullptr;
    stream->SetSource(nullptr);
    stream->DetachSourceReset();
    RTPRemoteSource_Attach(next, stream);
    return;
  }
  const std::vector<RTPSessionSources*> sessions =
      s->context ? s->context->sessions : std::vector<RTPSessionSources*>{s};
  // Streams fed by the same sender move together across the sessions of the context, for example
  // its audio and its video, so that they do not end up following different senders. Each
  // replacement comes from the stream's own session, and a stream without one keeps its old
  // source.
  for (RTPSessionSources* session : sessions) {
    for (RtpSourceStream* st : session->streams) {
      RTPRemoteSource* old = st->Source();
      if (old == nullptr || !SameParticipantCname(old, cname)) continue;
      RTPRemoteSource* next = Replacement(session, old, cname, now);
      if (next == nullptr) continue;
      old->stream = nullptr;
      st->SetSource(nullptr);
      st->DetachSourceReset();
      RTPRemoteSource_Attach(next, st);
    }
  }
}

void RTPSessionSources_Idle(RTPSessionSources* s, uint32_t nowTicks, uint64_t nowMicros) {
  for (HashItem* item = s->sources->all; item;) {
    auto* src = reinterpret_cast<RTPRemoteSource*>(item);
    // The next link is read before the item may be freed.
    item = item->allNext;
    if (SourceExpired(src, nowTicks, true)) {
      HashTable_Remove(s->sources, &src->links);
      RTPRemoteSource_Dispose(src);
    }
  }
  for (HashItem* item = s->members->all; item;) {
    auto* m = reinterpret_cast<RTPMember*>(item);
    item = item->allNext;
    // Unsigned arithmetic: the time passed in must not be earlier than the stamp, or the
    // difference wraps and the member is dropped.
    if (nowMicros - m->lastHeardMicros > kRtpMemberTimeoutMicros) {
      HashTable_Remove(s->members, &m->links);
      delete m;
    }
  }
  // A stream of this session needs a second source to move to, so the check is skipped when there
  // is at most one.
  if (s->sources->count > 1) {
    // A copy, so the loop stays valid if a call into a stream changes the session's list.
    const std::vector<RtpSourceStream*> streams = s->streams;
    for (RtpSourceStream* st : streams) RTPSessionSources_RebindCheck(s, st, nowTicks);
  }
}

// --- group synchronisation ---------------------------------------------------

namespace {

RTPStreamClock* ClockOf(RTPRemoteSource* s) { return s && s->stream ? s->stream->Clock() : nullptr; }

// The stream the others follow, among at least two with usable reports:
// the one whose correction against the first of them to take a packet is
// the largest (it started latest), else that first one.
RTPRemoteSource* ChooseMaster(RTPParticipant* p) {
  RTPRemoteSource* candidate = nullptr;
  int eligible = 0;
  for (RTPRemoteSource* s = p->sources; s; s = s->nextInParticipant) {
    RTPStreamClock* c = ClockOf(s);
    if (c == nullptr || !RTPStreamClock_SrUsableForSync(c)) continue;
    ++eligible;
    // The reference is the first entry in list order with firstPacket set, and the list starts
    // with the source that joined last.
    if (candidate == nullptr && c->firstPacket) candidate = s;
  }
  if (candidate == nullptr || eligible < 2 || !candidate->hasSR) return nullptr;
  RTPStreamClock* reference = ClockOf(candidate);
  RTPRemoteSource* best = nullptr;
  int32_t bestScore = 0;
  for (RTPRemoteSource* s = p->sources; s; s = s->nextInParticipant) {
    RTPStreamClock* c = ClockOf(s);
    if (c == nullptr || !RTPStreamClock_SrUsableForSync(c)) continue;
    int32_t correction = 0;
    if (!RTPStreamClock_OffsetFrom(c, reference, nullptr, &correction)) continue;
    // Corrections are counted in each clock's own scale and are brought to the reference's before
    // comparing: 9000 at a scale of 90000 counts as 4800 at 48000.
    const int32_t score = ConvertSignedTimeValue(correction, c->rtpScale, reference->rtpScale);
    // Only a positive score can win, and of equal scores the first found stays. If none is
    // positive, the reference itself becomes master.
    if (score > bestScore) {
      bestScore = score;
      best = s;
    }
  }
  return best ? best : candidate;
}

}  // namespace

void RTPParticipant_SynchroniseGroup(RTPParticipant* p) {
  if (p == nullptr) return;
  // The choice is kept from one report to the next, so clocks that are already synchronised do not
  // change their leader. LeaveParticipant clears it.
  if (p->master == nullptr) p->master = ChooseMaster(p);
  RTPRemoteSource* master = p->master;
  if (master == nullptr || !master->hasSR) return;
  RTPStreamClock* masterClock = ClockOf(master);
  if (masterClock == nullptr) return;
  for (RTPRemoteSource* s = p->sources; s; s = s->nextInParticipant) {
    RTPStreamClock* c = ClockOf(s);
    // Clocks that are already synchronised are passed over, so repeated calls deal only with
    // streams that joined or became usable since.
    if (c == nullptr || c->synchronised) continue;
    if (s == master) {
      RTPStreamClock_BecomeMaster(c);
      continue;
    }
    if (!RTPStreamClock_SrUsableForSync(c)) continue;
    uint32_t anchor = 0;
    int32_t correction = 0;
    // A clock that yields no offset yet stays unsynchronised and is tried again on a later call.
    if (!RTPStreamClock_OffsetFrom(c, masterClock, &anchor, &correction)) continue;
    RTPStreamClock_FollowMaster(c, anchor, correction);
  }
}
