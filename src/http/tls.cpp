#include "http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace http {

namespace {

// The reason of OpenSSL's last error, which names no content of a file;
// the error queue is emptied.
std::string sslReason() {
  const unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return r ? r : "unknown error";
}

platform::Error fileError(const std::string& setting, const std::string& path, const std::string& why) {
  return platform::Error::New(setting + " " + path + ": " + why);
}

// The file can be opened for reading; else the system's reason.
platform::Error readable(const std::string& setting, const std::string& path) {
  if (path.empty()) return platform::Error::New(setting + " is empty");
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return fileError(setting, path, std::string("cannot read: ") + std::strerror(errno));
  std::fclose(f);
  return {};
}

// Never asks for a passphrase: a protected key fails to load.
int noPassphrase(char*, int, int, void*) { return 0; }

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned int inLen,
               void*) {
  static const unsigned char kHttp11[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outLen, kHttp11, sizeof kHttp11 - 1, in, inLen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

platform::Error MakeTlsContext(const TlsFiles& f, std::shared_ptr<Tls::Context>* out) {
  out->reset();
  if (platform::Error err = readable(f.certSetting, f.cert)) return err;
  if (platform::Error err = readable(f.keySetting, f.key)) return err;
  std::shared_ptr<Tls::Context> ctx;
  try {
    ctx = std::make_shared<Tls::Context>(Tls::Context::tls_server);
  } catch (const std::exception& e) {
    return platform::Error::New(std::string("TLS: cannot make a context: ") + e.what());
  }
  SSL_CTX* c = ctx->native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1)
    return platform::Error::New("TLS: cannot limit the protocol versions: " + sslReason());
  SSL_CTX_set_options(c, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_alpn_select_cb(c, selectAlpn, nullptr);
  SSL_CTX_set_default_passwd_cb(c, noPassphrase);
  if (SSL_CTX_use_certificate_chain_file(c, f.cert.c_str()) != 1)
    return fileError(f.certSetting, f.cert, "not a PEM certificate chain (" + sslReason() + ")");
  const std::string mismatch = "does not match the certificate in " + f.certSetting + " " + f.cert;
  if (SSL_CTX_use_PrivateKey_file(c, f.key.c_str(), SSL_FILETYPE_PEM) != 1) {
    // Loading checks the key against the certificate already.
    const unsigned long e = ERR_peek_last_error();
    if (ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return fileError(f.keySetting, f.key, mismatch);
    }
    return fileError(f.keySetting, f.key, "not a PEM private key without a passphrase (" + sslReason() + ")");
  }
  if (SSL_CTX_check_private_key(c) != 1) {
    ERR_clear_error();
    return fileError(f.keySetting, f.key, mismatch);
  }
  *out = std::move(ctx);
  return {};
}

platform::Error Tls::Load(TlsFiles files, std::shared_ptr<Tls>* out) {
  out->reset();
  std::shared_ptr<Context> ctx;
  if (platform::Error err = MakeTlsContext(files, &ctx)) return err;
  std::shared_ptr<Tls> t(new Tls(std::move(files)));
  {
    platform::MutexLock lock(t->mu_);
    t->ctx_ = std::move(ctx);
  }
  *out = std::move(t);
  return {};
}

std::shared_ptr<Tls::Context> Tls::Current() const {
  platform::MutexLock lock(mu_);
  return ctx_;
}

platform::Error Tls::Reload() {
  std::shared_ptr<Context> ctx;
  if (platform::Error err = MakeTlsContext(files_, &ctx)) return err;
  std::shared_ptr<Context> old;
  {
    platform::MutexLock lock(mu_);
    old = std::exchange(ctx_, std::move(ctx));
  }
  return {};  // old goes once the last connection that took it has closed
}

}  // namespace http
