// nginx (Debian's nginx-light) on free loopback ports, from a config the
// test writes, serving generated files:
//   pattern.bin    byte i is i % 251 (size chosen by the test)
//   empty.bin      no bytes
//   small.txt      "hello, small file\n"
//   clip.mov       the first 4096 pattern bytes
// and these locations on http://127.0.0.1:<port>:
//   /slow/         the files at 200 kB/s          /paced/   at 40 kB/s
//   /auth/         Basic authentication ("peer-test", the test's user)
//   /norange/      Range ignored                  /expires/ with "expires 1h"
//   /twocc/        two Cache-Control lines
//   /redirect      302 to /pattern.bin            /redirect-loop  302 to itself
//   /notfound      404
//   /cross         302 to http://127.0.0.2:<port2>/auth/pattern.bin
// http://127.0.0.2:<port2> serves the same files, /auth/ with its own
// password file (the cross-origin server). With TLS, https://127.0.0.1:
// <tlsPort> serves the same tree with a certificate of a certificate
// authority the peer makes with openssl (its file: caPath()), plus
// /tohttp (302 to the plain server); https://127.0.0.1:<wrongNamePort>
// has a certificate of that authority for another name.
//
// The access log is the oracle: one line per request,
// "<status> <request uri> <remote user or -> <authorization present|absent>"
// (never the credentials themselves); the 127.0.0.2 server writes its own
// (AccessLog(true)). Runs in its own process group,
// stopped by its process id.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/peers.h"

namespace peers {

class Nginx {
 public:
  static constexpr const char* kProgram = "/usr/sbin/nginx";
  static constexpr const char* kOpenSSL = "/usr/bin/openssl";
  static bool Available() { return FindProgram(kProgram); }
  static bool TLSAvailable() { return FindProgram(kOpenSSL); }

  struct Options {
    size_t patternBytes = 1 << 20;
    bool tls = false;
    std::string user = "peer";
    std::string password = "peer-secret";
  };

  Nginx(const std::string& dir, Options options) : dir_(dir), options_(std::move(options)) {
    root_ = dir_ + "/www";
    ::mkdir(root_.c_str(), 0755);
    WritePattern(root_ + "/pattern.bin", options_.patternBytes);
    WritePattern(root_ + "/clip.mov", 4096);
    WritePattern(root_ + "/empty.bin", 0);
    WriteFile(root_ + "/small.txt", "hello, small file\n");
    WriteFile(dir_ + "/htpasswd", options_.user + ":{PLAIN}" + options_.password + "\n");
    WriteFile(dir_ + "/htpasswd2", options_.user + ":{PLAIN}" + options_.password + "-2\n");
    port_ = FreePort();
    port2_ = FreePort();
    if (options_.tls) {
      tlsPort_ = FreePort();
      wrongNamePort_ = FreePort();
      if (!MakeCertificates()) return;
    }
    WriteFile(dir_ + "/nginx.conf", Config());
    ::chmod(dir_.c_str(), 0755);
    up_ = daemon_.Start({kProgram, "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"},
                        dir_ + "/nginx.out", port_);
    if (up_ && options_.tls) up_ = WaitPort(tlsPort_);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  uint16_t port2() const { return port2_; }
  uint16_t tlsPort() const { return tlsPort_; }
  uint16_t wrongNamePort() const { return wrongNamePort_; }
  const std::string& root() const { return root_; }
  std::string caPath() const { return dir_ + "/ca.pem"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string url2(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(port2_) + path; }
  std::string tlsURL(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(tlsPort_) + path;
  }
  const Options& options() const { return options_; }

  // The access log's lines so far (nginx writes each line at the end of
  // its request).
  std::vector<std::string> AccessLog(bool second = false) const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(dir_ + (second ? "/access2.log" : "/access.log")));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) lines.push_back(line);
    return lines;
  }
  // Lines whose request URI is path.
  std::vector<std::string> RequestsFor(const std::string& path) const {
    std::vector<std::string> out;
    for (const std::string& line : AccessLog()) {
      std::istringstream fields(line);
      std::string status, uri;
      fields >> status >> uri;
      if (uri == path) out.push_back(line);
    }
    return out;
  }
  // RequestsFor once it holds at least n lines, or after the bound (nginx
  // logs a request after its last byte went out).
  std::vector<std::string> WaitRequestsFor(const std::string& path, size_t n, int timeoutMs = 5000) const {
    std::vector<std::string> lines = RequestsFor(path);
    for (int waited = 0; lines.size() < n && waited < timeoutMs; waited += 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      lines = RequestsFor(path);
    }
    return lines;
  }
  std::string LogText() const { return ReadFile(dir_ + "/access.log"); }

