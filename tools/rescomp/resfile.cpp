// The resource file format, its record encodings and the text compiler.
//
// Binary resource file (format version 1; frozen). All integers are
// big-endian.
//
//   header (16 bytes)
//     0  magic "LMRS"
//     4  u32 format version (1)
//     8  u32 resource count n
//    12  u32 offset of the name table, 0 when no resource has a name
//   entry table (n x 20 bytes, from offset 16, in resource order)
//     0  u32 type
//     4  i16 id
//     6  u16 name length (at most 255; 0 = no name)
//     8  u32 data offset
//    12  u32 data size
//    16  u32 name offset (0 when the name length is 0)
//   data blocks, in resource order
//   name table: the names' bytes, in resource order
//
// A reader accepts a file only when every data block lies after the entry
// table and inside the file, every name lies inside the name table, the
// name table lies after the entry table and inside the file, and no two
// resources share a (type, id). Blocks may be placed anywhere that
// satisfies these rules; the writer packs them in order without padding.
//
// 'thng' data (component registration):
//   u32 type, u32 subtype, u32 manufacturer, u32 flags, u32 flags mask,
//   u32 version, then three length-prefixed strings (u8 length + bytes):
//   dispatch entry name (a C identifier), component name, information
//   text, then u16 count of public resources and per resource
//   {u32 type, i16 id}. Nothing may follow.
//
// 'STR#' data: u16 count, then count length-prefixed strings. Nothing may
// follow.
//
// 'vers' data: u32 packed version (major as two BCD digits in bits 31-24,
// minor in 23-20, bug-fix in 19-16, stage in 15-8, pre-release as two BCD
// digits in 7-0), u16 region code, short version and long version as
// length-prefixed strings.
#include "tools/rescomp/resfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <set>
#include <utility>

namespace lmsres {
namespace {

constexpr uint32_t kFormatVersion = 1;
constexpr size_t kHeaderSize = 16;
constexpr size_t kEntrySize = 20;
constexpr size_t kMaxName = 255;
// The length prefix of these strings is a single byte, so this limit is fixed by the encoding.
// Resource names have a 16-bit length field but are held to 255 all the same.
constexpr size_t kMaxPascal = 255;

// A null error is allowed: SerializeResourceFile, for one, validates without wanting the message.
void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// ---------------------------------------------------------------------------
// Big-endian byte helpers
// ---------------------------------------------------------------------------

void PutU8(std::vector<uint8_t>& v, uint8_t x) { v.push_back(x); }
void PutU16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}
void PutU32(std::vector<uint8_t>& v, uint32_t x) {
  for (int shift = 24; shift >= 0; shift -= 8) v.push_back(uint8_t(x >> shift));
}
void PutBytes(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }
// The caller must have checked that s is at most 255 bytes. A longer string would get only the low
// byte of its length as prefix while all its bytes followed, and every later field would be
// misread.
void PutPascal(std::vector<uint8_t>& v, const std::string& s) {
  PutU8(v, uint8_t(s.size()));
  PutBytes(v, s);
}

uint16_t GetU16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
// Each byte is widened to uint32_t before the shift, because a byte of 0x80 or more shifted left
// by 24 as an int would reach the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// Sequential bounds-checked reader over a byte range.
class Reader {
 public:
  // The range is borrowed, not copied, so it must outlive the reader. A read that does not fit
  // returns false and leaves its output alone.
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool U8(uint8_t* x) {
    if (left() < 1) return false;
    *x = data_[pos_++];
    return true;
  }
  bool U16(uint16_t* x) {
    if (left() < 2) return false;
    *x = GetU16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool U32(uint32_t* x) {
    if (left() < 4) return false;
    *x = GetU32(data_ + pos_);
    pos_ += 4;
    return true;
  }
  // The length byte is consumed even when the bytes after it are missing, so a reader whose Pascal
  // call failed no longer stands at a field boundary; the decoders give up at that point.
  bool Pascal(std::string* s) {
    uint8_t n = 0;
    if (!U8(&n) || left() < n) return false;
    s->assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  // pos_ moves only after a check against left(), so it never exceeds size_ and this subtraction
  // cannot wrap.
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Text for messages only. Bytes outside printable ASCII show as '?', so two different codes can
// print alike; comparisons must use the number.
std::string FourCCText(FourCC t) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = char(uint8_t(t >> shift));
    s += (c >= 0x20 && c < 0x7f) ? c : '?';
  }
  return "'" + s + "'";
}

std::string ResourceLabel(FourCC type, int16_t id) { return FourCCText(type) + " " + std::to_string(id); }

// Tests ASCII ranges directly, so the locale has no say in the result. The empty string and a
// leading digit are refused: "a1" passes, "1a" does not.
bool IsIdentifier(const std::string& s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = uint8_t(s[i]);
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!alpha && !(digit && i > 0)) return false;
  }
  return true;
}

