// SHOUTcast-style audio servers on 127.0.0.1 at free ports: Debian's
// icecast2 (run as nobody with a generated configuration) fed by ffmpeg's
// icecast:// output, and the scripted server tests/peers/icy_server.py
// for the head variants and faults icecast never sends. A test tone is
// made at run time by ffmpeg (nothing binary is committed).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/peers/peers.h"

namespace peers {

// A stereo 44.1 kHz 128 kbit/s MP3 of a sine at hz, seconds long; false
// when ffmpeg could not make it.
inline bool MakeToneMP3(const std::string& path, int hz, int seconds) {
  const std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i sine=frequency=" + std::to_string(hz) +
                          ":duration=" + std::to_string(seconds) +
                          " -c:a libmp3lame -b:a 128k -ar 44100 -ac 2 '" + path + "' </dev/null";
  return ::system(cmd.c_str()) == 0;
}

struct IcyServerOptions {
  std::string status = "ICY 200 OK";
  std::string eol = "crlf";  // crlf, cr, nul
  bool noHead = false;
  int startOffset = 0;
  int metaint = 0;
  int closeAfter = -1;  // audio bytes, then close (-1: never)
  std::string body;     // sent instead of audio when not empty
  int rate = 16000;     // audio bytes a second
  int block = 4000;     // audio bytes a send
};

class IcyServer {
 public:
  IcyServer(const std::string& dir, const std::string& audioFile, const IcyServerOptions& o = {})
      : log_(dir + "/icy-requests.log") {
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(LMS_SOURCE_DIR) + "/tests/peers/icy_server.py",
                                     "--file", audioFile, "--status", o.status, "--eol", o.eol,
                                     "--start-offset", std::to_string(o.startOffset), "--metaint",
                                     std::to_string(o.metaint), "--close-after", std::to_string(o.closeAfter),
                                     "--rate", std::to_string(o.rate), "--block", std::to_string(o.block),
                                     "--log", log_};
    if (o.noHead) argv.push_back("--no-head");
    if (!o.body.empty()) argv.insert(argv.end(), {"--body", o.body});
    std::string ready;
    up_ = daemon_.StartWithReadyLine(argv, dir + "/icy-server.err", "READY ", &ready);
    if (up_) port_ = uint16_t(std::stoi(ready.substr(6)));
  }
  bool up() const { return up_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Requests() const { return ReadFile(log_); }

 private:
  std::string log_;
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon daemon_;
};

// icecast2 with one mount, /tone.mp3, fed by ffmpeg looping audioFile in
// real time. up() once the mount answers.
class Icecast {
 public:
  static bool Available() { return FindProgram("/usr/bin/icecast2") && FindProgram("/usr/bin/ffmpeg"); }

  Icecast(const std::string& dir, const std::string& audioFile) {
    // icecast runs as nobody: its folder must be its own to write.
    work_ = dir + "/icecast";
    ::mkdir(work_.c_str(), 0777);
    ::chmod(work_.c_str(), 0777);
    ::chmod(dir.c_str(), 0755);
    port_ = FreePort();
    const std::string config = work_ + "/icecast.xml";
    {
      std::ofstream f(config);
      f << "<icecast><limits><sources>2</sources><clients>10</clients></limits>"
        << "<authentication><source-password>srcpw</source-password><admin-user>admin</admin-user>"
        << "<admin-password>adminpw</admin-password></authentication>"
        << "<hostname>127.0.0.1</hostname><listen-socket><port>" << port_
        << "</port><bind-address>127.0.0.1</bind-address></listen-socket><fileserve>0</fileserve>"
        << "<paths><basedir>/usr/share/icecast2</basedir><logdir>" << work_
        << "</logdir><webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot>"
        << "</paths><logging><accesslog>access.log</accesslog><errorlog>error.log</errorlog>"
        << "<loglevel>3</loglevel></logging><security><chroot>0</chroot></security></icecast>";
    }
    ::chmod(config.c_str(), 0644);
    std::vector<std::string> argv = {"/usr/bin/icecast2", "-c", config};
    if (::getuid() == 0) argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "nobody", "--"});
    if (!server_.Start(argv, dir + "/icecast.out", port_)) return;
    const std::string target = "icecast://source:srcpw@127.0.0.1:" + std::to_string(port_) + "/tone.mp3";
    if (!source_.StartProgram({"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-re", "-stream_loop", "-1",
                               "-i", audioFile, "-c", "copy", "-content_type", "audio/mpeg", "-f", "mp3", target},
                              dir + "/ffmpeg-source.err"))
      return;
    // The mount exists once the source is connected.
    for (int i = 0; i < 300 && !up_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      up_ = ReadFile(work_ + "/error.log").find("/tone.mp3") != std::string::npos;
    }
    if (up_) std::this_thread::sleep_for(std::chrono::milliseconds(500));  // some audio for the burst
  }
  bool up() const { return up_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tone.mp3"; }

 private:
  std::string work_;
  uint16_t port_ = 0;
  bool up_ = false;
  Daemon server_;
  Daemon source_;
};

}  // namespace peers
