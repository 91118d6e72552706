#include "http/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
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

// OpenSSL's reads and writes of a connection: recv and send on the
// stream's socket, whose descriptor is taken at each call (a socket closed
// by a time limit fails them, rather than reach a descriptor that a new
// connection may have been given since).
struct TlsStream::Io {
  static TlsStream& Of(BIO* b) { return *static_cast<TlsStream*>(BIO_get_data(b)); }
  static int Read(BIO* b, char* out, size_t len, size_t* got) {
    TlsStream& s = Of(b);
    BIO_clear_retry_flags(b);
    *got = 0;
    for (;;) {
      const ssize_t n = ::recv(s.sock_.native_handle(), out, len, 0);
      if (n > 0) {
        s.drained_ = static_cast<size_t>(n) < len;
        *got = static_cast<size_t>(n);
        return 1;
      }
      if (n < 0 && errno == EINTR) continue;
      s.drained_ = true;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_read(b);
      return 0;  // the end of the stream, or the socket's error
    }
  }
  static int Write(BIO* b, const char* in, size_t len, size_t* put) {
    TlsStream& s = Of(b);
    BIO_clear_retry_flags(b);
    *put = 0;
    for (;;) {
      const ssize_t n = ::send(s.sock_.native_handle(), in, len, MSG_NOSIGNAL);
      if (n >= 0) {
        *put = static_cast<size_t>(n);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
      return 0;
    }
  }
  // Every write goes out at once: a flush has nothing to do.
  static long Ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static int Create(BIO* b) {
    BIO_set_init(b, 1);
    return 1;
  }
  // Made once, for the life of the process; null when OpenSSL had no memory.
  static BIO_METHOD* Method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* k = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnwick socket");
      if (k && (!BIO_meth_set_read_ex(k, Read) || !BIO_meth_set_write_ex(k, Write) || !BIO_meth_set_ctrl(k, Ctrl) ||
                !BIO_meth_set_create(k, Create))) {
        BIO_meth_free(k);
        k = nullptr;
      }
      return k;
    }();
    return m;
  }
};

namespace {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

// What an OpenSSL call that did not complete means for the connection:
// nothing (wait until the socket is readable), would_block (wait until it
// is writable), or an error that ends it. The thread's error queue is left
// empty.
error_code failure(SSL* ssl) {
  switch (SSL_get_error(ssl, 0)) {
    case SSL_ERROR_WANT_READ:
      return {};
    case SSL_ERROR_WANT_WRITE:
      return asio::error::would_block;
    case SSL_ERROR_ZERO_RETURN:  // the peer's close_notify
      return asio::error::eof;
    default:
      ERR_clear_error();
      return error_code(EPROTO, boost::system::system_category());
  }
}

}  // namespace

// The reads of a receive: SSL_read into a buffer of the thread's spares.
struct TlsStream::Source {
  TlsStream* s;
  Received Read() const {
    Received r;
    try {
      r.chunk = ReadChunks::Mine().Take();
    } catch (const std::bad_alloc&) {
      r.ec = asio::error::no_memory;
      return r;
    }
    size_t n = 0;
    // Only a recv of this read may say the socket is drained: one read
    // served from what OpenSSL held says nothing of what came since.
    s->drained_ = false;
    if (SSL_read_ex(s->ssl_, r.chunk->bytes, ReadChunk::kBytes, &n) == 1) {
      r.bytes = std::string_view(r.chunk->bytes, n);
      return r;
    }
    r.ec = failure(s->ssl_);
    ReadChunks::Mine().Give(std::move(r.chunk));  // (taken just now: there is room)
    return r;
  }
  // A recv of this read gave less than OpenSSL asked for, and OpenSSL
  // holds no bytes of its own: the next receive waits for the socket's
  // next edge.
  bool Drained(const Received& r) const {
    if (r.ec) return r.ec != asio::error::would_block;
    return s->drained_ && !SSL_has_pending(s->ssl_);
  }
};

TlsStream::TlsStream(ConnSocket& sock, Tls::Context& ctx) : sock_(sock) {
  BIO_METHOD* method = Io::Method();
  ssl_ = method ? SSL_new(ctx.native_handle()) : nullptr;
  BIO* bio = ssl_ ? BIO_new(method) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
  SSL_set_read_ahead(ssl_, 1);
  // WriteRest's bytes are a copy of those WriteNow was given.
  SSL_set_mode(ssl_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

asio::awaitable<bool> TlsStream::Handshake() {
  ERR_clear_error();
  for (;;) {
    if (SSL_do_handshake(ssl_) == 1) co_return true;
    const error_code why = failure(ssl_);
    if (why && why != asio::error::would_block) co_return false;
    error_code ec;
    co_await sock_.async_wait(why ? ConnSocket::wait_write : ConnSocket::wait_read,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
  }
}

asio::awaitable<Received> TlsStream::Receive() {
  for (;;) {
    Received r = co_await sock_.ReceiveFrom(Source{this}, asio::use_awaitable);
    if (r.ec != asio::error::would_block) co_return r;
    // OpenSSL has to write before it reads on.
    error_code ec;
    co_await sock_.async_wait(ConnSocket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      r.ec = ec;
      co_return r;
    }
  }
}

size_t TlsStream::WriteNow(std::string_view data, bool* failed) {
  size_t n = 0;
  if (data.empty()) return 0;
  if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) return n;
  const error_code why = failure(ssl_);
  if (why && why != asio::error::would_block) *failed = true;
  wantsRead_ = !why;
  return 0;
}

asio::awaitable<bool> TlsStream::WriteRest(std::string_view data) {
  for (;;) {
    error_code ec;
    co_await sock_.async_wait(wantsRead_ ? ConnSocket::wait_read : ConnSocket::wait_write,
                              asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    bool failed = false;
    if (WriteNow(data, &failed) == data.size()) co_return true;
    if (failed) co_return false;
  }
}

}  // namespace http
