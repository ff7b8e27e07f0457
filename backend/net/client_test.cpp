// The HTTP and WebSocket clients against servers written here with raw Asio sockets (plain and
// TLS), so that a fault of the client's HTTP stack is not mirrored by the server's. Certificates
// come from the openssl command at test time.
#include "net/client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace net {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
// With this token an awaited operation hands its error code back as a value instead of throwing,
// so a peer that hangs up is ordinary control flow for the servers below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A case that expects a time-out gets a short limit; every other case a long one, so that a busy
// machine cannot turn its expected error into a time-out.
std::chrono::milliseconds limit_for(std::string_view expected) {
  // The expected text itself selects the limit: "timed out after 300 ms" and "no data for 300 ms"
  // give 300 ms, while "answer body exceeds 10 bytes" gives 30 seconds. A new time-out case must
  // therefore spell out "300 ms" or it waits the long limit.
  return expected.find("300 ms") != std::string_view::npos ? 300ms : 30000ms;
}

// ---------------------------------------------------------------------------------------------
// Test certificates: a trusted CA (SSL_CERT_FILE points at it), a certificate for
// localhost/127.0.0.1 and one for another host signed by it, and one for localhost signed by a CA
// nobody trusts.

class Certs {
 public:
  // Writes the openssl inputs and one shell script into a fresh directory, runs the script, and
  // only then points the environment at the new CA. The variables have to be set before the
  // client's TLS context is first created, because that context is built once on first use.
  Certs() {
    char tmpl[] = "/tmp/net-client-test-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array rather than a
    // literal. The member keeps its own copy of the path after the array is gone.
    dir = mkdtemp(tmpl);
    Certs& out = *this;
    std::ofstream(out.file("ca.cnf")) << "[req]\ndistinguished_name=dn\nx509_extensions=ca\n[dn]\n"
                                         "[ca]\nbasicConstraints=critical,CA:TRUE\n"
                                         "keyUsage=critical,keyCertSign,cRLSign\n"
                                         "subjectKeyIdentifier=hash\n";
    // The stream is a temporary destroyed at the end of the statement, so the extension file is
    // flushed and closed before the script reads it.
    auto leaf_ext = [&](const std::string& name, const std::string& san) {
      std::ofstream(out.file(name + ".ext"))
          << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\nsubjectAltName=" << san
          << "\n";
    };
    leaf_ext("good", "DNS:localhost,IP:127.0.0.1");
    leaf_ext("wrong", "DNS:other.invalid");
    leaf_ext("untrusted", "DNS:localhost,IP:127.0.0.1");
    // The keys are written without a passphrase, so openssl does not prompt and server_tls can
    // load them without a password callback.
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // With set -e the first openssl command that fails ends the script with a non-zero status,
    // which the check of std::system below turns into an exception.
    std::string script = "set -e; cd '" + out.dir.string() + "'\n";
    // Both CAs are made before the leaves, whose signing step needs the CA's .pem and .key. Only
    // ca.pem is later named in SSL_CERT_FILE; "other" is just as well formed but stays unknown to
    // the client.
    for (std::string ca : {"ca", "other"}) {
      script += "openssl req -x509 " + key + " -config ca.cnf -keyout " + ca + ".key -out " + ca +
                ".pem -days 2 -subj '/CN=" + ca + " test CA'\n";
    }
    for (auto [leaf, ca] : {std::pair{"good", "ca"}, {"wrong", "ca"}, {"untrusted", "other"}}) {
      script += std::string("openssl req ") + key + " -config ca.cnf -keyout " + leaf +
                ".key -out " + leaf + ".csr -subj /CN=" + leaf + "\n";
      // The alternative names enter the certificate here, through -extfile at signing; the signing
      // request made above does not carry them.
      script += std::string("openssl x509 -req -in ") + leaf + ".csr -CA " + ca + ".pem -CAkey " +
                ca + ".key -CAcreateserial -days 2 -extfile " + leaf + ".ext -out " + leaf +
                ".pem\n";
    }
    std::ofstream(out.file("make.sh")) << script;
    std::string cmd =
        "sh '" + out.file("make.sh").string() + "' >'" + out.file("log").string() + "' 2>&1";
    // When this throws, the object was never fully constructed and its destructor does not run, so
    // the directory with the log stays on disk for the message to point at.
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("openssl failed, see " + out.dir.string());
    setenv("SSL_CERT_FILE", out.file("ca.pem").c_str(), 1);
    // This replaces the system's certificate directory as well. OpenSSL looks certificates up
    // there by hashed file names, which the script does not create, so other.pem lying in the same
    // directory does not become trusted.
    setenv("SSL_CERT_DIR", out.dir.c_str(), 1);
  }
  ~Certs() {
    // The error-code overload keeps a failed clean-up from throwing out of a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // A copy would share the directory, and whichever object died first would delete it under the
  // other.
  Certs(const Certs&) = delete;
  Certs& operator=(const Certs&) = delete;

  std::filesystem::path file(const std::string& name) const { return dir / name; }

 private:
  std::filesystem::path dir;
};

const Certs& certs() {
  // Built on the first call and kept until the process exits, so the openssl run happens once, and
  // a run of plain HTTP tests alone does not need it.
  static const Certs c;
  return c;
}

// Loads the named leaf and its key. Calling certs() here also sets the client's trust variables as
// a side effect, so a test that creates its TLS server before it connects has the right order
// without further set-up.
std::unique_ptr<ssl::context> server_tls(const std::string& name) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(certs().file(name + ".pem").string());
  ctx->use_private_key_file(certs().file(name + ".key").string(), ssl::context::pem);
  return ctx;
}

// ---------------------------------------------------------------------------------------------
// A scriptable server.

std::optional<std::string> header_of(std::string_view head, std::string_view name) {
  // Starting at the first CRLF skips the request line. Each turn reads the line after pos and then
  // moves pos to that line's own CRLF; the blank line that ends the head yields an empty line with
  // no colon, after which pos + 2 equals the size and the loop stops.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2, end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end - start);
    std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length first makes this a whole-name match
    // and keeps std::equal inside the line. Looking for "Host" in "X-Host: a" finds the colon at
    // 6, not 4, and moves on. The first matching field wins.
    if (colon == name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = end;
  }
  return std::nullopt;
}

// A request as the server received it, with its place in the server's numbering: the second
// request on the first connection has connection 1 and index 2. Tests use the pair to tell a
// reused connection from a new one.
struct Seen {
  std::string head;  // request line and header fields
  std::string body;
  int connection = 0;  // 1 for the first connection that brought a request
  int index = 0;       // 1 for the first request on its connection
  std::string line() const { return head.substr(0, head.find("\r\n")); }
  std::optional<std::string> header(std::string_view name) const { return header_of(head, name); }
  std::string path() const {
    // The path is what lies between the first and last space of the request line, query included.
    // For "GET /b?x=1 HTTP/1.1" the spaces are at 3 and 10, so six characters from 4 are taken:
    // "/b?x=1".
    auto l = line();
    auto a = l.find(' '), b = l.rfind(' ');
    return l.substr(a + 1, b - a - 1);
  }
};

