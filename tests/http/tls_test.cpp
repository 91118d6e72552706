// The TLS pair of a listener without a socket: what loads, what is refused
// (each error names the setting and the file and nothing of its contents),
// and a reload that changes the context only when the new pair is good.
// The certificates are made at run time (tests/support/make_certs.sh).
#include "http/tls.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/support.h"

namespace {

using testsupport::TempDir;

struct Certs {
  TempDir dir;
  Certs() {
    const std::string cmd =
        "bash " + std::string(testsupport::kSourceDir) + "/tests/support/make_certs.sh " + dir.path();
    made = std::system(cmd.c_str()) == 0;
  }
  std::string at(const char* name) const { return dir.file(name); }
  bool made = false;
};

http::TlsFiles files(const std::string& cert, const std::string& key) {
  return {cert, key, "TARNWICK_TLS_CERT", "TARNWICK_TLS_KEY"};
}

// The subject of the certificate a context serves.
std::string subject(const std::shared_ptr<http::Tls::Context>& ctx) {
  X509* x = SSL_CTX_get0_certificate(ctx->native_handle());
  if (!x) return "";
  char buf[256];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof buf);
  return buf;
}

TEST(Tls, PairsThatLoadAndPairsThatAreRefused) {
  Certs c;
  ASSERT_TRUE(c.made);
  const std::string secretLine = testsupport::ReadFile(c.at("leaf.key")).substr(28, 20);
  struct Case {
    std::string cert, key;
    std::string want;  // empty: loads; else a part of the error
  } cases[] = {
      {c.at("leaf.pem"), c.at("leaf.key"), ""},
      {c.at("chain.pem"), c.at("leaf.key"), ""},
      {c.at("missing.pem"), c.at("leaf.key"), "TARNWICK_TLS_CERT " + c.at("missing.pem") + ": cannot read: No such file"},
      {c.at("leaf.pem"), c.at("missing.key"), "TARNWICK_TLS_KEY " + c.at("missing.key") + ": cannot read"},
      {c.at("junk.pem"), c.at("leaf.key"), "TARNWICK_TLS_CERT " + c.at("junk.pem") + ": not a PEM certificate chain"},
      {c.at("leaf.pem"), c.at("junk.pem"), "TARNWICK_TLS_KEY " + c.at("junk.pem") + ": not a PEM private key"},
      {c.at("leaf.pem"), c.at("locked.key"), "TARNWICK_TLS_KEY " + c.at("locked.key") + ": not a PEM private key"},
      {c.at("leaf.pem"), c.at("other.key"),
       "TARNWICK_TLS_KEY " + c.at("other.key") + ": does not match the certificate in TARNWICK_TLS_CERT " +
           c.at("leaf.pem")},
      {c.at("leaf.key"), c.at("leaf.key"), "TARNWICK_TLS_CERT " + c.at("leaf.key") + ": not a PEM certificate chain"},
      {"", "", "TARNWICK_TLS_CERT is empty"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cert + " " + k.key);
    std::shared_ptr<http::Tls> tls;
    platform::Error err = http::Tls::Load(files(k.cert, k.key), &tls);
    if (k.want.empty()) {
      EXPECT_FALSE(err) << err;
      ASSERT_TRUE(tls);
      EXPECT_NE(subject(tls->Current()), "");
    } else {
      EXPECT_FALSE(tls);
      EXPECT_NE(err.message().find(k.want), std::string::npos) << err;
      EXPECT_EQ(err.message().find(secretLine), std::string::npos) << "the key's contents in " << err;
      EXPECT_EQ(err.message().find("BEGIN"), std::string::npos) << err;
    }
  }
}

TEST(Tls, ReloadTakesAGoodPairAndKeepsTheOldOneOtherwise) {
  Certs c;
  ASSERT_TRUE(c.made);
  const std::string cert = c.dir.file("served.pem"), key = c.dir.file("served.key");
  std::filesystem::copy_file(c.at("leaf.pem"), cert);
  std::filesystem::copy_file(c.at("leaf.key"), key);
  std::shared_ptr<http::Tls> tls;
  ASSERT_FALSE(http::Tls::Load(files(cert, key), &tls));
  std::shared_ptr<http::Tls::Context> first = tls->Current();
  EXPECT_NE(subject(first).find("O=leaf"), std::string::npos) << subject(first);

  // A certificate replaced without its key: refused, the first stays.
  std::filesystem::copy_file(c.at("next.pem"), cert, std::filesystem::copy_options::overwrite_existing);
  platform::Error err = tls->Reload();
  EXPECT_NE(err.message().find("does not match"), std::string::npos) << err;
  EXPECT_EQ(tls->Current(), first);

  // Both replaced: new connections get the new pair; the context a
  // connection took stays whole while it holds it.
  std::filesystem::copy_file(c.at("next.key"), key, std::filesystem::copy_options::overwrite_existing);
  EXPECT_FALSE(tls->Reload());
  std::shared_ptr<http::Tls::Context> second = tls->Current();
  EXPECT_NE(second, first);
  EXPECT_NE(subject(second).find("O=next"), std::string::npos) << subject(second);
  EXPECT_NE(subject(first).find("O=leaf"), std::string::npos);

  // Files gone: refused, the second stays.
  std::filesystem::remove(key);
  EXPECT_NE(tls->Reload().message().find("cannot read"), std::string::npos);
  EXPECT_EQ(tls->Current(), second);
}

}  // namespace
