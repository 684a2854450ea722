// lmsrescomp: compiles resource text sources into one resource file.
//
//   lmsrescomp -o OUT SOURCES...
//
// Sources are compiled in the order given; a (type, id) may appear only
// once across all of them. On any error the output is left untouched, the
// message ("file:line: message" for source errors) goes to standard error
// and the exit status is 1 (2 for a usage error).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tools/rescomp/resfile.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: lmsrescomp -o OUT SOURCES...\n");
  return 2;
}

bool ReadText(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  *text = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  std::vector<std::string> sources;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o") {
      if (i + 1 >= argc || !output.empty()) return Usage();
      output = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      sources.push_back(arg);
    }
  }
  if (output.empty() || sources.empty()) return Usage();

  lmsres::ResourceFile file;
  for (const std::string& path : sources) {
    std::string text;
    if (!ReadText(path, &text)) {
      std::fprintf(stderr, "%s: cannot read\n", path.c_str());
      return 1;
    }
    std::string error;
    if (!lmsres::CompileResourceText(text, path, &file, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
  }
  std::string error;
  if (!lmsres::SaveResourceFile(output, file, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
