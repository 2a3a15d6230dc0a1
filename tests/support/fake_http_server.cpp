/*
 * Runs a small HTTP/1.1 server on the loopback address, with or without TLS, and makes the
 * certificates it needs. An acceptor thread gives each connection a thread of its own, where
 * serve() reads one request, has answer() record it and choose the reply, writes that and closes.
 * mutex_ guards the routes, the records and the lists of sockets and threads; changed_ wakes both
 * tests waiting for a request count and replies being delayed. Shutdown depends on its order: flag
 * the stop and shut the sockets, join the acceptor, then join the workers.
 */
#include "support/fake_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include "common/wire/http_status.h"

namespace kelvaro::test {
namespace {

struct OpenSslDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using Key = std::unique_ptr<EVP_PKEY, OpenSslDeleter>;
using Certificate = std::unique_ptr<X509, OpenSslDeleter>;
using Bio = std::unique_ptr<BIO, OpenSslDeleter>;
using SslContext = std::unique_ptr<SSL_CTX, OpenSslDeleter>;
using Ssl = std::unique_ptr<SSL, OpenSslDeleter>;

// Takes the oldest error off this thread's OpenSSL queue and adds its text. When the queue is
// empty, as after a plain socket failure, the message is `what` alone.
[[noreturn]] void fail(const std::string& what) {
  std::string detail;
  if (const unsigned long code = ERR_get_error(); code != 0) {
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    detail = std::string(": ") + text;
  }
  throw std::runtime_error("fake HTTP server: " + what + detail);
}

void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "cannot make a key");
  return key;
}

std::string toPem(X509* certificate) {
  const Bio out(BIO_new(BIO_s_mem()));
  check(out && PEM_write_bio_X509(out.get(), certificate) == 1, "cannot write a certificate");
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied into the string
  // before `out` frees it.
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string toPem(EVP_PKEY* key) {
  const Bio out(BIO_new(BIO_s_mem()));
  check(out && PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "cannot write a key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// A certificate for `key` named `commonName`, valid from an hour ago for a day, with `extensions`
// (name, value) and signed by `issuerKey` as `issuer` (itself when null).
Certificate makeCertificate(EVP_PKEY* key, std::string_view commonName, long serial, X509* issuer, EVP_PKEY* issuerKey,
                            const std::vector<std::pair<int, std::string>>& extensions) {
  Certificate certificate(X509_new());
  check(certificate != nullptr, "cannot make a certificate");
  X509* c = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  const std::string cn(commonName);
  // The subject has to be filled in before the issuer is set, because a self-signed certificate
  // copies its issuer from this very name.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The context tells the extension builder where key identifiers come from: "hash" is computed
  // from the subject's public key and "keyid" is taken from the issuer. The public key must
  // therefore be set by now.
  X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "cannot make a certificate extension");
    X509_add_ext(c, extension, -1);
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_EXTENSION_free(extension);
  }
  // Signing comes last because the signature covers all the fields set above; a later change would
  // make it invalid.
  check(X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "cannot sign a certificate");
  return certificate;
}

// Comparing sizes first keeps "Host" from matching "Hostname", and keeps strncasecmp within both
// views, which need not end in a null.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool hasHeader(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& header) { return sameName(header.first, name); });
}

// `target` up to its query, with each %XX decoded.
std::string decodedPath(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  std::string decoded;
  for (size_t i = 0; i < path.size(); ++i) {
    unsigned value = 0;
    // Both characters after the % must be hex digits, which the end pointer proves: "%2F" becomes
    // "/", while "%4g" and a cut-off "%4" at the end stay as they are.
    if (path[i] == '%' && i + 2 < path.size() &&
        std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16).ptr == path.data() + i + 3) {
      decoded += static_cast<char>(value);
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  return decoded;
}

}  // namespace

struct TestCertificateAuthority::Keys {
  Key key;
  Certificate certificate;
  mutable std::mutex mutex;
  // The authority's own certificate has serial 1, so issued ones start at 2.
  mutable long nextSerial = 2;  // guarded by mutex
};