// One byte stream, plain or TLS, so that the same handler can serve both. Subclasses supply raw
// reads and writes; the base buffers what was read, which lets HTTP requests and WebSocket frames
// be cut from one stream regardless of how the bytes arrive.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual awaitable<std::size_t> read_some(asio::mutable_buffer b) = 0;  // 0: closed
  virtual awaitable<bool> write(std::string data) = 0;
  virtual void close() = 0;
  std::string sni;

  // Returns exactly n bytes and leaves anything beyond them buffered for the next call. Zero bytes
  // succeed at once without touching the socket; a peer that closes too early gives nullopt.
  awaitable<std::optional<std::string>> read_exact(std::size_t n) {
    while (buffered_.size() < n) {
      if (!co_await fill()) co_return std::nullopt;
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    co_return out;
  }

  // Reads up to the blank line, then as many body bytes as Content-Length says. Bytes that follow
  // stay in the buffer, so WebSocket frames arriving together with the handshake are still there
  // for read_exact.
  awaitable<std::optional<Seen>> read_request() {
    std::size_t end;
    // The search covers the whole buffer after each read, so a blank line split across two reads
    // is still found.
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos) {
      if (!co_await fill()) co_return std::nullopt;
    }
    Seen s;
    s.head = buffered_.substr(0, end + 4);
    buffered_.erase(0, end + 4);
    auto length = header_of(s.head, "Content-Length");
    // A request without Content-Length is taken to have no body; read_exact(0) then returns an
    // empty string immediately instead of waiting for more data.
    auto body = co_await read_exact(length ? std::stoul(*length) : 0);
    if (!body) co_return std::nullopt;
    s.body = std::move(*body);
    co_return s;
  }

 private:
  awaitable<bool> fill() {
    char tmp[4096];
    // At most 4096 bytes come in per turn, so longer requests go round the callers' loops several
    // times. A result of 0 appends nothing and reports the end.
    std::size_t n = co_await read_some(asio::buffer(tmp));
    buffered_.append(tmp, n);
    co_return n > 0;
  }
  std::string buffered_;
};

// Binds Peer to a concrete Asio stream: a bare TCP socket, or a TLS stream over one. The stream is
// public because serve must run the TLS handshake on it before the first request is read.
template <class Stream>
class StreamPeer final : public Peer {
 public:
  template <class... Args>
  explicit StreamPeer(Args&&... args) : s(std::forward<Args>(args)...) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer b) override {
    auto [ec, n] = co_await s.async_read_some(b, kTuple);
    // End of stream and real errors both become 0, the one signal fill() knows for "no more
    // bytes".
    co_return ec ? 0 : n;
  }
  // The data is taken by value so that the coroutine's frame owns the bytes while the write is
  // suspended; a view of a caller's temporary could dangle.
  awaitable<bool> write(std::string data) override {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kTuple);
    (void)n;
    co_return !ec;
  }
  void close() override {
    boost::system::error_code ec;
    // Closes the TCP socket directly in both cases. Under TLS no closing alert is sent first, so
    // the client sees the connection simply end.
    s.lowest_layer().close(ec);
  }
  Stream s;
};

// Set once; any number of tasks wait for it.
class Event {
 public:
  // The timer is set to the end of time, so a wait on it completes only when set() cancels it.
  explicit Event(asio::io_context& ctx) : timer_(ctx, asio::steady_timer::time_point::max()) {}
  awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(kTuple);
  }
  // Cancelling ends the pending waits with an error code, which the tuple token returns as a
  // value; the waiters then find set_ true and leave their loop. A wait started after this returns
  // at once, and calling it again changes nothing.
  void set() {
    set_ = true;
    timer_.cancel();
  }
  bool is_set() const { return set_; }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

// Builds a whole answer with a matching Content-Length. The extra fields go in as they are, so
// each must end with its own CRLF. The fixed reason phrase "Whatever" is relied on by the test
// that checks ClientResponse::reason.
std::string answer(int status, std::string_view body, std::string_view fields = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Whatever\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         std::string(fields) + "\r\n" + std::string(body);
}

// Accepts on a free loopback port and feeds each connection's requests to the handler. Everything
// the tasks touch lives in a shared State that they hold too, because the tasks can still be
// suspended in the loop when the TestServer object is destroyed.
class TestServer {
 public:
  // Answers one request; false closes the connection afterwards.
  using Handler = std::function<awaitable<bool>(Peer&, const Seen&)>;

  TestServer(asio::io_context& ctx, Handler handler, std::unique_ptr<ssl::context> tls = nullptr)
      : st_(std::make_shared<State>(ctx, std::move(handler), std::move(tls))) {
    // The acceptor already listens once State is built, so a client may connect before this task
    // has run; the connection waits until the test next runs the loop.
    asio::co_spawn(ctx, accept_loop(st_), asio::detached);
  }
  // Tasks that resume later find the state and stop.
  ~TestServer() {
    // The flag is what the suspended tasks check when they resume, since they outlive this object.
    // Closing the acceptor ends the pending accept, and accept_loop then returns.
    st_->stopped = true;
    st_->acceptor.close();
  }

  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(st_->tls ? "https://" : "http://") + authority(host) + std::string(path);
  }
  std::string ws_url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return std::string(st_->tls ? "wss://" : "ws://") + authority(host) + std::string(path);
  }
  std::string authority(std::string_view host = "127.0.0.1") const {
    // The port was requested as 0, so the number the system picked has to be read back from the
    // acceptor.
    return std::string(host) + ":" + std::to_string(st_->acceptor.local_endpoint().port());
  }

  // Connections that brought at least one request, and those of them closed. Another test run
  // in parallel may connect to this port, taken for its own closed one; such a stray connection
  // sends no request and is not counted.
  int accepted() const { return st_->used; }
  int closed() const { return st_->closed; }
  const std::vector<Seen>& seen() const { return st_->seen; }
  const std::vector<std::string>& sni() const { return st_->sni; }

 private:
  struct State {
    State(asio::io_context& c, Handler h, std::unique_ptr<ssl::context> t)
        : ctx(c),
          acceptor(c, {asio::ip::make_address("127.0.0.1"), 0}),
          handler(std::move(h)),
          tls(std::move(t)) {}
    asio::io_context& ctx;
    tcp::acceptor acceptor;
    Handler handler;
    std::unique_ptr<ssl::context> tls;
    bool stopped = false;
    int used = 0;
    int closed = 0;
    std::vector<Seen> seen;
    std::vector<std::string> sni;
  };

  // Static and given the state by value: the coroutine's frame keeps its own shared_ptr and holds
  // no pointer to the TestServer.
  static awaitable<void> accept_loop(std::shared_ptr<State> st) {
    for (;;) {
      auto [ec, sock] = co_await st->acceptor.async_accept(kTuple);
      if (ec || st->stopped) co_return;
      // Each connection runs as its own task, so a handler that stalls on one does not stop others
      // from being accepted and served.
      asio::co_spawn(st->ctx, serve(st, std::move(sock)), asio::detached);
    }
  }

  // Runs one connection from the optional TLS handshake through its requests until the peer
  // closes, the handler returns false or the server is stopped. Connections that fail the
  // handshake or bring no request leave both counters untouched.
  static awaitable<void> serve(std::shared_ptr<State> st, tcp::socket sock) {
    std::unique_ptr<Peer> peer;
    int connection = 0;  // numbered at its first request
    if (st->tls) {
      auto p = std::make_unique<StreamPeer<ssl::stream<tcp::socket>>>(std::move(sock), *st->tls);
      auto [ec] = co_await p->s.async_handshake(ssl::stream_base::server, kTuple);
      if (ec || st->stopped) co_return;
      // The result is null when the client sent no server name, as for a URL with an IP address;
      // that is recorded as an empty string. An entry is added only after a successful handshake,
      // so a client that rejects the certificate leaves none.
      const char* name = SSL_get_servername(p->s.native_handle(), TLSEXT_NAMETYPE_host_name);
      st->sni.push_back(name ? name : "");
      peer = std::move(p);
    } else {
      peer = std::make_unique<StreamPeer<tcp::socket>>(std::move(sock));
    }
    for (int index = 1;; ++index) {
      auto req = co_await peer->read_request();
      // The handlers often capture a test's locals by reference, and those may be gone once the
      // server is. The stopped flag is therefore checked after the wait and before the handler is
      // called.
      if (!req || st->stopped) break;
      if (connection == 0) connection = ++st->used;
      req->connection = connection;
      req->index = index;
      // Recorded before the handler runs, so a request that is never answered still shows up in
      // seen().
      st->seen.push_back(*req);
      if (!co_await st->handler(*peer, *req) || st->stopped) break;
    }
    peer->close();
    // Counted after the socket is closed, so a test that waits for closed() == 1 knows the close
    // has already been issued.
    if (connection != 0) ++st->closed;
  }

  std::shared_ptr<State> st_;
};

