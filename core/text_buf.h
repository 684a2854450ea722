// TextBuf: a growable byte buffer kept in a relocatable block (handle),
// used for request and reply text, receive buffers and header lists.
//
// The byte routines (SetBytes, AppendBytes, DeleteBytes) treat the content
// as plain bytes. The text routines (InitText, SetText, AppendText, Reset,
// TextLength, DeleteText, CopyRangeAsText, AppendHandle) keep exactly one
// NUL after the text, counted in the length: an empty text has length 1.
//
// The block grows in steps of the block size (512 bytes). With the tight
// flag it is also shrunk to exactly the bytes in use whenever less is
// needed. A writing routine that cannot get its room answers the memory
// error and leaves length, capacity and content as they were.
//
// Pointers into the block (TextBuf_Data) stay valid only while the buffer
// is locked: an unlocked block may move on any resize. The host refuses to
// move a locked block, so growing a locked buffer beyond its capacity
// fails with the host's "locked" error instead.
#pragma once

#include <cstdint>

#include "platform/host/host_types.h"

constexpr uint32_t kTextBufBlockSize = 512;
constexpr uint32_t kTextBufTight = 0x2;  // flags bit 1: keep the block tight

struct TextBuf {
  Handle handle;       // the block, null until first needed
  uint32_t length;     // bytes in use (text mode: including the NUL)
  uint32_t capacity;   // bytes allocated
  uint32_t blockSize;  // growth unit
  uint32_t lockCount;  // nested locks
  uint32_t flags;      // kTextBufTight; other bits belong to the owner
};

// All fields cleared, block size 512, flags stored; no block yet.
LMSErr TextBuf_Init(uint32_t flags, TextBuf* buf);
// TextBuf_Init, then TextBuf_Reset (an empty text).
LMSErr TextBuf_InitText(uint32_t flags, TextBuf* buf);
// Frees the block and clears handle, length, capacity and lock count, so a
// second dispose (or a later use) finds an empty buffer.
void TextBuf_Dispose(TextBuf* buf);

// Allocates an empty block when there is none; locks the block when the
// count goes from 0 to 1. 0, -50 without a buffer, -108.
LMSErr TextBuf_Lock(TextBuf* buf);
// Undoes one lock; the block is unlocked when the count reaches 0.
void TextBuf_Unlock(TextBuf* buf);

// Address of the bytes, null without a block (valid while locked).
char* TextBuf_Data(const TextBuf* buf);
uint32_t TextBuf_GetLength(const TextBuf* buf);
// Characters before the terminating NUL (0 for a buffer without text).
uint32_t TextBuf_TextLength(const TextBuf* buf);

// Byte routines. bytes may be null only when count is 0.
LMSErr TextBuf_SetBytes(TextBuf* buf, const void* bytes, uint32_t count);
LMSErr TextBuf_AppendBytes(TextBuf* buf, const void* bytes, uint32_t count);
// Removes up to count bytes at offset (nothing when offset is at or past
// the length); the rest moves down.
LMSErr TextBuf_DeleteBytes(TextBuf* buf, uint32_t offset, uint32_t count);
// Length 0 (SetBytes with nothing).
LMSErr TextBuf_Clear(TextBuf* buf);

// Text routines.
LMSErr TextBuf_SetText(TextBuf* buf, const void* bytes, uint32_t count);
// The bytes go before the NUL, which moves to the end; count 0 changes
// nothing. A buffer without text yet (length 0) is taken as empty text.
LMSErr TextBuf_AppendText(TextBuf* buf, const void* bytes, uint32_t count);
// One NUL (length 1).
LMSErr TextBuf_Reset(TextBuf* buf);
// Like TextBuf_DeleteBytes within the text: the NUL always stays.
LMSErr TextBuf_DeleteText(TextBuf* buf, uint32_t offset, uint32_t count);
// destination = the source's bytes [offset, offset + count) as text; the
// range is clipped to the source's length.
LMSErr TextBuf_CopyRangeAsText(TextBuf* source, uint32_t offset, uint32_t count, TextBuf* destination);
// Appends all bytes of the handle as text.
LMSErr TextBuf_AppendHandle(TextBuf* buf, Handle h);