TestCertificateAuthority::TestCertificateAuthority(std::string_view commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = newKey();
  // With no issuer and no issuer key the certificate signs itself. Its subject key identifier is
  // what "keyid" in the issued certificates refers to.
  keys_->certificate = makeCertificate(keys_->key.get(), commonName, 1, nullptr, nullptr,
                                       {{NID_basic_constraints, "critical,CA:TRUE"},
                                        {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                        {NID_subject_key_identifier, "hash"}});
  certificatePem_ = toPem(keys_->certificate.get());
}

TestCertificateAuthority::~TestCertificateAuthority() = default;

TlsIdentity TestCertificateAuthority::Issue(std::string_view altNames, std::string_view usages) const {
  return issue("kelvaro test server",
               {{NID_ext_key_usage, std::string(usages)}, {NID_subject_alt_name, std::string(altNames)}});
}

TlsIdentity TestCertificateAuthority::IssueClient(std::string_view commonName) const {
  return issue(commonName, {{NID_ext_key_usage, "clientAuth"}});
}

TlsIdentity TestCertificateAuthority::issue(std::string_view commonName,
                                            std::vector<std::pair<int, std::string>> extensions) const {
  long serial = 0;
  {
    // The lock covers just the counter, so threads can make keys and sign at the same time and
    // still get different serials.
    std::lock_guard lock(keys_->mutex);
    serial = keys_->nextSerial++;
  }
  const Key key = newKey();
  extensions.insert(extensions.begin(), {{NID_basic_constraints, "critical,CA:FALSE"},
                                         {NID_key_usage, "critical,digitalSignature"},
                                         {NID_authority_key_identifier, "keyid"}});
  const Certificate certificate =
      makeCertificate(key.get(), commonName, serial, keys_->certificate.get(), keys_->key.get(), extensions);
  return {toPem(certificate.get()), toPem(key.get())};
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (sameName(key, name)) values.push_back(value);
  }
  return values;
}