// A handler that sends the same raw bytes for any request. The captures are copies held by the
// closure, not by the coroutine's frame; that works because State stores the handler for as long
// as a connection's task can run it.
TestServer::Handler reply(std::string raw, bool keep = true) {
  return [raw, keep](Peer& p, const Seen&) -> awaitable<bool> {
    co_await p.write(raw);
    co_return keep;
  };
}

// ---------------------------------------------------------------------------------------------

class ClientTest : public ::testing::Test {
 protected:
  // Runs the loop until `body` ends; the servers' tasks stay suspended in between.
  void run(std::function<awaitable<void>()> body) {
    std::exception_ptr error;
    bool finished = false;
    // The previous run ended with stop(), and a stopped io_context returns from run() immediately
    // until it is restarted.
    ctx.restart();
    asio::co_spawn(ctx, body(), [&](std::exception_ptr e) {
      error = e;
      finished = true;
      // The servers' pending accepts and reads count as work, so run() would not return by itself
      // when the test's body has ended.
      ctx.stop();
    });
    ctx.run();
    ASSERT_TRUE(finished);
    // The exception is carried out of the completion handler and thrown again here, so callers
    // such as fetch_error can catch a ClientError with an ordinary try block.
    if (error) std::rethrow_exception(error);
  }
  // Runs the loop until `done` holds.
  void run_until(const std::function<bool()>& done) {
    // Handlers run one at a time and the condition is looked at between them. There is no time
    // limit: the condition must be one that pending work will make true.
    ctx.restart();
    while (!done()) ctx.run_one();
  }

  ClientResponse fetch(ClientRequest req) {
    ClientResponse res;
    run([&]() -> awaitable<void> { res = co_await client->fetch(std::move(req)); });
    return res;
  }
  ClientError fetch_error(ClientRequest req) {
    try {
      fetch(std::move(req));
    } catch (const ClientError& e) {
      return e;
    }
    // Recording a failure instead of throwing lets the caller's remaining checks run against an
    // empty error. Exceptions of other types are not caught and fail the test themselves.
    ADD_FAILURE() << "no ClientError";
    return ClientError("");
  }
  static ClientRequest get(std::string url) {
    ClientRequest r;
    r.url = std::move(url);
    return r;
  }

  asio::io_context ctx;
  // Declared after ctx and so destroyed before it: the client's pooled sockets must go while the
  // io_context they belong to still exists.
  std::unique_ptr<HttpClient> client = std::make_unique<HttpClient>();
};

// ---------------------------------------------------------------------------------------------
// Plain HTTP.

TEST_F(ClientTest, SendsTheRequestAndReadsTheAnswer) {
  // The reply field is sent twice to show how duplicates are kept: get() returns the first, "yes",
  // while items() lists Content-Length and both fields in order, three in all, with "again" at
  // index 2.
  TestServer server(ctx, reply(answer(201, "{\"ok\":true}", "X-Reply: yes\r\nX-Reply: again\r\n")));
  ClientRequest req;
  req.method = "POST";
  // The escapes must reach the server unchanged and the fragment must not reach it at all.
  req.url = server.url("/p/a%20b?x=1&y=%C3%A9#fragment");
  req.headers.set("Authorization", "Bearer tok");
  req.headers.set("Content-Type", "application/json");
  req.body = "{\"a\":1}";
  auto res = fetch(req);

  ASSERT_EQ(server.seen().size(), 1u);
  const Seen& s = server.seen()[0];
  EXPECT_EQ(s.line(), "POST /p/a%20b?x=1&y=%C3%A9 HTTP/1.1");
  EXPECT_EQ(s.header("Host"), server.authority());
  EXPECT_EQ(s.header("Authorization"), "Bearer tok");
  EXPECT_EQ(s.header("Content-Type"), "application/json");
  // The request set no length itself; the client derives 7 from the body {"a":1}.
  EXPECT_EQ(s.header("Content-Length"), "7");
  EXPECT_EQ(s.body, "{\"a\":1}");

  EXPECT_EQ(res.status, 201);
  EXPECT_TRUE(res.ok());
  EXPECT_EQ(res.headers.get("x-reply"), "yes");
  ASSERT_EQ(res.headers.items().size(), 3u);
  EXPECT_EQ(res.headers.items()[2].second, "again");
  EXPECT_EQ(res.json().as_object().at("ok").as_bool(), true);

  ClientResponse not_json;
  // A failed parse must not quote the body, which could hold private data.
  not_json.body = "secret <html>";
  try {
    not_json.json();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
  }
}

// A body of pieces: bytes around a file that is larger than one read, sent whole with its
// length; a file that cannot be read fails the request before anything is sent.
TEST_F(ClientTest, SendsABodyFromBytesAndFiles) {
  // The process id keeps test processes that run in parallel out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("halvo-client-body-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string content(200'000, '\0');
  // The bytes repeat every 251 positions. Since no power of two is a multiple of 251, a read block
  // that is skipped or sent twice shifts the pattern and the comparison fails.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
  std::ofstream(dir / "audio.wav", std::ios::binary) << content;

  TestServer server(ctx, reply(answer(200, "{}")));
  ClientRequest req;
  req.method = "POST";
  req.url = server.url("/upload");
  // Set on purpose next to the pieces: the pieces must win and this text must not be sent.
  req.body = "ignored";
  req.body_pieces = {{"--head\r\n", {}}, {{}, dir / "audio.wav"}, {"\r\n--tail--\r\n", {}}};
  EXPECT_EQ(fetch(req).status, 200);
  ASSERT_EQ(server.seen().size(), 1u);
  const std::string want = "--head\r\n" + content + "\r\n--tail--\r\n";
  // The length covers all three pieces: 8 bytes before the file, 200,000 from it and 12 after,
  // 200,020 in total.
  EXPECT_EQ(server.seen()[0].header("Content-Length"), std::to_string(want.size()));
  // A plain truth check, so that a mismatch does not print two bodies of 200 KB.
  EXPECT_TRUE(server.seen()[0].body == want);

  req.body_pieces[1].file = dir / "missing.wav";
  EXPECT_THAT(fetch_error(req).what(), HasSubstr("cannot read the body file"));
  // The count is unchanged, so the request with the missing file never reached the server as a
  // request, not even its head.
  EXPECT_EQ(server.seen().size(), 1u);
  std::filesystem::remove_all(dir);
}