// Embedded NULs are refused as well as excess length, so a record string reads the same whether it
// is taken by length or as a C string.
bool IsRecordString(const std::string& s) {
  return s.size() <= kMaxPascal && s.find('\0') == std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Resource file
// ---------------------------------------------------------------------------

bool ValidateResourceFile(const ResourceFile& file, std::string* error) {
  const auto& list = file.resources;
  // Bounds the entry table by itself before any sum is made: at most (4294967295 - 16) / 20 =
  // 214748363 resources.
  if (list.size() > (std::numeric_limits<uint32_t>::max() - kHeaderSize) / kEntrySize) {
    SetError(error, "too many resources");
    return false;
  }
  std::set<std::pair<FourCC, int16_t>> seen;
  // Counted in 64 bits so the running total can pass the 32-bit limit and be caught, rather than
  // wrap around to a small number.
  uint64_t total = kHeaderSize + uint64_t(list.size()) * kEntrySize;
  for (const Resource& r : list) {
    if (!seen.insert({r.type, r.id}).second) {
      SetError(error, "duplicate resource " + ResourceLabel(r.type, r.id));
      return false;
    }
    if (r.name.size() > kMaxName) {
      SetError(error, "name of resource " + ResourceLabel(r.type, r.id) + " is longer than 255 bytes");
      return false;
    }
    total += r.data.size() + r.name.size();
    // Every offset in the file is a u32. Keeping the whole size within that range is what makes
    // the uint32_t casts in SerializeResourceFile lossless.
    if (total > std::numeric_limits<uint32_t>::max()) {
      SetError(error, "resource file larger than 4 GiB");
      return false;
    }
  }
  return true;
}

std::vector<uint8_t> SerializeResourceFile(const ResourceFile& file) {
  // A valid file has at least its 16-byte header, so an empty vector can only mean that the
  // resources were refused. ValidateResourceFile gives the reason.
  if (!ValidateResourceFile(file, nullptr)) return {};
  const auto& list = file.resources;
  size_t dataStart = kHeaderSize + list.size() * kEntrySize;
  size_t dataBytes = 0, nameBytes = 0;
  for (const Resource& r : list) {
    dataBytes += r.data.size();
    nameBytes += r.name.size();
  }
  // For two resources with 5 and 3 data bytes, the first named "ab", dataStart is 16 + 2 * 20 =
  // 56, the blocks start at 56 and 61, and the name table is at 64.
  size_t nameTable = nameBytes ? dataStart + dataBytes : 0;

  std::vector<uint8_t> out;
  out.reserve(dataStart + dataBytes + nameBytes);
  PutBytes(out, "LMRS");
  PutU32(out, kFormatVersion);
  PutU32(out, uint32_t(list.size()));
  PutU32(out, uint32_t(nameTable));
  // Running positions, advanced by each resource's sizes. They are right only because the loops
  // below write the blocks and the names in this same order, without gaps.
  size_t dataAt = dataStart, nameAt = nameTable;
  for (const Resource& r : list) {
    PutU32(out, r.type);
    PutU16(out, uint16_t(r.id));
    PutU16(out, uint16_t(r.name.size()));
    PutU32(out, uint32_t(dataAt));
    PutU32(out, uint32_t(r.data.size()));
    // A nameless resource must carry offset 0 even when a name table exists; ParseResourceFile
    // refuses an entry with an offset and no name.
    PutU32(out, r.name.empty() ? 0 : uint32_t(nameAt));
    dataAt += r.data.size();
    nameAt += r.name.size();
  }
  for (const Resource& r : list) out.insert(out.end(), r.data.begin(), r.data.end());
  for (const Resource& r : list) PutBytes(out, r.name);
  return out;
}

bool ParseResourceFile(const uint8_t* data, size_t size, ResourceFile* out, std::string* error) {
  // A null pointer with size 0 passes here, since that is what an empty vector may hand over; the
  // header check below then refuses it.
  if (!data && size) {
    SetError(error, "no data");
    return false;
  }
  if (size < kHeaderSize || std::memcmp(data, "LMRS", 4) != 0) {
    SetError(error, "not a resource file");
    return false;
  }
  uint32_t version = GetU32(data + 4);
  if (version != kFormatVersion) {
    SetError(error, "unsupported resource file version " + std::to_string(version));
    return false;
  }
  uint64_t count = GetU32(data + 8);
  uint64_t nameTable = GetU32(data + 12);
  // Dividing the space left avoids multiplying an unchecked count. The header check above has to
  // come first, or size - kHeaderSize could wrap. Once this holds, every entry lies inside the
  // buffer.
  if (count > (size - kHeaderSize) / kEntrySize) {
    SetError(error, "resource count exceeds the file");
    return false;
  }
  const uint64_t tableEnd = kHeaderSize + count * kEntrySize;
  if (nameTable != 0 && (nameTable < tableEnd || nameTable > size)) {
    SetError(error, "name table outside the file");
    return false;
  }

  // Filled apart from *out and moved there at the very end, so a refused file leaves the caller's
  // object as it was.
  ResourceFile result;
  result.resources.reserve(size_t(count));
  std::set<std::pair<FourCC, int16_t>> seen;
  for (uint64_t i = 0; i < count; ++i) {
    const uint8_t* e = data + kHeaderSize + i * kEntrySize;
    Resource r;
    r.type = GetU32(e);
    r.id = int16_t(GetU16(e + 4));
    uint64_t nameLen = GetU16(e + 6);
    uint64_t dataOff = GetU32(e + 8);
    uint64_t dataLen = GetU32(e + 12);
    uint64_t nameOff = GetU32(e + 16);
    std::string label = "resource " + ResourceLabel(r.type, r.id);
    if (!seen.insert({r.type, r.id}).second) {
      SetError(error, "duplicate " + label);
      return false;
    }
    // The order of the tests matters: size - dataOff is computed only once dataOff is known to be
    // at most size. An empty block still needs an offset between tableEnd and size. With size 100
    // and dataOff 90, a length of 10 passes and 11 fails.
    if (dataOff < tableEnd || dataOff > size || dataLen > size - dataOff) {
      SetError(error, "data of " + label + " outside the file");
      return false;
    }
    if (nameLen > kMaxName) {
      SetError(error, "name of " + label + " is too long");
      return false;
    }
    if (nameLen == 0 && nameOff != 0) {
      SetError(error, "empty name of " + label + " has an offset");
      return false;
    }
    // nameOff is an offset from the start of the file, not from the name table. As with the data,
    // the subtraction is reached only after nameOff has been tested against size.
    if (nameLen != 0 && (nameTable == 0 || nameOff < nameTable || nameOff > size || nameLen > size - nameOff)) {
      SetError(error, "name of " + label + " outside the name table");
      return false;
    }
    r.data.assign(data + dataOff, data + dataOff + dataLen);
    // For a nameless resource both values are 0 here, thanks to the check above, so this makes an
    // empty string.
    r.name.assign(reinterpret_cast<const char*>(data + nameOff), size_t(nameLen));
    result.resources.push_back(std::move(r));
  }
  *out = std::move(result);
  return true;
}

bool LoadResourceFile(const std::string& posixPath, ResourceFile* out, std::string* error) {
  int fd = ::open(posixPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetError(error, posixPath + ": cannot open: " + std::strerror(errno));
    return false;
  }
  struct stat st {};
  std::string why;
  std::vector<uint8_t> bytes;
  // The size from fstat is used to allocate the buffer and to tell when reading is done, which
  // only works for a regular file; pipes and devices are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (uint64_t(st.st_size) > std::numeric_limits<uint32_t>::max()) {
    why = "too large";
  } else {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    // read may return fewer bytes than asked, so it is repeated until the buffer is full. A signal
    // only causes a retry, while an error or an early end of file, as when the file shrinks
    // meanwhile, leaves done short and is reported below.
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done != bytes.size()) why = "read failed";
  }
  ::close(fd);
  // Parsing runs only if reading left no reason in why, and puts its own reason there, so both
  // kinds of failure get the path prefix from one place.
  bool ok = why.empty() && ParseResourceFile(bytes.data(), bytes.size(), out, &why);
  if (!ok) SetError(error, posixPath + ": " + why);
  return ok;
}

