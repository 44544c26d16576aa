// Shared by the node's server, API and black-box tests: scratch directories, a self-signed
// certificate made with the openssl tool, a libcurl client, and an in-process server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "node/internal/server/server.h"

namespace quilban::node::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void write_file(const std::string& path, std::string_view content);
std::string read_file(const std::string& path);

// A P-256 certificate for 127.0.0.1 and localhost with its key, in dir/cert.pem and dir/key.pem.
struct CertPair {
  std::string cert;
  std::string key;
};
CertPair make_certificate(const TempDir& dir);

struct Reply {
  long status = 0;
  long http_version = 0;  // 11 or 20
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string error;  // libcurl's text when the transfer failed

  std::string header(const std::string& name) const;  // first value or ""
  std::size_t count(const std::string& name) const { return headers.count(name); }
};

struct Call {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::optional<std::string> body;
  bool http2 = false;
  std::string ca_file;  // trust this certificate (and verify the peer)
  long timeout_seconds = 60;
};

Reply fetch(const Call& call);

// A port that was free a moment ago on 127.0.0.1.
unsigned short free_port();

// Runs a Server on a thread of its own; the destructor stops it gracefully.
class ServerThread {
 public:
  explicit ServerThread(server::Settings settings, server::Handler handler);
  ~ServerThread();
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  unsigned short port() const { return port_; }
  // Stops the server and gives run()'s result.
  std::optional<std::string> stop();
  // run()'s result when it ended on its own (a start failure); waits for it.
  std::optional<std::string> wait();

 private:
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  unsigned short port_ = 0;
  bool done_ = false;
  std::optional<std::string> result_;
};

}  // namespace quilban::node::testing