  // Pattern bytes [from, from + count).
  static std::string Pattern(size_t from, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; ++i) bytes[i] = char((from + i) % 251);
    return bytes;
  }

 private:
  // Files as a server has them: last modified two days ago (a cache keeps
  // an entry without explicit expiry for a tenth of that age).
  static void WritePattern(const std::string& path, size_t size) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      std::string chunk;
      for (size_t at = 0; at < size; at += chunk.size()) {
        chunk = Pattern(at, std::min<size_t>(size - at, 1 << 20));
        out.write(chunk.data(), std::streamsize(chunk.size()));
      }
    }
    const timespec twoDaysAgo{::time(nullptr) - 2 * 86400, 0};
    const timespec times[2] = {twoDaysAgo, twoDaysAgo};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  }

  static bool Run(const std::string& command) { return std::system(command.c_str()) == 0; }

  bool MakeCertificates() {
    const std::string d = dir_;
    const std::string ssl = std::string(kOpenSSL);
    const std::string quiet = " >/dev/null 2>&1";
    WriteFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    WriteFile(d + "/wrong.ext", "subjectAltName=DNS:wrong.example\n");
    return Run(ssl + " req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=lmstest-ca -keyout " + d + "/ca.key -out " +
               d + "/ca.pem" + quiet) &&
           SignedCertificate("server") && SignedCertificate("wrong");
  }

  bool SignedCertificate(const std::string& name) {
    const std::string d = dir_;
    const std::string ssl = std::string(kOpenSSL);
    const std::string quiet = " >/dev/null 2>&1";
    return Run(ssl + " req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + d + "/" + name + ".key -out " +
               d + "/" + name + ".csr" + quiet) &&
           Run(ssl + " x509 -req -days 2 -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
               "/ca.key -CAcreateserial -extfile " + d + "/" + name + ".ext -out " + d + "/" + name + ".pem" + quiet);
  }

  bool WaitPort(uint16_t port) {
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = Loopback(port);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::string Locations(bool withCross, const std::string& htpasswd) const {
    std::string text =
        "    location /slow/ { alias " + root_ + "/; limit_rate 200k; }\n"
        "    location /paced/ { alias " + root_ + "/; limit_rate 40k; }\n"
        "    location /auth/ { alias " + root_ + "/; auth_basic \"peer-test\"; auth_basic_user_file " + htpasswd +
        "; }\n"
        "    location /norange/ { alias " + root_ + "/; max_ranges 0; }\n"
        "    location /expires/ { alias " + root_ + "/; expires 1h; }\n"
        "    location /twocc/ { alias " + root_ + "/; add_header Cache-Control no-cache; "
        "add_header Cache-Control max-age=60; }\n"
        "    location = /redirect { return 302 /pattern.bin; }\n"
        "    location = /redirect-loop { return 302 /redirect-loop; }\n"
        "    location = /notfound { return 404; }\n";
    if (withCross) text += "    location = /cross { return 302 " + url2("/auth/pattern.bin") + "; }\n";
    return text;
  }

  std::string Config() const {
    const std::string d = dir_;
    std::string text =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
        "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
        "  map $http_authorization $authorization { \"\" absent; default present; }\n"
        "  log_format oracle '$status $request_uri $remote_user $authorization';\n"
        "  access_log " + d + "/access.log oracle;\n"
        "  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d + "/proxy;\n"
        "  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " + d +
        "/scgi;\n"
        "  types { video/quicktime mov; application/octet-stream bin; text/plain txt; }\n"
        "  default_type application/octet-stream;\n  sendfile on;\n  keepalive_timeout 5;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + root_ + ";\n" +
        Locations(true, d + "/htpasswd") + "  }\n"
        "  server {\n    listen 127.0.0.2:" + std::to_string(port2_) + ";\n    root " + root_ + ";\n" +
        "    access_log " + d + "/access2.log oracle;\n" +
        Locations(false, d + "/htpasswd2") + "  }\n";
    if (options_.tls) {
      text += "  server {\n    listen 127.0.0.1:" + std::to_string(tlsPort_) + " ssl;\n    root " + root_ +
              ";\n    ssl_certificate " + d + "/server.pem;\n    ssl_certificate_key " + d + "/server.key;\n" +
              Locations(false, d + "/htpasswd") + "    location = /tohttp { return 302 " + url("/pattern.bin") +
              "; }\n  }\n";
      text += "  server {\n    listen 127.0.0.1:" + std::to_string(wrongNamePort_) + " ssl;\n    root " + root_ +
              ";\n    ssl_certificate " + d + "/wrong.pem;\n    ssl_certificate_key " + d + "/wrong.key;\n  }\n";
    }
    return text + "}\n";
  }

  std::string dir_;
  Options options_;
  std::string root_;
  uint16_t port_ = 0, port2_ = 0, tlsPort_ = 0, wrongNamePort_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

}  // namespace peers
