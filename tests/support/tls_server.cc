/*
 * Serves one fixed HTTPS answer on loopback from a background thread, behind a TlsServer facade
 * that forwards every call to Impl. The Impl constructor makes a throwaway key and self-signed
 * certificate, builds the SSL server from them, registers one reply handler and binds a port, and
 * only then starts the listening thread. The destructor stops the server before joining that
 * thread. The reply handler runs on server threads while the test thread reads the request count,
 * so the counter is atomic.
 */
#include "support/tls_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace quelt::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// A P-256 key and a certificate for "127.0.0.1" signed by it, valid for an hour.
std::pair<Key, Cert> self_signed_certificate() {
  // Both calls return null on failure, which the next check turns into an exception.
  Key key(EVP_EC_gen("P-256"));
  Cert cert(X509_new());
  if (!key || !cert) throw std::runtime_error("cannot make a test key");
  // The version field is zero-based: 2 means an X.509 v3 certificate.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    throw std::runtime_error("cannot sign a test certificate");
  }
  return {std::move(key), std::move(cert)};
}

}  // namespace

class TlsServer::Impl {
 public:
  explicit Impl(Answer answer) : answer_(std::move(answer)) {
    auto [key, cert] = self_signed_certificate();
    // The server takes its own references to both.
    server_ = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
    if (!server_->is_valid()) throw std::runtime_error("cannot set up the TLS test server");
    auto reply = [this](const httplib::Request&, httplib::Response& response) {
      ++requests_;
      response.status = answer_.status;
      for (const auto& header : answer_.headers) response.set_header(header.name, header.value);
      response.set_content(answer_.body, "text/plain");
    };
    // The ".*" pattern matches any path, so each GET, POST and PUT request gets the same reply.
    server_->Get(".*", reply);
    server_->Post(".*", reply);
    server_->Put(".*", reply);
    // Returns the chosen port, or a negative value when binding fails.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("cannot bind the TLS test server");
    // The socket listens from the bind on: a client may connect at once.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }

  ~Impl() {
    // stop() makes listen_after_bind() return; joining first would wait forever.
    server_->stop();
    thread_.join();
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::size_t request_count() const { return requests_; }

 private:
  const Answer answer_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::atomic<std::size_t> requests_{0};
  std::thread thread_;
};

TlsServer::TlsServer(Answer answer) : impl_(std::make_unique<Impl>(std::move(answer))) {}
TlsServer::~TlsServer() = default;

std::string TlsServer::url(std::string_view path) const { return impl_->url(path); }
std::size_t TlsServer::request_count() const { return impl_->request_count(); }

}  // namespace quelt::testing
