#include "core/text_buf.h"

#include <cstring>

#include "core/host_calls.h"
#include "core/memory.h"

namespace {

uint32_t BlockUnit(const TextBuf* b) { return b->blockSize ? b->blockSize : kTextBufBlockSize; }

// Makes room for need bytes: allocates the first block or grows the block
// to need rounded up to the block size. Shrinking is done by Fit after the
// bytes are in place. Leaves the buffer as it was on failure.
LMSErr Grow(TextBuf* b, uint64_t need) {
  const uint64_t unit = BlockUnit(b);
  if (need > uint64_t(UINT32_MAX) - unit) return kErrMemFull;
  const uint64_t rounded = (need + unit - 1) / unit * unit;
  if (b->handle == nullptr) {
    LMSErr err = kErrNone;
    Handle h = LMSNewHandle(uint32_t(rounded), 0, &err);
    if (h == nullptr) return kErrMemFull;
    if (b->lockCount > 0) HostLockHandle(h);
    b->handle = h;
    b->capacity = uint32_t(rounded);
    b->length = 0;
    return kErrNone;
  }
  if (b->capacity >= need) return kErrNone;
  const LMSErr err = HostResizeHandle(b->handle, size_t(rounded));
  if (err != kErrNone) return err;
  b->capacity = uint32_t(rounded);
  return kErrNone;
}

// With the tight flag, shrinks the block to exactly need bytes. Shrinking
// never moves the block and never loses the bytes below need.
void Fit(TextBuf* b, uint32_t need) {
  if (!(b->flags & kTextBufTight) || b->handle == nullptr || b->capacity <= need) return;
  if (HostResizeHandle(b->handle, need) == kErrNone) b->capacity = need;
}

// A source range may lie inside the buffer's own block, which can move
// when it grows: remember it as an offset and find it again afterwards.
struct SourceRef {
  const char* bytes;
  bool inside;
  size_t offset;
};

SourceRef Remember(const TextBuf* b, const void* bytes) {
  const char* p = static_cast<const char*>(bytes);
  if (b->handle != nullptr && p != nullptr) {
    const char* base = *b->handle;
    if (p >= base && p < base + b->capacity) return {p, true, size_t(p - base)};
  }
  return {p, false, 0};
}

const char* Recall(const TextBuf* b, const SourceRef& s) { return s.inside ? *b->handle + s.offset : s.bytes; }

// Writes count bytes at offset `at`, keeping the bytes before it; the new
// length is at + count (+ 1 with a terminating NUL).
LMSErr WriteAt(TextBuf* b, uint32_t at, const void* bytes, uint32_t count, bool terminate) {
  if (b == nullptr || (bytes == nullptr && count > 0)) return kErrParam;
  const uint64_t newLength = uint64_t(at) + count + (terminate ? 1 : 0);
  const SourceRef src = Remember(b, bytes);
  // Room is asked for once: a buffer that must grow is rounded up to the
  // block size; one that has room is made tight (after the bytes moved).
  const bool grows = b->handle == nullptr || b->capacity < newLength;
  const LMSErr err = Grow(b, newLength);
  if (err != kErrNone) return err;
  char* data = *b->handle;
  if (count > 0) std::memmove(data + at, Recall(b, src), count);
  if (terminate) data[at + count] = '\0';
  b->length = uint32_t(newLength);
  if (!grows) Fit(b, b->length);
  return kErrNone;
}

// Removes count bytes at offset from the first `limit` bytes of the buffer.
LMSErr RemoveWithin(TextBuf* b, uint32_t limit, uint32_t offset, uint32_t count) {
  if (b == nullptr) return kErrParam;
  if (b->handle == nullptr || offset >= limit || count == 0) return kErrNone;
  const uint32_t n = count < limit - offset ? count : limit - offset;
  char* data = *b->handle;
  std::memmove(data + offset, data + offset + n, b->length - offset - n);
  b->length -= n;
  Fit(b, b->length);
  return kErrNone;
}

}  // namespace

LMSErr TextBuf_Init(uint32_t flags, TextBuf* buf) {
  if (buf == nullptr) return kErrParam;
  *buf = TextBuf{};
  buf->blockSize = kTextBufBlockSize;
  buf->flags = flags;
  return kErrNone;
}

