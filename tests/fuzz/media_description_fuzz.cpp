// The readers of what rides on sample descriptions from the network: the
// extension atoms (walked, searched, also inside 'wave'), the elementary
// stream descriptor of 'esds' and the 'avcC' record. The input is taken
// as extension bytes and, at once, as an 'esds' and an 'avcC' payload.
#include <cstddef>
#include <cstdint>

#include "platform/codec/atom_reader.h"
#include "platform/codec/codec_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lmscodec;
  AtomWalker walker(data, size);
  AtomView atom;
  size_t seen = 0;
  while (walker.Next(&atom)) {
    if (atom.data < data || atom.data + atom.size > data + size) __builtin_trap();
    seen += atom.size;
  }
  if (seen > size) __builtin_trap();
  DecoderConfig config;
  if (auto esds = FindAtomInWave(data, size, Code("esds")); esds && ReadEsds(esds->data, esds->size, &config)) {
    if (config.specificInfo != nullptr &&
        (config.specificInfo < esds->data || config.specificInfo + config.specificInfoSize > esds->data + esds->size))
      __builtin_trap();
  }
  if (ReadEsds(data, size, &config) && config.specificInfo != nullptr &&
      (config.specificInfo < data || config.specificInfo + config.specificInfoSize > data + size))
    __builtin_trap();
  if (auto avcC = FindAtom(data, size, Code("avcC"))) IsWellFormedAvcC(avcC->data, avcC->size);
  IsWellFormedAvcC(data, size);
  return 0;
}