namespace {

// Creates a new file beside the target that no one else can have opened;
// 0666 less the umask, like any other file the process makes.
int CreateTemporaryBeside(const std::string& path, unsigned mode, std::string* tempPath) {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[32];
    // The suffix is 4 + 8 + 8 = 20 characters and a NUL, which fits. It is appended to the full
    // path so the file lands in the target's directory, where the later rename does not cross file
    // systems.
    std::snprintf(suffix, sizeof suffix, ".tmp%08x%08x", unsigned(rd()), unsigned(::getpid()));
    std::string candidate = path + suffix;
    // O_EXCL makes the open fail if the name exists, a symbolic link included, so an existing file
    // is never truncated or written through.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) {
      *tempPath = candidate;
      return fd;
    }
    // Only a name collision is worth another random suffix. Other errors, such as a missing
    // directory, would repeat, and errno is left for the caller's message.
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// write may accept only part of the buffer, so the loop continues from the bytes already taken and
// retries when a signal interrupts it.
bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// Replaces the target in one step: the bytes go to a temporary file, are flushed and closed, and
// only then renamed over the path. A failure before the rename leaves the old file in place, and
// the temporary one is removed.
bool SaveResourceFile(const std::string& posixPath, const ResourceFile& file, std::string* error, unsigned mode) {
  std::string why;
  if (!ValidateResourceFile(file, &why)) {
    SetError(error, posixPath + ": " + why);
    return false;
  }
  std::vector<uint8_t> bytes = SerializeResourceFile(file);
  std::string temp;
  int fd = CreateTemporaryBeside(posixPath, mode, &temp);
  if (fd < 0) {
    SetError(error, posixPath + ": cannot create a temporary file: " + std::strerror(errno));
    return false;
  }
  // The flush comes before the rename so the new name is not put on data that has yet to reach the
  // disk.
  bool ok = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // Saved at once because close and unlink can change errno. The later steps overwrite it only
  // when they are the first to fail, so the message names the original cause.
  int savedErrno = errno;
  // close is called whatever happened before, so the descriptor is released, and a write error
  // reported only at this point still counts as a failure.
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && std::rename(temp.c_str(), posixPath.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    SetError(error, posixPath + ": cannot write: " + std::strerror(savedErrno));
  }
  return ok;
}

// ---------------------------------------------------------------------------
// 'thng' and 'STR#' records
// ---------------------------------------------------------------------------

std::vector<uint8_t> EncodeThng(const ThngRecord& rec) {
  // Everything the fixed-width fields cannot hold is checked before the first byte is written. An
  // empty result means refusal, since any accepted record takes at least 24 bytes for its six u32
  // fields.
  if (!IsIdentifier(rec.entryName) || !IsRecordString(rec.entryName) || !IsRecordString(rec.name) ||
      !IsRecordString(rec.info) || rec.publicResources.size() > 0xffff) {
    return {};
  }
  std::vector<uint8_t> out;
  PutU32(out, rec.type);
  PutU32(out, rec.subType);
  PutU32(out, rec.manufacturer);
  PutU32(out, rec.flags);
  PutU32(out, rec.flagsMask);
  PutU32(out, rec.version);
  PutPascal(out, rec.entryName);
  PutPascal(out, rec.name);
  PutPascal(out, rec.info);
  PutU16(out, uint16_t(rec.publicResources.size()));
  for (const ThngPublicResource& p : rec.publicResources) {
    PutU32(out, p.type);
    PutU16(out, uint16_t(p.id));
  }
  return out;
}

bool DecodeThng(const uint8_t* data, size_t size, ThngRecord* out) {
  if (!data || !out) return false;
  // The fields must be read in exactly the order EncodeThng writes them; nothing in the data marks
  // which field is which.
  Reader in(data, size);
  ThngRecord rec;
  uint16_t publicCount = 0;
  if (!in.U32(&rec.type) || !in.U32(&rec.subType) || !in.U32(&rec.manufacturer) || !in.U32(&rec.flags) ||
      !in.U32(&rec.flagsMask) || !in.U32(&rec.version) || !in.Pascal(&rec.entryName) || !in.Pascal(&rec.name) ||
      !in.Pascal(&rec.info) || !in.U16(&publicCount)) {
    return false;
  }
  // Each public resource takes 4 + 2 = 6 bytes. Requiring an exact match refuses both truncated
  // lists and trailing bytes, and is why the reads in the loop need no check of their own.
  if (in.left() != size_t(publicCount) * 6) return false;
  for (uint16_t i = 0; i < publicCount; ++i) {
    ThngPublicResource p;
    uint16_t id = 0;
    in.U32(&p.type);
    in.U16(&id);
    p.id = int16_t(id);
    rec.publicResources.push_back(p);
  }
  // The same rules EncodeThng applies. The length of entryName needs no test, as its one-byte
  // prefix cannot exceed 255.
  if (!IsIdentifier(rec.entryName) || !IsRecordString(rec.name) || !IsRecordString(rec.info)) return false;
  *out = std::move(rec);
  return true;
}

// An empty list still encodes to two bytes, the count 0, so an empty vector can only mean too many
// items or one over 255 bytes. Unlike thng strings, items may hold NULs.
std::vector<uint8_t> EncodeStringList(const std::vector<std::string>& items) {
  if (items.size() > 0xffff) return {};
  std::vector<uint8_t> out;
  PutU16(out, uint16_t(items.size()));
  for (const std::string& s : items) {
    if (s.size() > kMaxPascal) return {};
    PutPascal(out, s);
  }
  return out;
}

bool DecodeStringList(const uint8_t* data, size_t size, std::vector<std::string>* out) {
  if (!data || !out) return false;
  Reader in(data, size);
  uint16_t count = 0;
  if (!in.U16(&count)) return false;
  std::vector<std::string> items;
  // Each string takes at least its length byte, so the bytes left cap the number of items however
  // large the stated count is.
  items.reserve(std::min<size_t>(count, in.left()));
  for (uint16_t i = 0; i < count; ++i) {
    std::string s;
    if (!in.Pascal(&s)) return false;
    items.push_back(std::move(s));
  }
  if (in.left() != 0) return false;
  *out = std::move(items);
  return true;
}

// ---------------------------------------------------------------------------
// Text compiler
//
// One statement per line; '#' at the start of a token begins a comment that
// runs to the end of the line; a brace block may span lines.
//
//   vers <id> ["M.m.b"] [major=N minor=N bugfix=N stage=S prerelease=N
//             region=N short="..." long="..."]
//   STR# <id> [resname="..."] { "item" "item" ... }
//   thng <id> [resname="..."] type='....' subtype='....' manufacturer='....'
//             [flags=N mask=N version=N entry="Symbol" name="..." info="..."
//             public='rsmi' 1 ...]
//   data '....' <id> [resname="..."] { be32 N|'....' be16 N u8 N str "..."
//             cstr "..." pstr "..." hex "00ff" align N }
//   atoms '....' <id> [resname="..."] { atom '....' <atom id> { ... } ... }
//
// An atoms resource is one atom container in the host's flat form (see
// platform/host/atoms.cpp): the root atom {'lmac', 1} holding the listed
// atoms. An atom's block holds either child atoms (atom statements) or
// data fields (the fields of a data statement), never both; an empty
// block gives an atom without data. Atom ids are 32-bit, written signed
// (-5400) or unsigned (0xFFFFEAE8); 0 is refused, since the host gives
// id 0 no atom. Within one parent a (type, id) may appear only once.
// align in an atom's data counts from the start of that atom's data.
//
// Key lists of vers and thng may also be wrapped in braces to span lines.
// Stage is development, alpha, beta, final or a number. Strings take the
// escapes \" \\ \n \t \xHH; four-char codes are exactly four bytes.
// ---------------------------------------------------------------------------

namespace {

// Word covers bare names and numbers alike; Compiler decides which it expects. String and Code
// differ only in their quotes here, and the four-byte rule for codes is applied later, in
// Compiler::Code.
enum class Tok { Word, String, Code, Open, Close, Equals, Newline, End };

struct Token {
  Tok kind = Tok::End;
  std::string text;  // word text, or decoded string / code bytes
  int line = 0;
};

// Thrown by Lexer and Compiler and caught in CompileResourceText, which adds the source name. This
// spares the nested parse methods from passing errors back by hand.
struct CompileError {
  int line;
  std::string message;
};

// '#' counts as a word character, so STR# is one word. It begins a comment only where Lexer::Run
// meets it at the start of a token: a#b is a word, while a #b is a word and a comment.
bool IsWordChar(char c) {
  return !(c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '\'' || c == '{' || c == '}' ||
           c == '=');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Lexer {
 public:
  // Keeps a reference, so the text must outlive the lexer. The tokens own their strings and do not
  // need it afterwards.
  explicit Lexer(const std::string& text) : s_(text) {}

  std::vector<Token> Run() {
    std::vector<Token> out;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        // Newlines are tokens because they end a statement outside braces. Inside a block the
        // parser drops them with SkipNewlines.
        out.push_back({Tok::Newline, "", line_});
        ++line_;
        ++pos_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else if (c == '"' || c == '\'') {
        out.push_back({c == '"' ? Tok::String : Tok::Code, Quoted(c), line_});
      } else if (c == '{' || c == '}' || c == '=') {
        out.push_back({c == '{' ? Tok::Open : c == '}' ? Tok::Close : Tok::Equals, std::string(1, c), line_});
        ++pos_;
      } else {
        size_t start = pos_;
        while (pos_ < s_.size() && IsWordChar(s_[pos_])) ++pos_;
        out.push_back({Tok::Word, s_.substr(start, pos_ - start), line_});
      }
    }
    // This closing token is what lets Compiler look at the current position without a bounds
    // check; Next never moves beyond it.
    out.push_back({Tok::End, "", line_});
    return out;
  }

 private:
  // Entered with pos_ on the opening quote and left just after the closing one. A raw newline is
  // refused, so line_ stays right for the token, and an escaped quote does not end the text.
  std::string Quoted(char quote) {
    std::string out;
    ++pos_;
    while (true) {
      if (pos_ >= s_.size() || s_[pos_] == '\n') throw CompileError{line_, "unterminated quoted text"};
      char c = s_[pos_++];
      if (c == quote) return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) throw CompileError{line_, "unterminated quoted text"};
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\'': out += '\''; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'x': {
          // Each digit is looked up only if it lies inside the text. Exactly two are taken, so
          // \x414 is the byte 0x41 followed by the character 4.
          int hi = pos_ < s_.size() ? HexValue(s_[pos_]) : -1;
          int lo = pos_ + 1 < s_.size() ? HexValue(s_[pos_ + 1]) : -1;
          if (hi < 0 || lo < 0) throw CompileError{line_, "\\x needs two hex digits"};
          out += char(hi * 16 + lo);
          pos_ += 2;
          break;
        }
        default: throw CompileError{line_, std::string("unknown escape \\") + e};
      }
    }
  }