struct FakeHttpServer::Tls {
  explicit Tls(const TlsIdentity& identity) : context(SSL_CTX_new(TLS_server_method())) {
    check(context != nullptr, "cannot make a TLS context");
    const Bio certificateIn(BIO_new_mem_buf(identity.certificatePem.data(), static_cast<int>(identity.certificatePem.size())));
    const Certificate certificate(PEM_read_bio_X509(certificateIn.get(), nullptr, nullptr, nullptr));
    const Bio keyIn(BIO_new_mem_buf(identity.keyPem.data(), static_cast<int>(identity.keyPem.size())));
    const Key key(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
    check(certificate && key, "cannot read the identity");
    // The certificate goes in before the key: OpenSSL then checks the key against it, so a
    // mismatched identity throws here and not at the first handshake.
    check(SSL_CTX_use_certificate(context.get(), certificate.get()) == 1, "cannot use the certificate");
    check(SSL_CTX_use_PrivateKey(context.get(), key.get()) == 1, "cannot use the key");
  }
  // Each context has session ticket keys of its own, so its sessions mean nothing to another.
  SslContext context;
};

FakeHttpServer::FakeHttpServer() : FakeHttpServer(nullptr) {}

FakeHttpServer::FakeHttpServer(const TlsIdentity& identity) : FakeHttpServer(&identity) {}

FakeHttpServer::FakeHttpServer(const TlsIdentity* identity) {
  // The identity is loaded before the socket is opened, so a bad one throws while there is no
  // descriptor to close.
  if (identity) tls_ = std::make_shared<Tls>(*identity);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("cannot open a socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is bound with port 0, which lets the kernel choose, and getsockname then writes
  // the chosen port back into it. pipe2 stands last in the chain, so on failure listenFd_ is the
  // one descriptor to close.
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 128) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    fail("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since acceptLoop() uses the listening socket and the wake pipe at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() {
  {
    const std::scoped_lock lock(mutex_);
    stopping_ = true;
    // Shutting a socket down makes a worker blocked on it return. The descriptor stays open,
    // because closing it is the worker's job at the end of serve().
    for (const int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  const char wake = 1;
  (void)!::write(wakeFds_[1], &wake, 1);
  // Once the acceptor has ended, no thread can be added to workers_, so the list taken below is
  // complete.
  acceptor_.join();
  std::vector<std::thread> workers;
  {
    const std::scoped_lock lock(mutex_);
    // The threads are moved out and joined without the lock, because each worker needs mutex_ to
    // finish serve(); joining under it would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

std::string FakeHttpServer::BaseUrl() const {
  const std::scoped_lock lock(mutex_);
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeHttpServer::ChangeIdentity(const TlsIdentity& identity) {
  // The new context is built outside the lock, and if that throws, the old identity stays.
  // Connections under way keep the old context alive through their own shared pointer.
  auto fresh = std::make_shared<Tls>(identity);
  const std::scoped_lock lock(mutex_);
  tls_ = std::move(fresh);
}

void FakeHttpServer::Reply(const std::string& method, const std::string& path, CannedReply reply) {
  ReplySequence(method, path, {std::move(reply)});
}

void FakeHttpServer::ReplySequence(const std::string& method, const std::string& path,
                                   std::vector<CannedReply> replies) {
  const std::scoped_lock lock(mutex_);
  // Replaces any earlier route for this method and path, handler included, and starts the sequence
  // from its first reply.
  routes_[{method, path}] = Route{std::move(replies), 0, nullptr};
}

void FakeHttpServer::Handle(const std::string& method, const std::string& path, Handler handler) {
  const std::scoped_lock lock(mutex_);
  routes_[{method, path}] = Route{{}, 0, std::move(handler)};
}

void FakeHttpServer::HandleAll(Handler handler) {
  const std::scoped_lock lock(mutex_);
  fallback_ = std::move(handler);
}

CannedReply FakeHttpServer::answer(const RecordedRequest& request) {
  std::unique_lock lock(mutex_);
  // The request is recorded before its reply is made, so WaitForCount can return while the client
  // is still waiting for the answer.
  requests_.push_back(request);
  changed_.notify_all();
  CannedReply reply{404, "no canned reply for " + request.method + " " + request.path, "text/plain"};
  Handler handler = fallback_;
  if (const auto it = routes_.find({request.method, request.path}); it != routes_.end()) {
    Route& route = it->second;
    // A route's handler replaces the fallback even when it is empty, so a route with canned
    // replies never reaches the fallback, and one with an empty sequence gives the 404.
    handler = route.handler;
    if (!route.handler && !route.sequence.empty()) {
      // The index stops at the last reply: with three replies, five requests get numbers 0, 1, 2,
      // 2 and 2.
      reply = route.sequence[std::min(route.next, route.sequence.size() - 1)];
      ++route.next;
    }
  }
  if (handler) {
    // The handler runs as a copy and without the lock, so it can call this server's methods, which
    // take mutex_ themselves, and a slow one doesn't hold up other connections.
    lock.unlock();
    reply = handler(request);
    lock.lock();
  }
  // Waiting releases mutex_, so other requests go on meanwhile. They also notify changed_, and the
  // predicate keeps those wake-ups from ending the delay early.
  if (reply.delay.count() > 0) changed_.wait_for(lock, reply.delay, [this] { return stopping_; });
  return reply;
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  const std::scoped_lock lock(mutex_);
  return requests_;
}

size_t FakeHttpServer::Count(const std::string& method, const std::string& path) const {
  const std::scoped_lock lock(mutex_);
  return static_cast<size_t>(std::ranges::count_if(
      requests_, [&](const RecordedRequest& r) { return r.method == method && r.path == path; }));
}

// Counts from the server's start, not from this call, so it returns at once when `n` requests have
// already come.
bool FakeHttpServer::WaitForCount(const std::string& method, const std::string& path, size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::ranges::count_if(
               requests_, [&](const RecordedRequest& r) { return r.method == method && r.path == path; })) >= n;
  });
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    // A failed poll, for example one interrupted by a signal, is simply tried again.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake byte is never read; the destructor writes it once, and it ends the loop even if a
    // connection is waiting too.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    const std::scoped_lock lock(mutex_);
    // The stop may have been flagged between accept4 and the lock. The destructor has then already
    // gone through openFds_ and would miss this socket, leaving its worker to block until a
    // timeout.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Threads whose connection is over are joined here, so that a long run keeps few of them.
    for (const std::thread::id id : finished_) {
      const auto worker = std::ranges::find(workers_, id, &std::thread::get_id);
      if (worker == workers_.end()) continue;
      // Joining under the lock can't deadlock: a worker enters its id in finished_ as its last
      // step under mutex_, so it needs the mutex no more.
      worker->join();
      workers_.erase(worker);
    }
    finished_.clear();
    openFds_.push_back(fd);
    // mutex_ is held until the thread is in workers_, and serve() needs it to finish, so no id
    // reaches finished_ before its thread is listed.
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHttpServer::serve(int fd) {
  // A client that hangs up while the reply is written must not end the test process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  // Blocks the signal for this thread alone. The plain send below passes MSG_NOSIGNAL, but
  // SSL_write has no such flag and depends on this mask.
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  // Ten seconds for each single read or write, not for the whole exchange. A client that stalls
  // longer makes the call fail, and the thread goes on to its cleanup.
  const timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  std::shared_ptr<Tls> tls;
  {
    const std::scoped_lock lock(mutex_);
    // Holding a share of the context keeps it valid for this connection if ChangeIdentity swaps
    // tls_ in the meantime.
    tls = tls_;
  }
  Ssl ssl;
  bool ok = true;
  if (tls) {
    ssl.reset(SSL_new(tls->context.get()));
    // The handshake runs here, so a slow client holds up its own thread and not the acceptor. If
    // it fails, `ok` skips every step down to the cleanup; the connection has been counted, but no
    // handshake and no request.
    ok = ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1;
    if (ok) {
      ++handshakes_;
      if (SSL_session_reused(ssl.get()) == 1) ++resumed_;
    }
  }
  auto readSome = [&](char* buffer, size_t size) -> long {
    if (ssl) return SSL_read(ssl.get(), buffer, static_cast<int>(size));
    return ::recv(fd, buffer, size, 0);
  };
  auto writeAll = [&](std::string_view data) -> bool {
    while (!data.empty()) {
      // SSL_write takes its length as an int, so each call gets at most 1 MiB. Either call may
      // write less than asked, and the loop goes on from where it stopped.
      const long n = ssl ? SSL_write(ssl.get(), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)))
                         : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  };

  std::string input;
  size_t headEnd = std::string::npos;
  char buffer[16384];
  // Reads until the blank line that ends the head. A head that reaches 64 KiB without one gives
  // up, and the connection is closed with no reply and no record.
  while (ok && (headEnd = input.find("\r\n\r\n")) == std::string::npos && input.size() < (1 << 16)) {
    const long n = readSome(buffer, sizeof buffer);
    if (n <= 0) ok = false;
    else input.append(buffer, static_cast<size_t>(n));
  }
  ok = ok && headEnd != std::string::npos;
  RecordedRequest request;
  size_t contentLength = 0;
  if (ok) {
    std::string_view head(input.data(), headEnd);
    const size_t lineEnd = head.find("\r\n");
    const std::string_view requestLine = head.substr(0, lineEnd);
    const size_t firstSpace = requestLine.find(' ');
    // In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters from
    // 4, "/a?b=1", and its path is "/a".
    const size_t secondSpace = requestLine.find(' ', firstSpace + 1);
    request.method = std::string(requestLine.substr(0, firstSpace));
    request.target = std::string(requestLine.substr(firstSpace + 1, secondSpace - firstSpace - 1));
    request.path = decodedPath(request.target);
    head.remove_prefix(lineEnd == std::string_view::npos ? head.size() : lineEnd + 2);
    while (!head.empty()) {
      const size_t end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      // `head` excludes the blank line, so the last header has no line end after it; the npos case
      // takes the rest and ends the loop.
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string_view name = trim(line.substr(0, colon));
      const std::string_view value = trim(line.substr(colon + 1));
      if (sameName(name, "Content-Length")) std::from_chars(value.data(), value.data() + value.size(), contentLength);
      request.headers.emplace_back(name, value);
    }
    // A client that asks before sending its body is told to go on.
    for (const std::string& expect : request.HeaderValues("Expect")) {
      if (sameName(expect, "100-continue")) ok = writeAll("HTTP/1.1 100 Continue\r\n\r\n");
    }
    // Reads don't stop at the end of the head, so the start of the body may already be in `input`,
    // after the 4 bytes of the blank line. The loop fetches what Content-Length says is still to
    // come; without that header it reads nothing more.
    request.body = input.substr(headEnd + 4);
    while (ok && request.body.size() < contentLength) {
      const long n = readSome(buffer, sizeof buffer);
      if (n <= 0) ok = false;
      else request.body.append(buffer, static_cast<size_t>(n));
    }
  }
  // Only a request whose announced body came in full gets to answer(), so a client that hangs up
  // halfway leaves no record.
  if (ok) {
    const CannedReply reply = answer(request);
    const std::string reason = reply.reason ? *reply.reason : std::string(ReasonPhrase(reply.status));
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (!reply.contentType.empty() && !hasHeader(reply.headers, "Content-Type")) {
      head += "Content-Type: " + reply.contentType + "\r\n";
    }
    // The length covers the repeats: a body of 1000 bytes with repeat 1000 announces 1000000
    // bytes, while the loop below sends the same 1000 over and over.
    head += "Content-Length: " + std::to_string(reply.body.size() * reply.repeat) + "\r\nConnection: close\r\n\r\n";
    ok = writeAll(head);
    for (uint64_t i = 0; ok && i < reply.repeat; ++i) ok = writeAll(reply.body);
  }
  if (ok) {
    // Close gently: say so, then wait for the client to close its side, so that nothing unread
    // turns the close into a reset that could cut the reply short.
    if (ssl) SSL_shutdown(ssl.get());
    ::shutdown(fd, SHUT_WR);
    // Reads the raw socket, even under TLS, because the bytes are thrown away. It ends when the
    // client closes, when the ten seconds run out, or when the destructor shuts the socket down.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  // SSL_set_fd leaves the descriptor with its caller, so freeing the session doesn't close it and
  // the close below is the only one.
  ssl.reset();
  const std::scoped_lock lock(mutex_);
  // The descriptor leaves openFds_ and is closed under one lock. Otherwise the kernel could give
  // its number to a new socket while it was still listed, and the destructor would shut down the
  // wrong one.
  std::erase(openFds_, fd);
  ::close(fd);
  // Tells acceptLoop() that this thread can be joined; a thread can't join itself. Those not
  // collected by a later connection are joined by the destructor.
  finished_.push_back(std::this_thread::get_id());
}

}  // namespace kelvaro::test