TEST_F(ClientTest, ReadsEveryAnswerFraming) {
  struct Case {
    std::string name;
    std::string method;
    std::string raw;  // written in pieces split at '|'
    int status;
    std::string body;
  };
  // The rows cover the ways an answer's end is determined: by length, by chunks (with an
  // extension, a trailer field, and the hex size 1A for 26 letters), by closing, and by having no
  // body. The HEAD row announces 99 bytes that never come, so a client that waited for them would
  // time out.
  const std::vector<Case> cases = {
      {"content-length", "GET", answer(200, "hello"), 200, "hello"},
      {"chunked", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n|6\r\n "
       "world\r\n0\r\nX-T: 1\r\n\r\n",
       200, "hello world"},
      {"chunked, hex sizes", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n|0\r\n\r\n",
       200, "abcdefghijklmnopqrstuvwxyz"},
      {"until close", "GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nto the| end", 200,
       "to the end"},
      {"no content", "GET", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"head", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n", 200, ""},
      {"error answer", "GET", answer(404, "{\"detail\":\"Not Found\"}"), 404,
       "{\"detail\":\"Not Found\"}"},
      {"server error", "POST", answer(503, "busy"), 503, "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ctx, [&](Peer& p, const Seen&) -> awaitable<bool> {
      for (std::size_t start = 0; start <= c.raw.size();) {
        // Without a further bar, find gives npos and min turns that into the end of the string, so
        // the last piece is written and start then passes the size. "to the| end" goes out in two
        // writes; text without a bar goes out in one.
        std::size_t bar = std::min(c.raw.find('|', start), c.raw.size());
        co_await p.write(c.raw.substr(start, bar - start));
        start = bar + 1;
      }
      // For this row the close is itself the end of the body; the others keep the connection open,
      // so the client must find the end from the framing.
      co_return c.name != "until close";
    });
    ClientRequest req = get(server.url("/"));
    req.method = c.method;
    auto res = fetch(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(res.ok(), c.status < 300);
  }
}

TEST_F(ClientTest, ReusesKeepAliveConnections) {
  struct Case {
    std::string name;
    std::string raw;
    int connections;  // after three requests
  };
  const Case cases[] = {
      {"keep-alive", answer(200, "x"), 1},
      {"connection: close", answer(200, "x", "Connection: close\r\n"), 3},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server hangs up after an answer exactly in the rows that expect a new connection per
    // request, as those answers announce.
    TestServer server(ctx, reply(c.raw, c.connections == 1));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(fetch(get(server.url("/"))).body, "x");
    EXPECT_EQ(server.accepted(), c.connections);
    client->close_idle();
  }

  TestServer server(ctx, reply(answer(200, "x")));
  fetch(get(server.url("/")));
  client->close_idle();
  fetch(get(server.url("/")));
  EXPECT_EQ(server.accepted(), 2) << "close_idle dropped the pooled connection";

  // Two requests in flight at once need two connections, and both are kept.
  TestServer both(ctx, reply(answer(200, "x")));
  run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // The operator runs both fetches at once on the loop, so neither connection is free for the
    // other request. The two sequential fetches after it must then find a pooled one, leaving the
    // total at 2.
    co_await (client->fetch(get(both.url("/"))) && client->fetch(get(both.url("/"))));
  });
  fetch(get(both.url("/")));
  fetch(get(both.url("/")));
  EXPECT_EQ(both.accepted(), 2);
}

// A pooled connection can die without the client knowing. If the server closes it on receiving a
// request, only an idempotent method may be sent again, as a POST might have been acted on. If it
// closed while idle, a POST succeeds too, on a new connection.
TEST_F(ClientTest, StalePooledConnections) {
  struct Case {
    std::string name;
    std::string method;
    bool closed_while_idle;  // else it closes on receiving the next request
    bool succeeds;
  };
  const Case cases[] = {
      {"closed on next request, GET retried", "GET", false, true},
      {"closed on next request, DELETE retried", "DELETE", false, true},
      {"closed on next request, POST not retried", "POST", false, false},
      {"closed while idle, GET", "GET", true, true},
      {"closed while idle, POST", "POST", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ctx, [&](Peer& p, const Seen& s) -> awaitable<bool> {
      // The second request on the first connection gets no byte of answer, which is the case where
      // a retry is allowed. The retry arrives as connection 2 and is answered normally.
      if (s.connection == 1 && s.index == 2) co_return false;  // hangs up unanswered
      co_await p.write(answer(200, "ok"));
      // Hangs up after a normal answer that did not announce it, so the client has put the
      // connection in its pool by then.
      co_return !(c.closed_while_idle && s.connection == 1);
    });
    fetch(get(server.url("/")));
    // Lets the loop run until the server's close has happened; otherwise the next request could be
    // sent while the connection is still open and test the other case.
    if (c.closed_while_idle) run_until([&] { return server.closed() == 1; });
    ClientRequest req = get(server.url("/again"));
    req.method = c.method;
    req.body = c.method == "POST" ? "{}" : "";
    if (c.succeeds) {
      EXPECT_EQ(fetch(req).body, "ok");
      EXPECT_EQ(server.accepted(), 2);
    } else {
      EXPECT_THAT(fetch_error(req).what(),
                  HasSubstr("the server closed the connection before the answer ended"));
    }
    client->close_idle();
  }
}

TEST_F(ClientTest, StalledServerTimesOut) {
  // Nothing sets this event, so a handler that waits on it stalls for the rest of the test with
  // its connection open.
  Event never(ctx);
  struct Case {
    std::string name;
    std::string sent;  // before stalling
  };
  const Case cases[] = {
      {"no answer", ""},
      {"half a header", "HTTP/1.1 200 OK\r\nContent-"},
      {"half a body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"},
      {"half a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nhalf\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ctx, [&](Peer& p, const Seen&) -> awaitable<bool> {
      if (!c.sent.empty()) co_await p.write(c.sent);
      co_await never.wait();
      co_return false;
    });
    ClientRequest req = get(server.url("/"));
    // One limit covers the whole request, so it must fire in whichever phase the server stalls:
    // before the header, inside it, or inside the body.
    req.timeout = 300ms;
    auto e = fetch_error(req);
    EXPECT_TRUE(e.timed_out);
    EXPECT_THAT(e.what(), HasSubstr("timed out after 300 ms"));
  }
}