LMSErr TextBuf_InitText(uint32_t flags, TextBuf* buf) {
  const LMSErr err = TextBuf_Init(flags, buf);
  return err != kErrNone ? err : TextBuf_Reset(buf);
}

void TextBuf_Dispose(TextBuf* buf) {
  if (buf == nullptr) return;
  LMSDisposeHandle(buf->handle);
  buf->handle = nullptr;
  buf->length = 0;
  buf->capacity = 0;
  buf->lockCount = 0;
}

LMSErr TextBuf_Lock(TextBuf* buf) {
  if (buf == nullptr) return kErrParam;
  if (buf->handle == nullptr) {
    const LMSErr err = Grow(buf, 0);
    if (err != kErrNone) return err;
  }
  if (buf->lockCount++ == 0) HostLockHandle(buf->handle);
  return kErrNone;
}

void TextBuf_Unlock(TextBuf* buf) {
  if (buf == nullptr || buf->handle == nullptr || buf->lockCount == 0) return;
  if (--buf->lockCount == 0) HostUnlockHandle(buf->handle);
}

char* TextBuf_Data(const TextBuf* buf) { return buf && buf->handle ? *buf->handle : nullptr; }

uint32_t TextBuf_GetLength(const TextBuf* buf) { return buf ? buf->length : 0; }

uint32_t TextBuf_TextLength(const TextBuf* buf) { return buf && buf->length > 0 ? buf->length - 1 : 0; }

LMSErr TextBuf_SetBytes(TextBuf* buf, const void* bytes, uint32_t count) {
  return WriteAt(buf, 0, bytes, count, false);
}

LMSErr TextBuf_AppendBytes(TextBuf* buf, const void* bytes, uint32_t count) {
  if (buf == nullptr) return kErrParam;
  return WriteAt(buf, buf->length, bytes, count, false);
}

LMSErr TextBuf_DeleteBytes(TextBuf* buf, uint32_t offset, uint32_t count) {
  if (buf == nullptr) return kErrParam;
  return RemoveWithin(buf, buf->length, offset, count);
}

LMSErr TextBuf_Clear(TextBuf* buf) { return TextBuf_SetBytes(buf, nullptr, 0); }

LMSErr TextBuf_SetText(TextBuf* buf, const void* bytes, uint32_t count) {
  return WriteAt(buf, 0, bytes, count, true);
}

LMSErr TextBuf_AppendText(TextBuf* buf, const void* bytes, uint32_t count) {
  if (buf == nullptr) return kErrParam;
  if (count == 0) return kErrNone;
  return WriteAt(buf, TextBuf_TextLength(buf), bytes, count, true);
}

LMSErr TextBuf_Reset(TextBuf* buf) { return TextBuf_SetText(buf, nullptr, 0); }

LMSErr TextBuf_DeleteText(TextBuf* buf, uint32_t offset, uint32_t count) {
  if (buf == nullptr) return kErrParam;
  return RemoveWithin(buf, TextBuf_TextLength(buf), offset, count);
}

LMSErr TextBuf_CopyRangeAsText(TextBuf* source, uint32_t offset, uint32_t count, TextBuf* destination) {
  if (source == nullptr || destination == nullptr) return kErrParam;
  LMSErr err = TextBuf_Lock(source);
  if (err != kErrNone) return err;
  const uint32_t length = source->length;
  const uint32_t start = offset < length ? offset : length;
  const uint32_t n = count < length - start ? count : length - start;
  err = TextBuf_SetText(destination, *source->handle + start, n);
  TextBuf_Unlock(source);
  return err;
}

LMSErr TextBuf_AppendHandle(TextBuf* buf, Handle h) {
  if (buf == nullptr || h == nullptr) return kErrParam;
  const size_t size = HostHandleSize(h);
  if (size > UINT32_MAX) return kErrMemFull;
  HostLockHandle(h);
  const LMSErr err = TextBuf_AppendText(buf, *h, uint32_t(size));
  HostUnlockHandle(h);
  return err;
}
