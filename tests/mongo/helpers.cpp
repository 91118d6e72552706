/*
 * Gives the mongo tests their connection details and a view of the server that does not pass
 * through the store under test. The details come from the environment; an inspector turns them
 * into one libmongoc client, which stays null if the URI cannot be parsed, and its calls check for
 * that before anything else. Failures come back as text, false or an empty result, so the calling
 * test decides what they mean. Private servers are child processes on a free port.
 */
#include "mongo/helpers.h"

#include <mutex>

namespace mongotest {

namespace {

// Canonical form keeps number types, as in {"$numberInt": "5"}, where relaxed form prints a plain
// 5. libbson gives null when it cannot render a document; that becomes an empty string, and
// bson_free accepts null.
std::string toJson(const bson_t* doc, bool canonical) {
  char* s = canonical ? bson_as_canonical_extended_json(doc, nullptr) : bson_as_relaxed_extended_json(doc, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

}  // namespace

Server Shared() {
  Server s;
  s.addr = testsupport::Env("TW_MONGO_ADDR");
  s.user = testsupport::Env("TW_MONGO_USER");
  s.pass = testsupport::Env("TW_MONGO_PASS");
  s.fixture = testsupport::Env("TW_MONGO_FIXTURE") == "1";
  return s;
}

Inspector::Inspector(const std::string& addr, const std::string& user, const std::string& pass,
                     const std::string& mechanism) {
  // mongoc_init has to run before other driver calls, and once per process however many inspectors
  // are built.
  static std::once_flag once;
  std::call_once(once, mongoc_init);
  // addr must be a bare host and port, because the scheme goes before it and the options after it.
  // With serverSelectionTryOnce off, the driver keeps looking for the full 3000 ms instead of
  // giving up after one scan.
  std::string text = "mongodb://" + addr + "/?serverSelectionTimeoutMS=3000&serverSelectionTryOnce=false";
  mongoc_uri_t* uri = mongoc_uri_new(text.c_str());
  if (!uri) return;
  // Setting the credential on the parsed URI means characters such as @ or / in it need no
  // escaping.
  mongoc_uri_set_username(uri, user.c_str());
  mongoc_uri_set_password(uri, pass.c_str());
  mongoc_uri_set_auth_source(uri, "admin");
  if (!mechanism.empty()) mongoc_uri_set_auth_mechanism(uri, mechanism.c_str());
  client_ = mongoc_client_new_from_uri(uri);
  mongoc_uri_destroy(uri);
  if (client_) mongoc_client_set_error_api(client_, MONGOC_ERROR_API_VERSION_2);
}

Inspector::~Inspector() {
  if (client_) mongoc_client_destroy(client_);
}

std::vector<std::string> Inspector::Documents(const std::string& coll, bool fixture) {
  std::vector<std::string> out;
  if (!client_) return out;
  bson_error_t e;
  if (fixture) {
    bson_t cmd = BSON_INITIALIZER, reply;
    BSON_APPEND_UTF8(&cmd, "twFixtureDump", coll.c_str());
    if (mongoc_client_command_simple(client_, "namespace", &cmd, nullptr, &reply, &e)) {
      bson_iter_t it, docs;
      if (bson_iter_init_find(&it, &reply, "documents") && bson_iter_recurse(&it, &docs)) {
        while (bson_iter_next(&docs)) {
          const uint8_t* data;
          uint32_t len;
          bson_iter_document(&docs, &len, &data);
          bson_t d;
          if (bson_init_static(&d, data, len)) out.push_back(toJson(&d, true));
        }
      }
    } else {
      // The error text becomes an entry, so a test that expects certain documents, or none, fails
      // and shows the reason.
      out.push_back(std::string("dump failed: ") + e.message);
    }
    // The driver initialises reply on failure as well, so it is destroyed on both paths.
    bson_destroy(&cmd);
    bson_destroy(&reply);
    return out;
  }
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "namespace", coll.c_str());
  bson_t filter = BSON_INITIALIZER;
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c, &filter, nullptr, nullptr);
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) out.push_back(toJson(doc, true));
  // The loop above ends the same way at the last document and on an error; this call tells them
  // apart.
  if (mongoc_cursor_error(cur, &e)) out.push_back(std::string("find failed: ") + e.message);
  mongoc_cursor_destroy(cur);
  bson_destroy(&filter);
  mongoc_collection_destroy(c);
  return out;
}

bool Inspector::Insert(const std::string& coll, const std::string& json) {
  if (!client_) return false;
  bson_error_t e;
  bson_t* doc = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &e);
  if (!doc) return false;
  mongoc_collection_t* c = mongoc_client_get_collection(client_, "namespace", coll.c_str());
  bool ok = mongoc_collection_insert_one(c, doc, nullptr, nullptr, &e);
  mongoc_collection_destroy(c);
  bson_destroy(doc);
  return ok;
}

std::string Inspector::LastCommandField(const std::string& coll, const std::string& name, const std::string& field) {
  if (!client_) return "";
  bson_t cmd = BSON_INITIALIZER, reply;
  BSON_APPEND_UTF8(&cmd, "twFixtureLastCommand", coll.c_str());
  BSON_APPEND_UTF8(&cmd, "name", name.c_str());
  bson_error_t e;
  std::string out;
  if (mongoc_client_command_simple(client_, "namespace", &cmd, nullptr, &reply, &e)) {
    bson_iter_t it, sub;
    // A dotted path reaches into the recorded command: "writeConcern" is looked up as
    // command.writeConcern.
    std::string path = "command." + field;
    if (bson_iter_init(&it, &reply) && bson_iter_find_descendant(&it, path.c_str(), &sub)) {
      // Wrap the field in a document so any BSON type renders.
      bson_t wrap = BSON_INITIALIZER;
      bson_append_iter(&wrap, "v", -1, &sub);
      out = toJson(&wrap, false);
      bson_destroy(&wrap);
    }
  }
  bson_destroy(&cmd);
  bson_destroy(&reply);
  return out;
}

std::string Inspector::Command(const std::string& json) {
  if (!client_) return "no client";
  bson_error_t e;
  bson_t* cmd = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()), static_cast<ssize_t>(json.size()), &e);
  if (!cmd) return std::string("bad json: ") + e.message;
  bson_t reply;
  bool ok = mongoc_client_command_simple(client_, "admin", cmd, nullptr, &reply, &e);
  bson_destroy(cmd);
  bson_destroy(&reply);
  return ok ? "" : std::string(e.message);
}

PrivateFixture::PrivateFixture(const std::string& user, const std::string& pass, const std::vector<std::string>& extra)
    : port_(testsupport::FreePort()) {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(testsupport::kSourceDir) + "/tests/mongo_fixture/fixture.py",
                                "--port", std::to_string(port_), "--user", user};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The password goes through the environment, which keeps it out of the argument list.
  proc_ = std::make_unique<testsupport::Process>(argv, std::map<std::string, std::string>{{"TW_MONGO_FIXTURE_PASS", pass}});
  ok_ = testsupport::WaitForPort(port_);
}

}  // namespace mongotest