TEST_F(ClientTest, SizeLimits) {
  // 70 × 1024 letters are 71,680 bytes, past the header limit of 65,536.
  const std::string big_header = "X-Big: " + std::string(70 * 1024, 'h') + "\r\n";
  struct Case {
    std::string name;
    std::string raw;
    std::size_t max_body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"body at the limit", answer(200, "0123456789"), 10, ""},
      {"content-length over the limit", answer(200, "0123456789x"), 10,
       "answer body exceeds 10 bytes"},
      {"chunked over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\n012345\r\n6\r\n678901\r\n0\r\n\r\n",
       10, "answer body exceeds 10 bytes"},
      {"until close over the limit", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n0123456789x", 10,
       "answer body exceeds 10 bytes"},
      {"error answer over the limit", answer(500, std::string(100, 'e')), 10,
       "answer body exceeds 10 bytes"},
      {"header over the limit", answer(200, "x", big_header), 1000,
       "answer header exceeds 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server closes after its answer, which is what ends the body that has no length or
    // chunks.
    TestServer server(ctx, reply(c.raw, false));
    ClientRequest req = get(server.url("/"));
    // The header row allows 1000 bytes for a body of one, so only the header limit can refuse it.
    // In the chunked row the chunks of 6 are each under 10 and only their sum of 12 is over, so
    // the limit has to be applied to the running total.
    req.max_body_bytes = c.max_body;
    if (c.error.empty()) {
      EXPECT_EQ(fetch(req).body.size(), c.max_body);
    } else {
      EXPECT_THAT(fetch_error(req).what(), HasSubstr(c.error));
    }
  }
}

