// FTP servers for the download tests, on 127.0.0.1 at free ports:
// pyftpdlib through tests/peers/ftp_server.py (anonymous or a login, a
// server refusing REST, one lying in its PASV answer) and Debian's vsftpd
// (anonymous, passive mode on or off). Each serves a folder of the test's
// own and records the commands it got.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/peers/peers.h"

namespace peers {

struct PyFTPOptions {
  bool anonymous = true;
  std::string user, password;  // a login besides (test-only values)
  bool noRest = false;
  std::string masquerade;  // the address PASV announces
  uint16_t passivePort = 0;
  uint32_t rate = 0;  // bytes per second of data connections (0: unpaced)
};

class PyFTP {
 public:
  static constexpr const char* kPython = "/usr/bin/python3";
  static bool Available() {
    return FindProgram(kPython) && ::system("/usr/bin/python3 -c 'import pyftpdlib' 2>/dev/null") == 0;
  }
  PyFTP(const std::string& dir, const std::string& served, const PyFTPOptions& o = {}) : log_(dir + "/ftp-commands.log") {
    std::vector<std::string> argv = {kPython, std::string(LMS_SOURCE_DIR) + "/tests/peers/ftp_server.py", "--dir",
                                     served, "--log", log_};
    if (o.anonymous) argv.push_back("--anonymous");
    if (!o.user.empty()) argv.insert(argv.end(), {"--user", o.user, "--password", o.password});
    if (o.noRest) argv.push_back("--no-rest");
    if (!o.masquerade.empty()) argv.insert(argv.end(), {"--masquerade", o.masquerade});
    if (o.passivePort) argv.insert(argv.end(), {"--passive-port", std::to_string(o.passivePort)});
    if (o.rate) argv.insert(argv.end(), {"--rate", std::to_string(o.rate)});
    std::string ready;
    up_ = daemon_.StartWithReadyLine(argv, dir + "/ftp-server.err", "READY ", &ready);
    if (up_) port_ = uint16_t(std::stoi(ready.substr(6)));
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  std::string URL(const std::string& path, const std::string& login = "") const {
    return "ftp://" + (login.empty() ? "" : login + "@") + "127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::ifstream f(log_);
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

 private:
  std::string log_;
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

// vsftpd serving `served` to anonymous users (Debian's "ftp" account reads
// it). Its transfer log names what was sent.
class Vsftpd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/vsftpd";
  static bool Available() { return FindProgram(kProgram) && ::getuid() == 0; }
  Vsftpd(const std::string& dir, const std::string& served, bool passive = true, uint32_t rate = 0) {
    port_ = FreePort();
    const std::string empty = dir + "/vsftpd-empty";
    ::mkdir(empty.c_str(), 0755);
    ::chmod(dir.c_str(), 0755);
    ::chmod(served.c_str(), 0555);
    std::string conf = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                       "\nbackground=NO\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nanon_root=" + served +
                       "\nno_anon_password=YES\nsecure_chroot_dir=" + empty +
                       "\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\nuse_localtime=NO\nxferlog_enable=YES"
                       "\nvsftpd_log_file=" + dir + "/vsftpd.log\nlog_ftp_protocol=YES\nftp_username=ftp"
                       "\npasv_enable=" + std::string(passive ? "YES" : "NO") + "\nport_enable=YES\n";
    if (rate) conf += "anon_max_rate=" + std::to_string(rate) + "\n";
    WriteFile(dir + "/vsftpd.conf", conf);
    ::chmod((dir + "/vsftpd.conf").c_str(), 0600);
    up_ = daemon_.Start({kProgram, dir + "/vsftpd.conf"}, dir + "/vsftpd.out", port_);
  }
  bool up() const { return up_; }
  uint16_t port() const { return port_; }
  std::string URL(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

}  // namespace peers
