// Helpers for the tests of the "mongo" store: where the server is, a plain
// driver client that looks at what the server holds, and private instances of
// the wire-protocol fixture for the tests that break a server.
//
// The shared server comes from the environment: TW_MONGO_ADDR, TW_MONGO_USER
// and TW_MONGO_PASS (set by tests/servers/mongo.sh, or by hand for a real
// MongoDB). TW_MONGO_FIXTURE=1 says it is the fixture, which enables the
// checks that read the fixture's own view of the requests it received.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "support/support.h"

namespace mongotest {

struct Server {
  std::string addr, user, pass;
  bool fixture = false;
};

// The shared server; addr is empty when none is configured.
Server Shared();

// A driver client of its own, authenticated as user on "admin".
class Inspector {
 public:
  Inspector(const std::string& addr, const std::string& user, const std::string& pass,
            const std::string& mechanism = "");
  ~Inspector();
  Inspector(const Inspector&) = delete;
  Inspector& operator=(const Inspector&) = delete;

  // The documents of collection coll in database "namespace", each as
  // canonical extended JSON: the fixture's own stored view when fixture is
  // set, else a plain find.
  std::vector<std::string> Documents(const std::string& coll, bool fixture);
  // Inserts one document given as canonical extended JSON; false on failure.
  bool Insert(const std::string& coll, const std::string& json);
  // Fixture only: the last command of that name for coll, as relaxed JSON
  // of the field wanted ("" when none was recorded or the field is missing).
  std::string LastCommandField(const std::string& coll, const std::string& name, const std::string& field);
  // Runs a command on "admin"; gives the driver's error text, "" on success.
  std::string Command(const std::string& json);

 private:
  mongoc_client_t* client_ = nullptr;
};

// A private fixture on a free port with one user.
class PrivateFixture {
 public:
  PrivateFixture(const std::string& user, const std::string& pass, const std::vector<std::string>& extra = {});
  bool ok() const { return ok_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  testsupport::Process& process() { return *proc_; }

 private:
  int port_;
  bool ok_ = false;
  std::unique_ptr<testsupport::Process> proc_;
};

}  // namespace mongotest