TEST_F(ClientTest, Redirects) {
  // The handler needs the server's own port for its Location fields, so the pointer is declared
  // first and captured by reference; it is set well before a request can arrive.
  std::unique_ptr<TestServer> server;
  server = std::make_unique<TestServer>(ctx, [&](Peer& p, const Seen& s) -> awaitable<bool> {
    std::string path = s.path();
    if (path == "/a") {
      co_await p.write(answer(302, "", "Location: /b?x=1\r\n"));
    } else if (path == "/b?x=1") {
      co_await p.write(answer(200, "final"));
    } else if (path == "/loop") {
      // A relative target: resolved against /loop it leads back to /loop, so the chain does not
      // end by itself.
      co_await p.write(answer(307, "", "Location: loop\r\n"));
    } else if (path == "/cross") {
      co_await p.write(
          answer(301, "", "Location: " + server->url("/landing", "localhost") + "\r\n"));
    } else if (path == "/same") {
      co_await p.write(answer(308, "", "Location: " + server->url("/landing") + "\r\n"));
    } else {
      co_await p.write(answer(200, "landed"));
    }
    co_return true;
  });
  // Status 0 marks a row that expects an error. With two redirects allowed, /loop is asked for
  // three times and the third 307 fails the request.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int max_redirects;
    int status;
    std::string body;  // or the error
    bool auth_kept;    // on the last request
  };
  const Case cases[] = {
      {"not asked", "GET", "/a", 0, 302, "", true},
      {"followed", "GET", "/a", 3, 200, "final", true},
      {"HEAD followed", "HEAD", "/a", 3, 200, "", true},
      {"POST not followed", "POST", "/a", 3, 302, "", true},
      {"too many", "GET", "/loop", 2, 0, "too many redirects (2)", true},
      {"same origin keeps credentials", "GET", "/same", 1, 200, "landed", true},
      {"other origin drops credentials", "GET", "/cross", 1, 200, "landed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = get(server->url(c.path));
    req.method = c.method;
    req.max_redirects = c.max_redirects;
    req.headers.set("Authorization", "Bearer tok");
    req.headers.set("Cookie", "s=1");
    if (c.status == 0) {
      EXPECT_THAT(fetch_error(req).what(), HasSubstr(c.body));
      continue;
    }
    auto res = fetch(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(server->seen().back().header("Authorization").has_value(), c.auth_kept);
    EXPECT_EQ(server->seen().back().header("Cookie").has_value(), c.auth_kept);
  }
}

TEST_F(ClientTest, ErrorTextsHoldNoSecrets) {
  // A port that nobody listens on.
  tcp::acceptor probe(ctx, {asio::ip::make_address("127.0.0.1"), 0});
  // Binding to port 0 and closing again gives a port number that was free a moment ago, so
  // connecting to it should be refused.
  const std::string closed_port = std::to_string(probe.local_endpoint().port());
  probe.close();
  Event never(ctx);
  TestServer stall(ctx, [&](Peer&, const Seen&) -> awaitable<bool> {
    co_await never.wait();
    co_return false;
  });
  TestServer garbage(ctx, reply("SECRET-2 nonsense\r\n\r\n", false));
  TestServer big(ctx, reply(answer(200, std::string(100, 'b')), false));
  TestServer cut(ctx, reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nSECRET", false));

  struct Case {
    std::string name;
    std::string url;
    std::string fragment;
  };
  // The secrets are numbered by place: 1 in the query, 2 in the answer, 3 in a header, 4 in the
  // body and 5 in the path. A message that leaks one thus shows where it came from.
  const std::string q = "/botSECRET-5/send?token=SECRET-1";
  const Case cases[] = {
      {"refused", "http://127.0.0.1:" + closed_port + q, "connect failed"},
      {"time-out", stall.url(q), "timed out after 300 ms"},
      {"malformed answer", garbage.url(q), "malformed answer"},
      {"too large", big.url(q), "answer body exceeds 10 bytes"},
      {"cut short", cut.url(q), "the server closed the connection before the answer ended"},
      {"invalid URL", "http://[bad" + q, "invalid URL"},
      {"unsupported scheme", "ftp://h" + q, "unsupported URL scheme \"ftp\""},
      {"no host", "http://" + q, "URL has no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = get(c.url);
    req.method = "PUT";
    req.timeout = limit_for(c.fragment);
    // Small enough for the 100-byte answer to fail, yet equal to the cut-short answer's announced
    // length, so that one passes the limit and fails on the missing four bytes instead.
    req.max_body_bytes = 10;
    req.headers.set("Authorization", "Bearer SECRET-3");
    req.body = "SECRET-4";
    std::string what = fetch_error(req).what();
    EXPECT_THAT(what, HasSubstr(c.fragment));
    EXPECT_THAT(what, Not(HasSubstr("SECRET")));
    EXPECT_THAT(what, Not(HasSubstr("token")));
  }
}

// ---------------------------------------------------------------------------------------------
// Streams.

TEST_F(ClientTest, StreamsPiecesAsTheyArrive) {
  struct Case {
    std::string name;
    std::string head;
    std::vector<std::string> first, rest;  // written before / after the first event is seen
    bool tls = false;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The pieces are cut in the middle of lines and events: the first two carry "data: on" and "e",
  // a blank line and "da", which completes event "one" and begins the next. In the
  // length-delimited row the pieces are 8, 5, 13, 7 and 2 bytes, 35 together.
  const Case cases[] = {
      {"chunked SSE",
       chunked,
       {"8\r\ndata: on\r\n", "5\r\ne\n\nda\r\n"},
       {"d\r\nta: two\n\ndata\r\n", "7\r\n: three\r\n", "2\r\n\n\n\r\n0\r\n\r\n"}},
      {"length-delimited SSE",
       "HTTP/1.1 200 OK\r\nContent-Length: 35\r\n\r\n",
       {"data: on", "e\n\nda"},
       {"ta: two\n\ndata", ": three", "\n\n"}},
      {"chunked SSE over TLS",
       chunked,
       {"8\r\ndata: on\r\n", "5\r\ne\n\nda\r\n"},
       {"d\r\nta: two\n\ndata\r\n", "7\r\n: three\r\n", "2\r\n\n\n\r\n0\r\n\r\n"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Event first_seen(ctx);
    TestServer server(
        ctx,
        [&](Peer& p, const Seen&) -> awaitable<bool> {
          co_await p.write(c.head);
          for (const auto& piece : c.first) co_await p.write(piece);
          co_await first_seen.wait();  // never set unless the client delivers before the end
          for (const auto& piece : c.rest) co_await p.write(piece);
          co_return true;
        },
        c.tls ? server_tls("good") : nullptr);
    SseParser parser;
    std::vector<std::string> data;
    ClientResponse res;
    run([&]() -> awaitable<void> {
      // The server holds the rest back until the sink has seen the first event. A client that
      // collected the body before delivering it would deadlock with the server, and the
      // five-second idle limit would end that with an error.
      res = co_await client->fetch_stream(
          get(server.url("/events")),
          [&](std::string_view piece) -> awaitable<bool> {
            for (auto& e : parser.feed(piece)) data.push_back(e.data);
            if (!data.empty()) first_seen.set();
            co_return true;
          },
          5s);
    });
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "");
    EXPECT_THAT(data, ::testing::ElementsAre("one", "two", "three"));
    // The event is already set, so this second request gets the whole stream without a pause and
    // reads it as an ordinary body. It also shows that the final chunk or byte was consumed before
    // the connection went back to the pool.
    fetch(get(server.url("/again")));
    EXPECT_EQ(server.accepted(), 1) << "a stream read to its end leaves the connection reusable";
    client->close_idle();
  }
}

TEST_F(ClientTest, StreamOutcomes) {
  Event never(ctx);
  const std::string one = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n";
  struct Case {
    std::string name;
    std::string sent;
    bool stall;           // after sending
    bool sink_continues;  // else the sink stops after the first piece
    int status;
    std::string body;   // of the response
    std::string error;  // empty: no error
    std::size_t pieces;
    bool reused;  // the connection serves the next request
    bool head;    // the head sink saw the answer's head (before any piece)
  };
  // Non-2xx answers are returned whole and touch neither sink. A connection may be reused only if
  // its answer was read to the end; after a stop, a time-out or an oversized body, unread bytes
  // could be mistaken for the next answer.
  const Case cases[] = {
      {"error answer read whole", answer(500, "{\"d\":1}"), false, true, 500, "{\"d\":1}", "", 0,
       true, false},
      {"redirect answer read whole", answer(302, "moved", "Location: /x\r\n"), false, true, 302,
       "moved", "", 0, true, false},
      {"sink stops", one, true, false, 200, "", "", 1, false, true},
      {"idle time-out", one, true, true, 0, "", "no data for 300 ms", 1, false, true},
      {"no header in time", "", true, true, 0, "", "timed out after 300 ms", 0, false, false},
      {"error answer too large", answer(500, std::string(100, 'e')), false, true, 0, "",
       "answer body exceeds 10 bytes", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(ctx, [&](Peer& p, const Seen& s) -> awaitable<bool> {
      if (s.path() == "/plain") {
        co_await p.write(answer(200, "plain"));
        co_return true;
      }
      if (!c.sent.empty()) co_await p.write(c.sent);
      if (c.stall) co_await never.wait();
      co_return true;
    });
    ClientRequest req = get(server.url("/stream"));
    req.timeout = limit_for(c.error);
    // Admits the 7-byte and 5-byte error bodies and refuses the one of 100.
    req.max_body_bytes = 10;
    std::size_t pieces = 0;
    std::vector<std::string> heads;  // the head's status and Transfer-Encoding, and when seen
    ChunkSink sink = [&](std::string_view) -> awaitable<bool> {
      ++pieces;
      co_return c.sink_continues;
    };
    // The piece count is put into the recorded text, so "200 chunked after 0 pieces" checks in one
    // comparison that the head came once and before any data.
    const HeadSink on_head = [&](const ClientResponse& head) {
      heads.push_back(std::to_string(head.status) + " " +
                      std::string(head.headers.get("Transfer-Encoding").value_or("")) +
                      " after " + std::to_string(pieces) + " pieces");
    };
    std::optional<ClientResponse> res;
    std::optional<ClientError> error;
    run([&]() -> awaitable<void> {
      try {
        res = co_await client->fetch_stream(req, sink, limit_for(c.error), on_head);
      } catch (const ClientError& e) {
        error = e;
      }
    });
    EXPECT_EQ(pieces, c.pieces);
    if (c.head) {
      EXPECT_THAT(heads, ::testing::ElementsAre("200 chunked after 0 pieces"));
    } else {
      EXPECT_THAT(heads, ::testing::IsEmpty());
    }
    if (c.error.empty()) {
      ASSERT_TRUE(res.has_value()) << error->what();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_THAT(error->what(), HasSubstr(c.error));
      // Among the rows that fail, the size limit is the only one that is not a time-out, so the
      // flag can be derived from the text.
      EXPECT_EQ(error->timed_out, c.error.find("exceeds") == std::string::npos);
    }
    EXPECT_EQ(fetch(get(server.url("/plain"))).body, "plain");
    EXPECT_EQ(server.accepted(), c.reused ? 1 : 2);
    client->close_idle();
  }
}

TEST_F(ClientTest, StreamStopsWhenTheCallerIsCancelled) {
  Event never(ctx);
  TestServer server(ctx, [&](Peer& p, const Seen&) -> awaitable<bool> {
    co_await p.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n");
    co_await never.wait();
    co_return false;
  });
  // Set by the sink at the first piece, so the cancellation arrives in the middle of a stream,
  // while the client waits for a piece that the server does not send.
  Event stop(ctx);
  std::string outcome = "still running";
  auto stream = [&]() -> awaitable<void> {
    try {
      co_await client->fetch_stream(
          get(server.url("/")),
          [&](std::string_view) -> awaitable<bool> {
            stop.set();
            co_return true;
          },
          60s);
      outcome = "returned";
    } catch (const ClientError& e) {
      outcome = e.what();
    }
  };
  run([&]() -> awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    // When stop.wait() ends, the operator cancels the other side and waits for it to finish too,
    // so outcome has been written by the time this returns. The idle limit of 60 seconds is far
    // too long to be what ended the stream.
    co_await (stream() || stop.wait());
  });
  EXPECT_THAT(outcome, HasSubstr("cancelled"));
}

// A request given the address to connect to reaches it without a lookup of its host, keeps
// its connections apart from other requests' and follows no redirect; TLS is still checked
// against the URL's host.
TEST_F(ClientTest, ConnectsToTheGivenAddress) {
  TestServer plain(ctx, reply(answer(302, "moved", "Location: /elsewhere\r\n")));
  // Names under .invalid are reserved and do not resolve, so an answer proves that the host was
  // not looked up.
  ClientRequest req = get(plain.url("/", "unresolvable.invalid"));
  req.connect_address = "127.0.0.1";
  // Redirects are allowed here to show that a fixed address overrides this: the 302 still comes
  // back to the caller.
  req.max_redirects = 3;
  for (int i = 0; i < 2; ++i) {
    auto res = fetch(req);
    EXPECT_EQ(res.status, 302) << "the redirect is the caller's to follow";
    EXPECT_EQ(res.reason, "Whatever") << "the reason phrase the server sent";
    EXPECT_EQ(res.body, "moved");
  }
  EXPECT_EQ(plain.accepted(), 1) << "the connection to the address is kept";
  EXPECT_EQ(plain.seen().back().header("Host"), plain.authority("unresolvable.invalid"));
  // A request that looks the host up never takes that connection.
  fetch_error(get(plain.url("/", "unresolvable.invalid")));
  // The failed lookup above opened no connection, so this request accounts for the second one: its
  // host is the address itself, and it still does not share the connection kept for the named
  // host.
  fetch(get(plain.url("/")));
  EXPECT_EQ(plain.accepted(), 2) << "nor does a plain request to the address";

  req.connect_address = "not-an-address";
  EXPECT_THAT(fetch_error(req).what(), HasSubstr("invalid connect address"));

  struct Case {
    std::string cert;
    std::string host;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"wrong", "other.invalid", ""},
      {"good", "other.invalid", "certificate verify failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.host);
    TestServer server(ctx, reply(answer(200, "secure")), server_tls(c.cert));
    ClientRequest tls_req = get(server.url("/", c.host));
    tls_req.connect_address = "127.0.0.1";
    if (c.error.empty()) {
      EXPECT_EQ(fetch(tls_req).body, "secure");
      EXPECT_THAT(server.sni(), ::testing::ElementsAre(c.host));
    } else {
      EXPECT_THAT(fetch_error(tls_req).what(), HasSubstr(c.error));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TLS.

TEST_F(ClientTest, TlsVerifiesTheServer) {
  struct Case {
    std::string cert;
    std::string host;
    std::string error;  // empty: accepted
    std::string sni;
  };
  const Case cases[] = {
      {"good", "localhost", "", "localhost"},
      {"good", "127.0.0.1", "", ""},
      {"wrong", "localhost", "certificate verify failed", ""},
      {"untrusted", "localhost", "certificate verify failed", ""},
      {"untrusted", "127.0.0.1", "certificate verify failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " " + c.host);
    TestServer server(ctx, reply(answer(200, "secure")), server_tls(c.cert));
    ClientRequest req = get(server.url("/?token=SECRET", c.host));
    if (c.error.empty()) {
      for (int i = 0; i < 2; ++i) EXPECT_EQ(fetch(req).body, "secure");
      EXPECT_EQ(server.accepted(), 1);
      // One entry for two fetches: the second request reused the connection and needed no new
      // handshake.
      EXPECT_THAT(server.sni(), ::testing::ElementsAre(c.sni));
    } else {
      auto e = fetch_error(req);
      EXPECT_THAT(e.what(), HasSubstr("TLS handshake failed"));
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
    }
    client->close_idle();
  }
}

// ---------------------------------------------------------------------------------------------
// WebSocket: a minimal server side of RFC 6455.

std::string accept_key(std::string key) {
  // The handshake proof of RFC 6455: the client's key and a fixed GUID are hashed with SHA-1 and
  // encoded in Base64. The 20-byte digest becomes 28 characters, so 64 bytes leave room for them
  // and the terminator that EVP_EncodeBlock adds but does not count.
  key += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), md, &len, EVP_sha1(), nullptr);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, md, static_cast<int>(len));
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Builds an unmasked frame, as a server sends it; the first byte holds the final flag and opcode.
// Lengths below 126 fit in the second byte, longer ones follow the marker 126 as two bytes, high
// byte first: 300 becomes 1 and 44. The payload must stay below 65,536 bytes, which the two bytes
// can hold.
std::string frame(unsigned char first, std::string_view payload) {
  std::string f(1, static_cast<char>(first));
  if (payload.size() < 126) {
    f += static_cast<char>(payload.size());
  } else {
    f += static_cast<char>(126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f += payload;
  return f;
}

// Echoes every frame (a Close too, then hangs up); the text "auth?" is answered with the
// handshake's Authorization header.
awaitable<bool> ws_serve(Peer& p, const Seen& s, Event& never) {
  if (s.path().starts_with("/ws/stall")) {
    co_await never.wait();
    co_return false;
  }
  if (s.path().starts_with("/ws/deny")) {
    co_await p.write(answer(401, "{\"detail\":\"no\"}"));
    co_return false;
  }
  auto key = s.header("Sec-WebSocket-Key");
  // Hashing a different key yields an accept value that is well formed but wrong, which the client
  // must reject.
  if (s.path().starts_with("/ws/badkey")) key = "not the client's key";
  if (!key || s.header("Upgrade") != "websocket") {
    co_await p.write(answer(400, "not an upgrade"));
    co_return false;
  }
  co_await p.write(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(*key) + "\r\n\r\n");
  for (;;) {
    auto head = co_await p.read_exact(2);
    if (!head) co_return false;
    const auto b0 = static_cast<unsigned char>((*head)[0]);
    const auto b1 = static_cast<unsigned char>((*head)[1]);
    // The top bit of this byte is the mask flag and the lower seven are the length; 126 and 127
    // mean that the real length follows in 2 or 8 bytes.
    std::size_t len = b1 & 0x7f;
    if (len >= 126) {
      auto ext = co_await p.read_exact(len == 126 ? 2 : 8);
      if (!ext) co_return false;
      len = 0;
      // Builds the length from the high byte down. The cast matters where char is signed: a byte
      // such as 0xB8 would otherwise be extended to a negative value and spoil the sum.
      for (char ch : *ext) len = (len << 8) | static_cast<unsigned char>(ch);
    }
    auto mask = co_await p.read_exact(4);  // client frames are always masked
    auto payload = co_await p.read_exact(len);
    if (!mask || !payload || !(b1 & 0x80)) co_return false;
    // Undoes the client's masking by XOR with the four mask bytes in rotation; without this the
    // echo would return scrambled data.
    for (std::size_t i = 0; i < len; ++i) (*payload)[i] ^= (*mask)[i % 4];
    const int opcode = b0 & 0x0f;
    if (opcode == 0x8) {
      // Returning the Close with its own payload completes the closing handshake; the false that
      // follows makes serve close the socket.
      co_await p.write(frame(b0, *payload));
      co_return false;
    }
    if (opcode == 0x9) {
      // A muted peer reads pings and never answers them.
      if (!s.path().starts_with("/ws/mute")) co_await p.write(frame(0x8a, *payload));
      // A ping must not fall through to the echo below, which would send it back as a ping instead
      // of a pong.
      continue;
    }
    if (*payload == "auth?") *payload = s.header("Authorization").value_or("none");
    // The first byte is reused, so a text frame comes back as text and a binary frame as binary.
    co_await p.write(frame(b0, *payload));
  }
}

TEST_F(ClientTest, WebSocketEcho) {
  Event never(ctx);
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    TestServer server(
        ctx, [&](Peer& p, const Seen& s) { return ws_serve(p, s, never); },
        tls ? server_tls("good") : nullptr);
    std::vector<std::optional<WsMessage>> got;
    bool open_after_close = true;
    run([&]() -> awaitable<void> {
      WsConnectOptions opts;
      opts.headers.set("Authorization", "Bearer tok");
      auto ws = co_await ws_connect(server.ws_url("/ws/echo?x=1", "localhost"), opts);
      co_await ws->send_text("hello");
      got.push_back(co_await ws->read());
      // The explicit length is needed because the data begins with a zero byte, where a plain
      // literal would end.
      co_await ws->send_binary(std::string("\x00\x01\xff", 3));
      got.push_back(co_await ws->read());
      // 300 bytes are past the 125 that fit the short form, so the two-byte length is used in both
      // directions.
      EXPECT_TRUE(ws->post_text(std::string(300, 'l')));
      got.push_back(co_await ws->read());
      co_await ws->send_text("auth?");
      got.push_back(co_await ws->read());
      co_await ws->close(1000, "bye");
      open_after_close = ws->is_open();
      // Reading after the close must give an empty optional rather than an exception or a wait; it
      // becomes the fifth entry.
      got.push_back(co_await ws->read());
    });
    ASSERT_EQ(got.size(), 5u);
    ASSERT_TRUE(got[0] && got[1] && got[2] && got[3]);
    EXPECT_EQ(got[0]->data, "hello");
    EXPECT_FALSE(got[0]->binary);
    EXPECT_EQ(got[1]->data, std::string("\x00\x01\xff", 3));
    EXPECT_TRUE(got[1]->binary);
    EXPECT_EQ(got[2]->data, std::string(300, 'l'));
    EXPECT_EQ(got[3]->data, "Bearer tok");
    EXPECT_FALSE(open_after_close);
    EXPECT_FALSE(got[4].has_value());
    ASSERT_EQ(server.seen().size(), 1u);
    EXPECT_EQ(server.seen()[0].path(), "/ws/echo?x=1");
    EXPECT_EQ(server.seen()[0].header("Host"), server.authority("localhost"));
    if (tls) {
      EXPECT_THAT(server.sni(), ::testing::ElementsAre("localhost"));
    }
  }
}

// Counts the application-data records a TLS server receives.
void count_records(int write_p, int, int content_type, const void* buf, std::size_t len, SSL*,
                   void* arg) {
  // The callback sees several kinds of events in both directions. Only headers of received records
  // count, and a record header's first byte is its content type.
  if (!write_p && content_type == SSL3_RT_HEADER && len >= 1 &&
      static_cast<const unsigned char*>(buf)[0] == SSL3_RT_APPLICATION_DATA)
    ++*static_cast<int*>(arg);
}

TEST_F(ClientTest, WssBurstGoesOutInFullRecords) {
  Event never(ctx);
  int records = 0;
  auto tls = server_tls("good");
  // Set on the context before the server exists, because a TLS session takes its callback from the
  // context when it is created.
  SSL_CTX_set_msg_callback(tls->native_handle(), count_records);
  SSL_CTX_set_msg_callback_arg(tls->native_handle(), &records);
  TestServer server(
      ctx, [&](Peer& p, const Seen& s) { return ws_serve(p, s, never); }, std::move(tls));
  constexpr int kFrames = 8;
  int burst_records = -1;
  std::vector<std::string> got;
  run([&]() -> awaitable<void> {
    auto ws = co_await ws_connect(server.ws_url("/ws/echo", "localhost"));
    // The upgrade request, and possibly encrypted handshake records, have been counted by now, so
    // only the difference from here on belongs to the burst.
    const int before = records;
    // Payloads past the size that is copied into the batch: each is its own buffer.
    for (int i = 0; i < kFrames; ++i) {
      // Nothing in this loop suspends, so the other tasks of the loop do not run until the eight
      // messages are posted; that gives the writer the chance to send them as one batch.
      EXPECT_TRUE(ws->post_text(std::string(3000, static_cast<char>('a' + i))));
    }
    for (int i = 0; i < kFrames; ++i) {
      if (auto m = co_await ws->read()) got.push_back(m->data);
    }
    // Taken once the eight echoes are back, when the server must have received the whole burst,
    // and before close() adds a record of its own. The total is 8 × (3000 + 8 bytes of masked
    // frame header) = 24,064 bytes: one record of 16,384 and one of 7,680.
    burst_records = records - before;
    co_await ws->close();
  });
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) EXPECT_EQ(got[i], std::string(3000, static_cast<char>('a' + i)));
  // 24,064 bytes: two records of at most 16 KiB (one system call each), not one per frame or
  // per smaller piece of the batch.
  EXPECT_EQ(burst_records, 2);
}

TEST_F(ClientTest, WebSocketFailures) {
  Event never(ctx);
  TestServer server(ctx, [&](Peer& p, const Seen& s) { return ws_serve(p, s, never); });
  TestServer wrong_tls(
      ctx, [&](Peer& p, const Seen& s) { return ws_serve(p, s, never); }, server_tls("wrong"));
  struct Case {
    std::string name;
    std::string url;
    std::string error;
    bool timed_out;
  };
  const Case cases[] = {
      {"refused", server.ws_url("/ws/deny?token=SECRET"), "handshake refused: 401", false},
      {"wrong accept key", server.ws_url("/ws/badkey?token=SECRET"), "handshake failed", false},
      {"time-out", server.ws_url("/ws/stall?token=SECRET"), "timed out after 300 ms", true},
      {"certificate for another host", wrong_tls.ws_url("/ws/echo?token=SECRET", "localhost"),
       "certificate verify failed", false},
      {"http scheme", server.url("/ws/echo?token=SECRET"), "unsupported URL scheme \"http\"",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ClientError> error;
    run([&]() -> awaitable<void> {
      WsConnectOptions opts;
      opts.timeout = limit_for(c.error);
      opts.headers.set("Authorization", "Bearer SECRET");
      try {
        co_await ws_connect(c.url, opts);
      } catch (const ClientError& e) {
        error = e;
      }
    });
    ASSERT_TRUE(error.has_value());
    EXPECT_THAT(error->what(), HasSubstr(c.error));
    EXPECT_THAT(error->what(), Not(HasSubstr("SECRET")));
    // The flag has to separate the stalled handshake from refusals and certificate errors, which a
    // caller may want to treat differently from a slow server.
    EXPECT_EQ(error->timed_out, c.timed_out);
  }
}

TEST_F(ClientTest, WebSocketKeepAlive) {
  Event never(ctx);
  TestServer server(ctx, [&](Peer& p, const Seen& s) { return ws_serve(p, s, never); });
  // A peer that answers pings stays open past many ping intervals: a message sent after them
  // still comes back. A peer that does not is dropped once a pong is overdue: with nothing sent,
  // only the keep-alive can end the read. The answering peer's pong time-out is long, so that a
  // slow machine does not make its pongs late.
  struct Case {
    const char* path;
    std::chrono::milliseconds pong_timeout;
    bool stays_open;
  } cases[] = {{"/ws/echo", 10s, true}, {"/ws/mute", 120ms, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<WsMessage> got;
    bool open_after = true;
    run([&]() -> awaitable<void> {
      WsConnectOptions opts;
      // The late message goes out after 500 ms, about twelve ping intervals, so the echoing peer
      // must have answered several pings by then.
      opts.ping_interval = 40ms;
      opts.pong_timeout = c.pong_timeout;
      auto ws = co_await ws_connect(server.ws_url(c.path), opts);
      if (c.stays_open) {
        // The message is sent from a second task because the first has to be inside read(): pongs
        // are noticed only while a read is in progress. The closure holds its own copy of ws, and
        // co_spawn keeps the closure until the coroutine ends.
        asio::co_spawn(
            ctx,
            [ws]() -> awaitable<void> {
              asio::steady_timer t(co_await asio::this_coro::executor, 500ms);
              co_await t.async_wait(asio::use_awaitable);
              co_await ws->send_text("late");
            },
            asio::detached);
      }
      got = co_await ws->read();
      // Sampled before close(), which would make it false in both rows and hide whether the
      // keep-alive had dropped the connection.
      open_after = ws->is_open();
      co_await ws->close();
    });
    EXPECT_EQ(got.has_value(), c.stays_open);
    EXPECT_EQ(open_after, c.stays_open);
    if (got) {
      EXPECT_EQ(got->data, "late");
    }
  }
}

}  // namespace
}  // namespace net
