// Debian's nginx on a free loopback port, with a config written for the
// internet download tests: a file where byte i is i mod 251, served with
// byte ranges, without them, paced, behind Basic authentication, behind
// redirects, as a chunked reply, and locations that set and echo cookies.
// The access log names each request's connection, its Range and Cookie
// headers, so a test can see what reached the server.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/peers/peers.h"

namespace peers {

// The byte at offset i of the pattern files.
inline uint8_t PatternByte(uint64_t i) { return uint8_t(i % 251); }

inline std::string PatternBytes(uint64_t offset, size_t length) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = char(PatternByte(offset + i));
  return out;
}

inline void WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string block;
  for (uint64_t at = 0; at < size; at += block.size()) {
    block = PatternBytes(at, size_t(std::min<uint64_t>(size - at, 1 << 20)));
    f.write(block.data(), std::streamsize(block.size()));
  }
}

struct NginxOptions {
  uint64_t patternSize = 1 << 20;  // pattern.bin
  std::string slowRate = "2m";     // /slow/ pacing (nginx limit_rate)
  std::string user = "tester";     // /auth/ (test-only values)
  std::string password = "not-a-secret";
};

class Nginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static constexpr const char* kEchoModule = "/usr/lib/nginx/modules/ngx_http_echo_module.so";
  static bool Available() { return FindProgram(kProgram); }
  static bool HasEcho() { return ::access(kEchoModule, R_OK) == 0; }

  Nginx(const std::string& dir, const NginxOptions& options = {}) : dir_(dir) {
    port_ = FreePort();
    const std::string www = dir + "/www";
    ::mkdir(www.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    WritePatternFile(www + "/pattern.bin", options.patternSize);
    WriteFile(dir + "/htpasswd", options.user + ":{PLAIN}" + options.password + "\n");
    const std::string p = std::to_string(port_);
    std::string conf;
    if (HasEcho()) conf += std::string("load_module ") + kEchoModule + ";\n";
    conf += "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir +
            "/error.log info;\nevents { worker_connections 64; }\nhttp {\n"
            "  log_format peer '$connection $request_method $request_uri \"$http_range\" \"$http_cookie\" $status "
            "$body_bytes_sent';\n"
            "  access_log " + dir + "/access.log peer;\n"
            "  client_body_temp_path " + dir + "/body; proxy_temp_path " + dir + "/proxy;\n"
            "  fastcgi_temp_path " + dir + "/fastcgi; uwsgi_temp_path " + dir + "/uwsgi; scgi_temp_path " + dir +
            "/scgi;\n"
            "  keepalive_timeout 65s;\n  types { application/octet-stream bin; }\n"
            "  server {\n    listen 127.0.0.1:" + p + ";\n    root " + www + ";\n"
            "    location /norange/ { alias " + www + "/; max_ranges 0; }\n"
            "    location /slow/ { alias " + www + "/; limit_rate " + options.slowRate + "; }\n"
            "    location /slow-norange/ { alias " + www + "/; max_ranges 0; limit_rate " + options.slowRate + "; }\n"
            "    location /auth/ { alias " + www + "/; auth_basic \"peer-test\"; auth_basic_user_file " + dir +
            "/htpasswd; }\n"
            "    location = /redirect { return 302 /pattern.bin; }\n"
            "    location = /redirect-relative { absolute_redirect off; return 302 /pattern.bin; }\n"
            "    location = /redirect-loop { return 302 /redirect-loop; }\n"
            "    location = /redirect-https { return 302 https://127.0.0.1:" + p + "/pattern.bin; }\n"
            "    location = /setcookie { add_header Set-Cookie \"a=1; Path=/\"; "
            "add_header Set-Cookie \"deep=2; Path=/echo/deep\"; add_header Set-Cookie \"gone=3; Max-Age=0\"; "
            "return 200 \"set\\n\"; }\n"
            "    location /echo/ { default_type text/plain; return 200 \"$http_cookie\"; }\n";
    if (HasEcho())
      conf += "    location = /chunked { default_type text/plain; echo_duplicate 3 \"hello\"; echo_flush; "
              "echo_duplicate 2 \"world\"; }\n";
    conf += "  }\n}\n";
    WriteFile(dir + "/nginx.conf", conf);
    up_ = daemon_.Start({kProgram, "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"}, dir + "/nginx.out",
                        port_);
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // The access log's lines so far.
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    std::ifstream f(dir_ + "/access.log");
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

// curl, the reference client: the bytes it fetches (with -r for a range).
inline bool CurlFetch(const std::string& url, const std::string& outPath, const std::string& range = "") {
  std::string cmd = "/usr/bin/curl -s -f -o '" + outPath + "' ";
  if (!range.empty()) cmd += "-r " + range + " ";
  cmd += "'" + url + "'";
  return ::system(cmd.c_str()) == 0;
}

}  // namespace peers