  const std::string& s_;
  size_t pos_ = 0;
  int line_ = 1;
};

bool ParseInteger(const std::string& w, int64_t* out) {
  size_t i = 0;
  bool negative = false;
  if (i < w.size() && (w[i] == '-' || w[i] == '+')) negative = w[i++] == '-';
  int base = 10;
  // More than two characters must remain, so a bare "0x" is read as decimal and fails at the x.
  if (w.size() - i > 2 && w[i] == '0' && (w[i + 1] == 'x' || w[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= w.size()) return false;
  uint64_t value = 0;
  for (; i < w.size(); ++i) {
    int d = HexValue(w[i]);
    if (d < 0 || d >= base) return false;
    // Tested before each step, so value is at most 2^40 going in and below 2^45 coming out, in
    // either base. The multiplication cannot overflow, nor can the negation below. Integer applies
    // the real range of the field.
    if (value > (uint64_t(1) << 40)) return false;  // far beyond any field
    value = value * base + uint64_t(d);
  }
  *out = negative ? -int64_t(value) : int64_t(value);
  return true;
}

// Needs at least four bytes; Compiler::Code checks for exactly four before calling. The first
// character becomes the high byte.
FourCC CodeValue(const std::string& bytes) {
  return (FourCC(uint8_t(bytes[0])) << 24) | (FourCC(uint8_t(bytes[1])) << 16) | (FourCC(uint8_t(bytes[2])) << 8) |
         FourCC(uint8_t(bytes[3]));
}

// Valid for 0 to 99, which the callers' ranges ensure: 12 gives (1 << 4) | 2 = 0x12.
uint8_t Bcd(int64_t v) { return uint8_t(((v / 10) << 4) | (v % 10)); }

// Recursive-descent parser over the token list. Run hands each statement to the method for its
// kind, which reads its tokens, encodes the data and appends the resource through Add. Errors
// leave by exception, with earlier statements already added, so the caller must pass a file it can
// throw away.
class Compiler {
 public:
  Compiler(std::vector<Token> tokens, ResourceFile* file) : t_(std::move(tokens)), file_(file) {}

  void Run() {
    while (Peek().kind != Tok::End) {
      if (Peek().kind == Tok::Newline) {
        ++pos_;
        continue;
      }
      Statement();
    }
  }

 private:
  const Token& Peek() const { return t_[pos_]; }
  // Stays on End however often it is called. The returned reference remains good after later calls
  // because t_ is not changed once parsing starts, so methods can hold a token for a later
  // message.
  const Token& Next() {
    const Token& tok = t_[pos_];
    if (tok.kind != Tok::End) ++pos_;
    return tok;
  }
  [[noreturn]] void Fail(const Token& at, const std::string& message) { throw CompileError{at.line, message}; }

  void SkipNewlines() {
    while (Peek().kind == Tok::Newline) ++pos_;
  }

  // Reached after a block's closing brace too, so the next resource has to begin on a new line.
  void EndOfStatement() {
    const Token& tok = Next();
    if (tok.kind != Tok::Newline && tok.kind != Tok::End) Fail(tok, "unexpected text after the resource");
  }

  // Does all range checking for numeric fields. Ranges from INT32_MIN to UINT32_MAX accept both
  // spellings of a 32-bit value, and the caller's cast makes them equal: -5400 and 0xFFFFEAE8
  // store the same bits.
  int64_t Integer(const Token& tok, int64_t lo, int64_t hi, const char* what) {
    int64_t v = 0;
    if (tok.kind != Tok::Word || !ParseInteger(tok.text, &v)) Fail(tok, std::string("expected a number for ") + what);
    if (v < lo || v > hi) {
      Fail(tok, std::string(what) + " " + tok.text + " out of range " + std::to_string(lo) + ".." +
                    std::to_string(hi));
    }
    return v;
  }

  int16_t Id() { return int16_t(Integer(Next(), -32768, 32767, "resource id")); }

  std::string String(const char* what) {
    const Token& tok = Next();
    if (tok.kind != Tok::String) Fail(tok, std::string("expected a quoted string for ") + what);
    return tok.text;
  }

  // The token is peeked at first so that a length error can name its line after String has
  // consumed it. The limit applies to decoded bytes, so \x41 counts as one.
  std::string Pascal(const char* what) {
    const Token& tok = Peek();
    std::string s = String(what);
    if (s.size() > kMaxPascal) Fail(tok, std::string(what) + " is longer than 255 bytes");
    return s;
  }

  FourCC Code(const char* what) {
    const Token& tok = Next();
    if (tok.kind != Tok::Code) Fail(tok, std::string("expected a four-char code in single quotes for ") + what);
    if (tok.text.size() != 4) Fail(tok, std::string("four-char code for ") + what + " must be exactly 4 characters");
    return CodeValue(tok.text);
  }

  // Optional resname="..." right after the id.
  std::string OptionalResourceName() {
    // Looking one token ahead stays in bounds, since the current token is a Word and End always
    // follows. Requiring the '=' leaves a stray resname word to be reported by whatever comes
    // next.
    if (Peek().kind == Tok::Word && Peek().text == "resname" && t_[pos_ + 1].kind == Tok::Equals) {
      pos_ += 2;
      return Pascal("resname");
    }
    return {};
  }

  // Walks key=value pairs to the end of the line, or across lines inside
  // one brace block; calls handle(key token) with the value next in line.
  template <typename Handle>
  void KeyValues(Handle handle) {
    // handle must consume the whole value, because the loop takes the next token to be a key. An
    // unbraced list leaves its newline for EndOfStatement; a braced one consumes its '}'.
    bool braced = false;
    if (Peek().kind == Tok::Open) {
      braced = true;
      ++pos_;
    }
    std::set<std::string> seen;
    while (true) {
      if (braced) SkipNewlines();
      const Token& tok = Peek();
      if (braced && tok.kind == Tok::Close) {
        ++pos_;
        break;
      }
      if (!braced && (tok.kind == Tok::Newline || tok.kind == Tok::End)) break;
      if (tok.kind == Tok::End) Fail(tok, "missing '}'");
      if (tok.kind != Tok::Word) Fail(tok, "expected key=value");
      ++pos_;
      if (Next().kind != Tok::Equals) Fail(tok, "expected '=' after " + tok.text);
      // public is the one key that may repeat, as each use adds another resource to the list.
      if (tok.text != "public" && !seen.insert(tok.text).second) Fail(tok, "key " + tok.text + " given twice");
      handle(tok);
    }
  }

  void Add(const Token& at, FourCC type, int16_t id, std::string name, std::vector<uint8_t> data) {
    // file_ also holds the resources of sources compiled earlier, so this catches duplicates
    // across files as well as within one.
    for (const Resource& r : file_->resources) {
      if (r.type == type && r.id == id) Fail(at, "duplicate resource " + ResourceLabel(type, id));
    }
    file_->resources.push_back({type, id, std::move(name), std::move(data)});
  }

  void Statement() {
    const Token& head = Next();
    if (head.kind != Tok::Word) Fail(head, "expected a resource kind (vers, STR#, thng, data, atoms)");
    if (head.text == "vers") {
      Vers(head);
    } else if (head.text == "STR#") {
      StringList(head);
    } else if (head.text == "thng") {
      Thng(head);
    } else if (head.text == "data") {
      Data(head);
    } else if (head.text == "atoms") {
      Atoms(head);
    } else {
      Fail(head, "unknown resource kind " + head.text);
    }
    // Each kind's method stops right after its own last token, which makes this one check enough
    // for all of them.
    EndOfStatement();
  }

  void Vers(const Token& head) {
    int16_t id = Id();
    std::string resname = OptionalResourceName();
    // Without a stage key the version counts as final, 0x80, with pre-release 0.
    int64_t major = 0, minor = 0, bugfix = 0, stage = 0x80, pre = 0, region = 0;
    std::string shortText, longText;
    bool haveLong = false;
    if (Peek().kind == Tok::String) {
      const Token& tok = Peek();
      shortText = Pascal("version");
      if (!DottedVersion(shortText, &major, &minor, &bugfix)) Fail(tok, "version text must be M.m or M.m.b");
    }
    // These keys are handled after the quoted version and so override it. Setting short changes
    // only the text, and setting major, minor or bugfix changes only the packed number.
    KeyValues([&](const Token& key) {
      const std::string& k = key.text;
      if (k == "major") major = Integer(Next(), 0, 99, "major");
      else if (k == "minor") minor = Integer(Next(), 0, 9, "minor");
      else if (k == "bugfix") bugfix = Integer(Next(), 0, 9, "bugfix");
      else if (k == "prerelease") pre = Integer(Next(), 0, 99, "prerelease");
      else if (k == "region") region = Integer(Next(), 0, 0xffff, "region");
      else if (k == "stage") stage = Stage();
      else if (k == "short") shortText = Pascal("short");
      else if (k == "long") longText = Pascal("long"), haveLong = true;
      else Fail(key, "unknown vers key " + k);
    });
    // A flag rather than a test for empty text, so that an explicit long="" is kept.
    if (!haveLong) longText = shortText;
    // Minor and bugfix have one BCD digit each, hence their 0 to 9 range. "2.1.3" packs to
    // 0x02138000 and "10.4" to 0x10408000.
    uint32_t packed = (uint32_t(Bcd(major)) << 24) | (uint32_t(minor) << 20) | (uint32_t(bugfix) << 16) |
                      (uint32_t(stage) << 8) | uint32_t(Bcd(pre));
    std::vector<uint8_t> data;
    PutU32(data, packed);
    PutU16(data, uint16_t(region));
    PutPascal(data, shortText);
    PutPascal(data, longText);
    Add(head, FCC("vers"), id, resname, std::move(data));
  }

  // Reads up to three numbers separated by dots and writes the outputs only on success. Each
  // number stops after three digits, which rules out overflow; a fourth digit is then found where
  // a dot belongs and refuses the text.
  static bool DottedVersion(const std::string& s, int64_t* major, int64_t* minor, int64_t* bugfix) {
    int64_t parts[3] = {0, 0, 0};
    size_t n = 0, i = 0;
    while (n < 3) {
      size_t start = i;
      int64_t v = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + (s[i++] - '0');
      if (i == start) return false;
      parts[n++] = v;
      if (i == s.size()) break;
      if (s[i++] != '.') return false;
    }
    if (i != s.size() || n < 2) return false;
    if (parts[0] > 99 || parts[1] > 9 || parts[2] > 9) return false;
    *major = parts[0];
    *minor = parts[1];
    *bugfix = parts[2];
    return true;
  }

  // An unknown word is not consumed here but falls through to Integer, whose message lists the
  // accepted names.
  int64_t Stage() {
    const Token& tok = Peek();
    if (tok.kind == Tok::Word) {
      static const std::pair<const char*, int64_t> kNames[] = {
          {"development", 0x20}, {"alpha", 0x40}, {"beta", 0x60}, {"final", 0x80}};
      for (const auto& [name, value] : kNames) {
        if (tok.text == name) {
          ++pos_;
          return value;
        }
      }
    }
    return Integer(Next(), 0, 255, "stage (development, alpha, beta, final or a number)");
  }

  void StringList(const Token& head) {
    int16_t id = Id();
    std::string resname = OptionalResourceName();
    const Token& open = Next();
    if (open.kind != Tok::Open) Fail(open, "expected '{' after the STR# id");
    std::vector<std::string> items;
    while (true) {
      SkipNewlines();
      if (Peek().kind == Tok::Close) {
        ++pos_;
        break;
      }
      if (Peek().kind == Tok::End) Fail(Peek(), "missing '}'");
      items.push_back(Pascal("string list item"));
      // Keeps the count within its u16 field. With Pascal limiting each item, EncodeStringList has
      // no reason left to refuse the list, so its empty result cannot end up in a resource.
      if (items.size() > 0xffff) Fail(head, "more than 65535 strings");
    }
    Add(head, FCC("STR#"), id, resname, EncodeStringList(items));
  }

  void Thng(const Token& head) {
    int16_t id = Id();
    std::string resname = OptionalResourceName();
    ThngRecord rec;
    // Records which keys appeared, since a value in rec cannot show whether it was set or left at
    // its default.
    std::set<std::string> given;
    KeyValues([&](const Token& key) {
      const std::string& k = key.text;
      given.insert(k);
      if (k == "type") rec.type = Code("type");
      else if (k == "subtype") rec.subType = Code("subtype");
      else if (k == "manufacturer") rec.manufacturer = Code("manufacturer");
      else if (k == "flags") rec.flags = uint32_t(Integer(Next(), INT32_MIN, UINT32_MAX, "flags"));
      else if (k == "mask") rec.flagsMask = uint32_t(Integer(Next(), INT32_MIN, UINT32_MAX, "mask"));
      else if (k == "version") rec.version = uint32_t(Integer(Next(), INT32_MIN, UINT32_MAX, "version"));
      else if (k == "entry") {
        // Kept for the message, because Pascal moves on. The entry, name and info checks mirror
        // those in EncodeThng, so a bad string is reported with its line instead of turning into
        // an empty encoding.
        const Token& at = Peek();
        rec.entryName = Pascal("entry");
        if (!IsIdentifier(rec.entryName)) Fail(at, "entry must be a C identifier");
      } else if (k == "name") {
        const Token& at = Peek();
        rec.name = Pascal("name");
        if (!IsRecordString(rec.name)) Fail(at, "name must not hold a NUL");
      } else if (k == "info") {
        const Token& at = Peek();
        rec.info = Pascal("info");
        if (!IsRecordString(rec.info)) Fail(at, "info must not hold a NUL");
      } else if (k == "public") {
        // The value is two tokens, a code and an id, as in public='rsmi' 1; both are consumed
        // before KeyValues looks for the next key.
        ThngPublicResource p;
        p.type = Code("public resource type");
        p.id = Id();
        rec.publicResources.push_back(p);
        if (rec.publicResources.size() > 0xffff) Fail(key, "too many public resources");
      } else {
        Fail(key, "unknown thng key " + k);
      }
    });
    // The other keys are optional. An entry that is present but empty has already failed the
    // identifier check.
    for (const char* required : {"type", "subtype", "manufacturer", "entry"}) {
      if (!given.count(required)) Fail(head, std::string("thng needs ") + required + "=");
    }
    Add(head, FCC("thng"), id, resname, EncodeThng(rec));
  }

  void Data(const Token& head) {
    FourCC type = Code("resource type");
    int16_t id = Id();
    std::string resname = OptionalResourceName();
    const Token& open = Next();
    if (open.kind != Tok::Open) Fail(open, "expected '{' after the data id");
    std::vector<uint8_t> data;
    while (true) {
      SkipNewlines();
      const Token& field = Next();
      if (field.kind == Tok::Close) break;
      if (field.kind == Tok::End) Fail(field, "missing '}'");
      if (field.kind != Tok::Word) Fail(field, "expected a field (be32 be16 u8 str cstr pstr hex align)");
      DataField(field, data);
      // Checked after every field, so an oversized block stops early. The total file size is
      // checked separately when the file is saved.
      if (data.size() > std::numeric_limits<uint32_t>::max() / 2) Fail(field, "resource too large");
    }
    Add(head, type, id, resname, std::move(data));
  }

  // Appends one field to data, with its keyword already consumed. Data and AtomData share it, so a
  // new field kind works in both, though their "expected a field" messages list the kinds by hand.
  void DataField(const Token& field, std::vector<uint8_t>& data) {
    const std::string& f = field.text;
    if (f == "be32") {
      if (Peek().kind == Tok::Code) PutU32(data, Code("be32"));
      else PutU32(data, uint32_t(Integer(Next(), INT32_MIN, UINT32_MAX, "be32")));
    } else if (f == "be16") {
      // Signed and unsigned spellings are both accepted: -1 and 65535 each store FF FF. u8 does
      // the same in one byte.
      PutU16(data, uint16_t(Integer(Next(), INT16_MIN, UINT16_MAX, "be16")));
    } else if (f == "u8") {
      PutU8(data, uint8_t(Integer(Next(), INT8_MIN, UINT8_MAX, "u8")));
    } else if (f == "str") {
      PutBytes(data, String("str"));
    } else if (f == "cstr") {
      const Token& at = Peek();
      std::string s = String("cstr");
      if (s.find('\0') != std::string::npos) Fail(at, "cstr must not hold a NUL");
      PutBytes(data, s);
      PutU8(data, 0);
    } else if (f == "pstr") {
      PutPascal(data, Pascal("pstr"));
    } else if (f == "hex") {
      Hex(data);
    } else if (f == "align") {
      // Zero bytes are added until the size is a multiple of n: 6 bytes with align 4 become 8,
      // while 8 stay 8. The lower bound of 1 keeps the remainder below from dividing by zero.
      int64_t n = Integer(Next(), 1, 4096, "align");
      while (data.size() % size_t(n)) PutU8(data, 0);
    } else {
      Fail(field, "unknown data field " + f);
    }
  }

  // ---- atom containers ----

  static constexpr size_t kAtomHeaderSize = 20;
  static constexpr FourCC kRootAtomType = FCC("lmac");
  static constexpr uint32_t kRootAtomID = 1;
  static constexpr size_t kMaxContainerSize = 0x7fffffff;  // the host names atoms by 32-bit offsets
  static constexpr uint32_t kMaxAtomChildren = 0xffff;
  // Atom and AtomChildren call each other once per level, so this also limits how deep the
  // parser's own recursion goes.
  static constexpr int kMaxAtomDepth = 64;

  // The content of one atom: its child atoms' bytes or its data bytes.
  struct AtomContent {
    std::vector<uint8_t> bytes;
    // Counts direct children only, and stays 0 for an atom that holds data.
    uint32_t children = 0;
  };

  // Writes a 20-byte header and then the content. The size field includes the header: an atom with
  // a single be32 has size 24, and a root holding just that atom has size 44. Children must be
  // complete before their parent is written, as the parent's size depends on them.
  static void PutAtom(std::vector<uint8_t>& out, FourCC type, uint32_t id, const AtomContent& content) {
    PutU32(out, uint32_t(kAtomHeaderSize + content.bytes.size()));
    PutU32(out, type);
    PutU32(out, id);
    PutU16(out, 0);
    PutU16(out, uint16_t(content.children));
    PutU32(out, 0);
    out.insert(out.end(), content.bytes.begin(), content.bytes.end());
  }

  // depth is that of the atom whose content is measured, the root being 0. At depth 1 two headers
  // are still to be added, so 2147483647 - 40 = 2147483607 content bytes are allowed. This keeps
  // the size in PutAtom within 32 bits.
  void CheckContainerRoom(const Token& at, size_t contentSize, int depth) {
    // Every enclosing atom, the root included, adds one header.
    if (contentSize > kMaxContainerSize - kAtomHeaderSize * size_t(depth + 1)) {
      Fail(at, "atom container larger than 2 GiB");
    }
  }

  void Atoms(const Token& head) {
    FourCC type = Code("resource type");
    int16_t id = Id();
    std::string resname = OptionalResourceName();
    const Token& open = Next();
    if (open.kind != Tok::Open) Fail(open, "expected '{' after the atoms id");
    // Reads the whole tree and returns it already encoded, so only the root's header remains to be
    // put in front.
    AtomContent top = AtomChildren(0);
    std::vector<uint8_t> data;
    data.reserve(kAtomHeaderSize + top.bytes.size());
    PutAtom(data, kRootAtomType, kRootAtomID, top);
    Add(head, type, id, resname, std::move(data));
  }

  // Atom statements up to the closing brace (the opening one is read).
  AtomContent AtomChildren(int depth) {
    AtomContent content;
    // One set per call, so the same type and id may be used again under a different parent.
    std::set<std::pair<FourCC, uint32_t>> seen;
    while (true) {
      SkipNewlines();
      const Token& tok = Next();
      if (tok.kind == Tok::Close) break;
      if (tok.kind == Tok::End) Fail(tok, "missing '}'");
      // Below the root this method is entered only after a first atom statement, so another word
      // there means that data is being mixed with children.
      if (tok.kind != Tok::Word || tok.text != "atom") {
        Fail(tok, depth == 0 ? "expected an atom statement"
                             : "an atom holds either atoms or data, not both");
      }
      Atom(tok, depth + 1, content, seen);
    }
    return content;
  }

  // atom '....' <id> { children or data fields }, appended to parent.
  void Atom(const Token& head, int depth, AtomContent& parent, std::set<std::pair<FourCC, uint32_t>>& siblings) {
    // The root's children have depth 1, so 64 levels below the root are accepted and the 65th
    // fails.
    if (depth > kMaxAtomDepth) Fail(head, "atoms nested deeper than " + std::to_string(kMaxAtomDepth));
    FourCC type = Code("atom type");
    const Token& idToken = Peek();
    uint32_t id = uint32_t(Integer(Next(), INT32_MIN, UINT32_MAX, "atom id"));
    if (id == 0) Fail(idToken, "atom id 0 is not allowed");
    // Compared after the cast to 32 bits, so -1 and 0xFFFFFFFF count as the same id. The message
    // prints the signed form whichever way it was written.
    if (!siblings.insert({type, id}).second) {
      Fail(idToken, "duplicate atom " + FourCCText(type) + " " + std::to_string(int32_t(id)) + " in one parent");
    }
    const Token& open = Next();
    if (open.kind != Tok::Open) Fail(open, "expected '{' after the atom id");
    SkipNewlines();
    AtomContent content;
    // The first token after the brace decides what the atom holds. An empty block goes to
    // AtomData, which meets the '}' at once and returns no bytes and no children.
    if (Peek().kind == Tok::Word && Peek().text == "atom") {
      content = AtomChildren(depth);
    } else {
      content = AtomData(depth);
    }
    // Tested before the increment, so 65535 children are accepted and the next one fails; the
    // count field has 16 bits.
    if (parent.children == kMaxAtomChildren) Fail(head, "more than 65535 atoms in one parent");
    // Measures the parent as it will be with this atom added, hence the extra header and the
    // parent's own depth, depth - 1. Content of higher ancestors is counted when each level is
    // appended in turn.
    CheckContainerRoom(head, parent.bytes.size() + kAtomHeaderSize + content.bytes.size(), depth - 1);
    PutAtom(parent.bytes, type, id, content);
    ++parent.children;
  }

  // Data fields up to the closing brace (the opening one is read).
  AtomContent AtomData(int depth) {
    AtomContent content;
    while (true) {
      SkipNewlines();
      const Token& field = Next();
      if (field.kind == Tok::Close) break;
      if (field.kind == Tok::End) Fail(field, "missing '}'");
      if (field.kind == Tok::Word && field.text == "atom") Fail(field, "an atom holds either atoms or data, not both");
      if (field.kind != Tok::Word) Fail(field, "expected a field (be32 be16 u8 str cstr pstr hex align)");
      DataField(field, content.bytes);
      // Checked after each field rather than once at the end, so an oversized atom stops growing
      // early and the message names the line of the field that went too far.
      CheckContainerRoom(field, content.bytes.size(), depth);
    }
    return content;
  }

  // Digits are paired across spaces and tabs, so "00 ff" and "0 0ff" both give the bytes 00 FF.
  void Hex(std::vector<uint8_t>& data) {
    const Token& at = Peek();
    std::string s = String("hex");
    // Holds the high digit while its partner is awaited; -1 means none, since 0 is a digit value.
    int pending = -1;
    for (char c : s) {
      if (c == ' ' || c == '\t') continue;
      int d = HexValue(c);
      if (d < 0) Fail(at, "hex text holds a non-hex character");
      if (pending < 0) {
        pending = d;
      } else {
        PutU8(data, uint8_t(pending * 16 + d));
        pending = -1;
      }
    }
    // A digit left without a partner is an error, so "abc" is refused rather than padded.
    if (pending >= 0) Fail(at, "hex text has an odd number of digits");
  }

  std::vector<Token> t_;
  size_t pos_ = 0;
  ResourceFile* file_;
};

}  // namespace

bool CompileResourceText(const std::string& text, const std::string& sourceName, ResourceFile* inout,
                         std::string* error) {
  if (!inout) return false;
  // Starts from the resources compiled so far, so duplicates across sources are found, and an
  // error part way through leaves *inout untouched.
  ResourceFile work = *inout;  // committed only when the whole source compiles
  try {
    // The whole text is split into tokens before the first statement is compiled. An unterminated
    // quote on the last line is therefore reported ahead of a grammar mistake on the first.
    Compiler(Lexer(text).Run(), &work).Run();
  } catch (const CompileError& e) {
    SetError(error, sourceName + ":" + std::to_string(e.line) + ": " + e.message);
    return false;
  }
  *inout = std::move(work);
  return true;
}

}  // namespace lmsres
