// stubkit serve over loopback: a real server process, raw HTTP/1.1 requests.
// Allowed downloads verify with osslsigncode and carry the expected tag;
// ranges reassemble to the same bytes; refused requests get 400 or 404 and no
// file bytes; concurrent clients all get correct bytes within a fixed time;
// connections are kept for further requests; what a client sends reaches the
// log escaped; SIGTERM refuses new connections at once, lets running
// downloads finish and stops the server with one log line per request.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "byte_order.h"
#include "signed_file_checks.h"
#include "tag_record.h"
#include "tag_request.h"

namespace fs = std::filesystem;

namespace {

// This timeout is set as both the receive and the send timeout on test sockets, so a stalled
// server fails the test instead of hanging it.
constexpr int kSocketTimeoutSeconds = 20;

// Status 0 stands for any failed exchange; the helpers set it only after a whole response has been
// parsed.
struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  Bytes body;
  // The header's value, or "" when there is none.
  std::string Header(const std::string& name) const {
    const auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// Each char goes through unsigned char before tolower, because a negative char value is not a
// valid argument.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One request on a new connection ("Connection: close": the body runs to the
// end of the stream). Status 0 when the exchange fails.
HttpResponse Request(uint16_t port, const std::string& target, const std::string& method = "GET",
                     const std::string& extraHeaders = "", int timeoutSeconds = kSocketTimeoutSeconds) {
  HttpResponse response;
  // SOCK_CLOEXEC keeps the socket out of any server process forked and executed while it is open.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return response;
  timeval timeout = {timeoutSeconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string raw;
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    // With "Connection: close", the server ends the stream after the response. The receive loop
    // below then stops at end of stream, and everything after the blank line is the body.
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                                extraHeaders + "\r\n";
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE in
    // the test process.
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[65536];
      ssize_t got = 0;
      while ((got = ::recv(socket, buffer, sizeof(buffer), 0)) > 0) raw.append(buffer, static_cast<size_t>(got));
    }
  }
  ::close(socket);
  const size_t end = raw.find("\r\n\r\n");
  // A response with no blank line, or one that is not HTTP/1.1, keeps status 0.
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return response;
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // The three digits after "HTTP/1.1 " are the status: "HTTP/1.1 206 Partial Content" gives 206.
  response.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    // The value starts two bytes after the colon, which assumes one space there. Names are
    // lowercased for Header lookups, and a repeated header keeps its last value.
    if (colon != std::string::npos) response.headers[Lower(line.substr(0, colon))] = line.substr(colon + 2);
  }
  // end + 4 skips the CRLF CRLF that ends the header.
  response.body.assign(raw.begin() + static_cast<std::ptrdiff_t>(end + 4), raw.end());
  return response;
}

// A connected loopback socket with the test's timeouts, or -1.
int Connect(uint16_t port, int receiveBuffer = 0) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  timeval timeout = {kSocketTimeoutSeconds, 0};
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
  // A small receive buffer makes the server's sends block as soon as the client stops reading; the
  // SIGTERM drain test uses 4096.
  if (receiveBuffer != 0) ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed and -1 is returned.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

bool SendAll(int socket, const std::string& bytes) {
  // One send call only: a partial send counts as failure.
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

// One response read from a kept connection: the header, then exactly
// Content-Length bytes of body (none for HEAD). Status 0 when it fails.
HttpResponse ReadResponse(int socket, std::string& pending, bool head = false) {
  // `pending` carries over bytes already received past this response, because one recv can hold
  // the end of one response and the start of the next on a kept connection.
  HttpResponse response;
  char buffer[65536];
  size_t end = 0;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
    if (got <= 0) return response;
    pending.append(buffer, static_cast<size_t>(got));
  }
  std::istringstream lines(pending.substr(0, end));
  std::string line;
  std::getline(lines, line);
  // A first line that is not HTTP/1.1 returns status 0, and the header stays in `pending`.
  if (line.compare(0, 9, "HTTP/1.1 ") != 0) return response;
  const int status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t colon = line.find(':');
    if (colon != std::string::npos) response.headers[Lower(line.substr(0, colon))] = line.substr(colon + 2);
  }
  // Drops the header and its blank line so that `pending` starts at the body.
  pending.erase(0, end + 4);
  // A HEAD response announces the full Content-Length but carries no body, so the length counts as
  // 0 there, as it does when the header is absent.
  const size_t length = head || response.Header("content-length").empty()
                            ? 0
                            : static_cast<size_t>(std::stoull(response.Header("content-length")));
  while (pending.size() < length) {
    const ssize_t got = ::recv(socket, buffer, sizeof(buffer), 0);
    // If the stream ends before the whole body arrives, the response returns with status still 0.
    if (got <= 0) return response;
    pending.append(buffer, static_cast<size_t>(got));
  }
  response.body.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(length));
  pending.erase(0, length);
  // The status is set only after every step has succeeded, so status 0 means some step failed.
  response.status = status;
  return response;
}

// A `stubkit serve` process on a free loopback port, stopped with SIGTERM.
class ServerProcess {
public:
  ServerProcess(const fs::path& config, const fs::path& log) : log_(log) {
    // The child redirects its stderr into the log file and execs the server. The parent learns the
    // port from the log, since the config listens on port 0.
    pid_ = ::fork();
    if (pid_ == 0) {
      std::FILE* out = std::freopen(log.c_str(), "w", stderr);
      // The child calls _exit and not exit, so the test process's exit handlers and buffers are
      // never run twice.
      if (out == nullptr) ::_exit(127);
      ::execl(TEST_STUBKIT, TEST_STUBKIT, "serve", "--config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string text = Log();
      const size_t at = text.find(" port ");
      // The match counts only once a newline follows it, so a half-written line cannot yield a
      // partial number. As an example, "... port 40123\n" gives 40123.
      if (at != std::string::npos && text.find('\n', at) != std::string::npos) {
        port_ = static_cast<uint16_t>(std::stoi(text.substr(at + 6)));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ServerProcess() {
    // A destructor after Stop does nothing, because Stop sets pid_ to -1.
    if (pid_ > 0) Stop();
  }
  uint16_t Port() const { return port_; }
  // Each call rereads the whole log file from the start.
  std::string Log() const {
    std::ifstream in(log_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The log's lines after the first `skip` once there are at least `count`
  // of them (or after 10 seconds): lines are written when a request ends,
  // which may be after its client has the response.
  std::vector<std::string> LinesAfter(size_t skip, size_t count) const {
    std::vector<std::string> lines;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      lines.clear();
      std::istringstream text(Log());
      for (std::string line; std::getline(text, line);) lines.push_back(line);
      if (lines.size() >= skip + count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    // `skip` is clamped to the number of lines, so a log shorter than `skip` gives an empty result
    // instead of an invalid erase.
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(skip, lines.size())));
    return lines;
  }
  // True while the process runs (not yet exited, not even a zombie).
  bool Running() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    // The third field of /proc/<pid>/stat is the process state, and "Z" marks a zombie that has
    // exited but has not been reaped.
    return pid_ > 0 && (stat >> pid >> name >> state) && state != "Z";
  }
  // SIGTERM, then the exit status (-1: killed after 20 seconds, or a signal).
  void Signal() const { ::kill(pid_, SIGTERM); }
  int Stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls without blocking every 20 ms until the child exits or the deadline passes. After the
    // deadline it sends SIGKILL and reaps the child, so no zombie is left.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    // An exit status is returned only for a normal exit; death by a signal gives -1, as a timeout
    // does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

private:
  fs::path log_;
  pid_t pid_ = -1;
  // Stays 0 when no port line appeared within 20 seconds, and SetUp and the tests check for that.
  uint16_t port_ = 0;
};

// The fixed key that the config adds to every tag, so each expected tag begins with this text.
const char kFixed[] = "appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}";

// The files served: App.exe (reserved record), Plain.exe (signed, no
// reserved record), notes.txt, a symbolic link to App.exe and App.exe in a
// subdirectory.
void MakeServedDirectory(const fs::path& directory) {
  fs::create_directories(directory / "sub");
  fs::copy_file(TEST_RESERVED_SIGNED, directory / "App.exe");
  fs::copy_file(TEST_RESERVED_SIGNED, directory / "sub" / "App.exe");
  fs::copy_file(TEST_PLAIN_SIGNED, directory / "Plain.exe");
  std::ofstream(directory / "notes.txt") << "not a stub\n";
  // The link target is the relative name App.exe, which resolves inside the served directory.
  fs::create_symlink("App.exe", directory / "link.exe");
}

void WriteConfig(const fs::path& path, const std::string& extra) {
  // Port 0 lets the kernel choose a free port. Each line ends in a newline, so `extra` starts on a
  // line of its own and is read last.
  std::ofstream(path) << "directory stubs\nlisten 127.0.0.1:0\nthreads 4\nfixed " << kFixed
                      << "\nallow lang [a-z]{2}(-[A-Z]{2})?\nallow iid \\{[0-9A-F-]{36}\\}\n"
                      << extra;
}

// The bytes a download with `tag` must have.
Bytes Expected(const std::string& tag) {
  // The dereference assumes that PlanReservedTag finds room for the tag in the reserved fixture.
  Bytes file = ReadBytes(TEST_RESERVED_SIGNED);
  ApplyPatch(file, *PlanReservedTag(file, tag));
  return file;
}

class ServeHttp : public ::testing::Test {
protected:
  // One server process serves every ServeHttp test and is started once per suite.
  static void SetUpTestSuite() {
    scratch_ = new ScratchDirectory("serve");
    MakeServedDirectory(*scratch_ / "stubs");
    WriteConfig(*scratch_ / "serve.conf", "ignore utm_*\n");
    server_ = new ServerProcess(*scratch_ / "serve.conf", *scratch_ / "serve.log");
  }
  static void TearDownTestSuite() {
    // The server is deleted before the scratch directory, so the process is stopped before its
    // files are removed.
    delete server_;
    delete scratch_;
  }
  // If the server never reported a port, each test fails at once and shows the log.
  void SetUp() override { ASSERT_NE(server_->Port(), 0) << server_->Log(); }

  static ScratchDirectory* scratch_;
  static ServerProcess* server_;
};

ScratchDirectory* ServeHttp::scratch_ = nullptr;
ServerProcess* ServeHttp::server_ = nullptr;

TEST_F(ServeHttp, AllowedDownloadsVerifyAndCarryTheirTag) {
  const std::string iid = "{2D8C18E9-8D3A-4EFC-6D61-AE1A2DE9A1E9}";
  struct Case {
    std::string query;
    std::string tag;
  };
  // The third case gives iid before lang but expects lang before iid in the tag, so the tag
  // follows the order of the allow lines and not the query's order. %7B and %7D decode to braces.
  const Case cases[] = {
      {"", kFixed},
      {"?lang=en", std::string(kFixed) + "&lang=en"},
      {"?iid=%7B2D8C18E9-8D3A-4EFC-6D61-AE1A2DE9A1E9%7D&lang=pt-BR", std::string(kFixed) + "&lang=pt-BR&iid=" + iid},
      {"?utm_source=news&lang=fr&utm_campaign=x", std::string(kFixed) + "&lang=fr"},  // tracking keys dropped
  };
  // The reserved record keeps the file size the same for every tag, so one size holds for all
  // cases.
  const size_t size = ReadBytes(TEST_RESERVED_SIGNED).size();
  std::string previousEtag;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const HttpResponse got = Request(server_->Port(), "/App.exe" + c.query);
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(got.Header("content-length"), std::to_string(size));
    EXPECT_EQ(got.Header("content-disposition"), "attachment; filename=\"App.exe\"");
    EXPECT_EQ(got.body, Expected(c.tag));
    const fs::path download = *scratch_ / "download.exe";
    ASSERT_TRUE(WriteBytes(download, got.body));
    EXPECT_EQ(StubTag(download), c.tag);
    std::string why;
    EXPECT_TRUE(SignatureVerifies(download, &why)) << why;

    // HEAD must announce the same length and ETag as GET and carry no body.
    const HttpResponse head = Request(server_->Port(), "/App.exe" + c.query, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("content-length"), std::to_string(size));
    EXPECT_EQ(head.Header("etag"), got.Header("etag"));
    EXPECT_TRUE(head.body.empty());
    // Asking again with the same query must give the same ETag.
    EXPECT_EQ(Request(server_->Port(), "/App.exe" + c.query).Header("etag"), got.Header("etag"))
        << "the same URL gives the same version";
    // Each case has a different tag, so its ETag must differ from the previous case's.
    EXPECT_NE(got.Header("etag"), previousEtag) << "another tag is another version";
    // Sending back the current ETag gets 304 with no body.
    const HttpResponse cached = Request(server_->Port(), "/App.exe" + c.query, "GET",
                                        "If-None-Match: " + got.Header("etag") + "\r\n");
    EXPECT_EQ(cached.status, 304);
    EXPECT_TRUE(cached.body.empty());
    // An ETag from another tag must not match, so the whole file comes back.
    if (!previousEtag.empty()) {
      EXPECT_EQ(Request(server_->Port(), "/App.exe" + c.query, "GET", "If-None-Match: " + previousEtag + "\r\n").status,
                200);
    }
    previousEtag = got.Header("etag");
  }
  // Tags are applied only to the response; the file on disk keeps its original bytes.
  EXPECT_EQ(ReadBytes(*scratch_ / "stubs" / "App.exe"), ReadBytes(TEST_RESERVED_SIGNED)) << "the file is never changed";
}

TEST_F(ServeHttp, RangesReassembleToTheSameBytes) {
  const std::string target = "/App.exe?lang=de";
  const Bytes whole = Expected(std::string(kFixed) + "&lang=de");
  // The planned patch gives the offsets of the checksum and of the record, so that cuts can be
  // placed inside them.
  const ReservedTagPatch patch = *PlanReservedTag(ReadBytes(TEST_RESERVED_SIGNED), std::string(kFixed) + "&lang=de");
  const std::string etag = Request(server_->Port(), target, "HEAD").Header("etag");
  // Cuts that fall inside the checksum and inside the record.
  std::vector<uint64_t> cuts = {0, 1000, patch.checksumOffset + 2, patch.recordOffset + 5, whole.size() - 1};
  // Sorting is needed because the checksum and record offsets may come in either order relative to
  // 1000.
  std::sort(cuts.begin(), cuts.end());
  Bytes joined;
  for (size_t i = 0; i < cuts.size(); ++i) {
    // Ranges are inclusive. Cuts 0 and 1000 give "0-999", and the last cut gives an open range
    // such as "N-" that runs to the end.
    const std::string range = i + 1 < cuts.size() ? std::to_string(cuts[i]) + "-" + std::to_string(cuts[i + 1] - 1)
                                                  : std::to_string(cuts[i]) + "-";
    // If-Range with the current ETag keeps the response partial.
    const HttpResponse part = Request(server_->Port(), target, "GET", "Range: bytes=" + range + "\r\nIf-Range: " + etag + "\r\n");
    ASSERT_EQ(part.status, 206) << range;
    // Only the prefix is compared, since Content-Range continues with "/" and the total size.
    EXPECT_EQ(part.Header("content-range").substr(0, 6 + range.size()), "bytes " + range) << part.Header("content-range");
    joined.insert(joined.end(), part.body.begin(), part.body.end());
  }
  EXPECT_EQ(joined, whole);

  // "-100" asks for the last 100 bytes of the tagged file.
  const HttpResponse suffix = Request(server_->Port(), target, "GET", "Range: bytes=-100\r\n");
  EXPECT_EQ(suffix.status, 206);
  EXPECT_TRUE(std::equal(suffix.body.begin(), suffix.body.end(), whole.end() - 100));
  // A range that starts exactly at the file size is unsatisfiable.
  EXPECT_EQ(Request(server_->Port(), target, "GET", "Range: bytes=" + std::to_string(whole.size()) + "-\r\n").status, 416);
  // A mismatched If-Range validator makes the server ignore the range.
  const HttpResponse stale = Request(server_->Port(), target, "GET", "Range: bytes=0-9\r\nIf-Range: \"other\"\r\n");
  EXPECT_EQ(stale.status, 200) << "another version is sent whole";
  EXPECT_EQ(stale.body, whole);
}

TEST_F(ServeHttp, RefusedRequestsGetAnErrorAndNoFileBytes) {
  struct Case {
    std::string target;
    int status;
    std::string reason;  // as logged
  };
  const Case cases[] = {
      {"/App.exe?colour=red", 400, "unknown key 'colour'"},
      {"/App.exe?lang=english", 400, "does not match its pattern"},
      {"/App.exe?lang=en%22", 400, "double quote"},
      {"/App.exe?lang=en%26appguid%3D0", 400, "'&'"},
      {"/App.exe?appguid=%7B0%7D", 400, "set by the server"},
      {"/App.exe?lang=en&lang=de", 400, "given twice"},
      {"/App.exe%00.png", 400, "%00"},
      {"/App.exe%00", 400, "%00"},
      {"/App.exe?iid=%7B%1B%5B2J%7D", 400, "U+001B"},
      {"/App.exe?iid=%C2%9B", 400, "U+009B"},
      {"/App.exe?iid=%FF", 400, "not UTF-8"},
      {"/App.exe?iid=" + std::string(70000, 'A'), 414, ""},  // refused by the HTTP library itself
      {"/../tools/fixtures/reserved-signed.exe", 404, "not a servable file name"},
      {"/..%2Ffixtures%2Freserved-signed.exe", 404, "not a servable file name"},
      {"/sub/App.exe", 404, "not a servable file name"},
      {"/Missing.exe", 404, "No such file"},
      {"/link.exe", 404, "cannot open it"},
      {"/notes.txt", 404, "not a signed stub"},
      {"/Plain.exe", 404, "not a signed stub with a reserved tag record"},
      {"/", 404, "not a servable file name"},
  };
  for (const Case& c : cases) {
    const HttpResponse got = Request(server_->Port(), c.target);
    EXPECT_EQ(got.status, c.status) << c.target.substr(0, 80);
    EXPECT_LT(got.body.size(), 200u) << c.target.substr(0, 80);
    // "MZ" begins every executable's DOS header, so finding it in an error body would mean file
    // bytes leaked out.
    EXPECT_EQ(std::string(got.body.begin(), got.body.end()).find("MZ"), std::string::npos);
    if (!c.reason.empty()) {
      EXPECT_NE(server_->Log().find(c.reason), std::string::npos) << c.reason;
    }
  }
  // Only GET and HEAD are served; other methods get 405.
  EXPECT_EQ(Request(server_->Port(), "/App.exe", "POST").status, 405);
}

// Concurrent clients, a fixed number of requests each, all within a fixed
// time: every response complete and correct for its own tag.
TEST_F(ServeHttp, ConcurrentClientsAllGetTheirOwnCorrectBytes) {
  const char* languages[] = {"en", "de", "fr", "pt-BR"};
  std::map<std::string, Bytes> expected;
  for (const char* lang : languages) expected[lang] = Expected(std::string(kFixed) + "&lang=" + lang);
  constexpr int kClients = 8;
  constexpr int kRequestsEach = 12;
  std::atomic<int> correct{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int i = 0; i < kRequestsEach; ++i) {
        // Client c's request i asks for languages[(c + i) % 4], so every language is requested at
        // the same time by several clients.
        const std::string lang = languages[(client + i) % 4];
        const HttpResponse got = Request(server_->Port(), "/App.exe?lang=" + lang);
        // Only responses that are complete and equal to their own tag's bytes are counted.
        if (got.status == 200 && got.body == expected[lang]) ++correct;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // The whole run is timed in whole seconds, covering all clients and all requests.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(correct.load(), kClients * kRequestsEach);
  EXPECT_LT(seconds, 60) << "the load run took too long";
}

// Each row one request with a control or C1 byte in a key, the method or the
// path: exactly one log line for it, with every such byte escaped.
TEST_F(ServeHttp, LogLinesEscapeWhatTheClientSent) {
  struct Case {
    std::string requestLine;
    std::string logged;  // in the request's line
  };
  const Case cases[] = {
      {"GET /App.exe?a%0Ab=1", "unknown key 'a\\x0ab'"},
      {"GET /App.exe?a%0D%0A2026-01-01T00:00:00Z%20127.0.0.1%20GET%20/x=1", "'a\\x0d\\x0a2026"},
      {"GET /App.exe?a%1B%5B2Jb=1", "unknown key 'a\\x1b[2Jb'"},
      {"GET /App.exe?a%C2%9B2Jb=1", "unknown key 'a\\xc2\\x9b2Jb'"},
      {"GET /App.exe?a%9Bb=1", "unknown key 'a\\x9bb'"},
      {"G\x1bT /App.exe", " G\\x1bT /App.exe 405 "},
      {"G\rT /App.exe", " G\\x0dT /App.exe 405 "},
      {"G\x9bT /App.exe", " G\\x9bT /App.exe 405 "},
      {"G\nT /App.exe", " - - "},  // the library ends it: a line all the same
      {"GET /A\x1bpp.exe", " GET /A\\x1bpp.exe 404 "},
      {"GET /A\rpp.exe", " GET /A\\x0dpp.exe 404 "},
      {"GET /A\x85pp.exe", " GET /A\\x85pp.exe 404 "},
      {"GET /A\npp.exe", " 400 "},  // refused by the library
      {"GET /A%0Dpp%0A.exe", " GET /A%0Dpp%0A.exe 404 "},
  };
  // With count 0, LinesAfter returns at once with the whole log; its size marks where this test's
  // lines begin.
  const size_t first = server_->LinesAfter(0, 0).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    const size_t before = server_->LinesAfter(0, 0).size();
    const int socket = Connect(server_->Port());
    ASSERT_GE(socket, 0);
    SendAll(socket, c.requestLine + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    char buffer[4096];
    // The socket is drained until the server closes it, since the request asks for "Connection:
    // close".
    while (::recv(socket, buffer, sizeof(buffer), 0) > 0) {
    }
    ::close(socket);
    // Waits up to 10 seconds for the request's line, because the server writes it only when the
    // request ends.
    const std::vector<std::string> lines = server_->LinesAfter(before, 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.logged), std::string::npos) << lines[0];
    // Every byte of the logged line must be printable ASCII, from 0x20 to 0x7E.
    for (const char byte : lines[0]) {
      const auto value = static_cast<unsigned char>(byte);
      EXPECT_TRUE(value >= 0x20 && value < 0x7F) << lines[0];
    }
  }
  // The pause gives a late extra line time to appear before the lines are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Exactly one line per case since the start, so no request spread over two lines.
  EXPECT_EQ(server_->LinesAfter(first, 0).size(), std::size(cases)) << "a request with more than one line";
}

// Requests on one connection, refused ones among them, each answered on it.
TEST_F(ServeHttp, OneConnectionServesSeveralRequests) {
  // A single connection is used, and the requests below do not send "Connection: close", so it
  // stays open between steps.
  const int socket = Connect(server_->Port());
  ASSERT_GE(socket, 0);
  struct Step {
    std::string target;
    std::string method;
    int status;
  };
  const Step steps[] = {
      {"/App.exe?lang=en", "GET", 200},
      {"/Missing.exe", "GET", 404},
      {"/App.exe?colour=red", "GET", 400},
      {"/App.exe?lang=de", "HEAD", 200},
      {"/App.exe?lang=de", "GET", 200},
  };
  const size_t first = server_->LinesAfter(0, 0).size();
  std::string pending;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.target);
    ASSERT_TRUE(SendAll(socket, step.method + " " + step.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // The HEAD flag stops ReadResponse from waiting for a body that never comes.
    const HttpResponse got = ReadResponse(socket, pending, step.method == "HEAD");
    EXPECT_EQ(got.status, step.status);
    // Even refused requests must leave the connection open.
    EXPECT_NE(Lower(got.Header("connection")), "close");
    if (step.status == 200 && step.method == "GET") {
      // The expected tag swaps the query's "?" for "&" after the fixed key: "/App.exe?lang=en"
      // gives kFixed + "&lang=en".
      EXPECT_EQ(got.body, Expected(std::string(kFixed) + step.target.substr(step.target.find('?')).replace(0, 1, "&")));
    }
  }
  ::close(socket);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The pause lets a line for the close appear if one were written; the count must stay at one
  // line per step.
  EXPECT_EQ(server_->LinesAfter(first, 0).size(), std::size(steps)) << "one line per request, none for the close";
}

TEST(ServeToken, OnlySignedCurrentTokensForTheFileAreServed) {
  ScratchDirectory scratch("serve-token");
  MakeServedDirectory(scratch / "stubs");
  fs::copy_file(TEST_RESERVED_SIGNED, scratch / "stubs" / "Other.exe");
  const std::string secret = "s3cret publisher key";
  std::ofstream(scratch / "secret.txt") << secret << "\n";
  WriteConfig(scratch / "serve.conf", "token-secret-file secret.txt\n");
  ServerProcess server(scratch / "serve.conf", scratch / "serve.log");
  ASSERT_NE(server.Port(), 0) << server.Log();

  // `later` is one hour ahead and `earlier` is 10 seconds past, giving a live token and an expired
  // one.
  const int64_t later = static_cast<int64_t>(std::time(nullptr)) + 3600;
  const int64_t earlier = static_cast<int64_t>(std::time(nullptr)) - 10;
  // Percent-encoding "&" and "=" keeps the whole tag in the single `tag` query value.
  auto escaped = [](const std::string& tag) {
    std::string text;
    for (const char c : tag) text += c == '&' ? "%26" : c == '=' ? "%3D" : std::string(1, c);
    return text;
  };
  // A link to `file` with a token made for `signedFor`.
  auto url = [&](const std::string& tag, int64_t expires, const std::string& key, const std::string& file = "App.exe",
                 const std::string& signedFor = "App.exe") {
    return "/" + file + "?tag=" + escaped(tag) + "&expires=" + std::to_string(expires) +
           "&sig=" + TokenSignature(key, expires, signedFor, tag);
  };
  const HttpResponse good = Request(server.Port(), url("lang=en&iid={2D8C18E9-8D3A-4EFC-6D61-AE1A2DE9A1E9}", later, secret));
  ASSERT_EQ(good.status, 200) << server.Log();
  const fs::path download = scratch / "download.exe";
  ASSERT_TRUE(WriteBytes(download, good.body));
  EXPECT_EQ(StubTag(download), std::string(kFixed) + "&lang=en&iid={2D8C18E9-8D3A-4EFC-6D61-AE1A2DE9A1E9}");
  // A token signed for Other.exe works for Other.exe.
  EXPECT_EQ(Request(server.Port(), url("lang=en", later, secret, "Other.exe", "Other.exe")).status, 200);

  // The website's shell recipe from the README signs the same string.
  const CommandResult sig = RunCommand("expires=" + std::to_string(later) + " tag='lang=de' secret=" + ShellQuote(secret) +
                                       "; printf '%s\\n%s\\n%s' \"$expires\" App.exe \"$tag\" | "
                                       "openssl dgst -sha256 -hmac \"$secret\" -r | cut -d' ' -f1");
  // The recipe signs the expiry, the file name and the tag, joined by newlines with none after the
  // tag. `cut` keeps the hex digest from openssl's "-r" output.
  ASSERT_EQ(sig.status, 0) << sig.output;
  // The shell output ends in the newline printed by `cut`, so one is appended for the comparison.
  EXPECT_EQ(sig.output, TokenSignature(secret, later, "App.exe", "lang=de") + "\n");

  struct Case {
    std::string target;
    const char* reason;
  };
  // The lifetime case sets the expiry 100000000 seconds, about three years, past `later`. The last
  // two cases add a plain key where a token is expected.
  const Case cases[] = {
      {url("lang=en", later, "wrong key"), "bad token signature"},
      {url("lang=en", later, secret, "Other.exe", "App.exe"), "bad token signature (or not for this file)"},
      {url("lang=en", later, secret, "App.exe", "Other.exe"), "bad token signature (or not for this file)"},
      {url("lang=en", earlier, secret), "expired token"},
      {url("lang=en", later + 100000000, secret), "token-max-lifetime"},
      {"/App.exe?lang=en", "beside the token"},
      {url("lang=en", later, secret) + "&lang=de", "beside the token"},
  };
  for (const Case& c : cases) {
    const HttpResponse got = Request(server.Port(), c.target);
    EXPECT_EQ(got.status, 400) << c.target;
    // Refusals carry only a short body and no file bytes.
    EXPECT_LT(got.body.size(), 100u);
    EXPECT_NE(server.Log().find(c.reason), std::string::npos) << c.reason;
  }
}

// A served file cut short while requests run (as `cp` over it does) costs at
// most its own downloads (refused, or cut: a send from a page that is gone
// fails, and the connection closes or idles): the server stays up, refuses
// the cut file, serves it again once it is whole, and serves the other files
// throughout. Its stored checksum is 0, so that each new version is also
// summed.
TEST(ServeFiles, AFileCutWhileServedCostsOnlyItsOwnDownloads) {
  ScratchDirectory scratch("serve-cut");
  MakeServedDirectory(scratch / "stubs");
  Bytes original = ReadBytes(TEST_RESERVED_SIGNED);
  const PeLayout layout = ReadPeLayout(original);
  // The stored checksum is zeroed so that the server must compute one for each tagged version.
  WriteLe32(&original[layout.checksumOffset], 0);
  const fs::path served = scratch / "stubs" / "Cut.exe";
  ASSERT_TRUE(WriteBytes(served, original));
  WriteConfig(scratch / "serve.conf", "");
  ServerProcess server(scratch / "serve.conf", scratch / "serve.log");
  ASSERT_NE(server.Port(), 0) << server.Log();
  Bytes expected = original;
  // `expected` is tagged from the same zeroed copy that is served, and SetTag must use the
  // reserved record.
  ASSERT_EQ(SetTag(expected, std::string(kFixed) + "&lang=en"), RecordKind::Reserved);

  struct Case {
    const char* name;
    size_t size;
  };
  // The file is cut to nothing, into the headers and into the middle of the certificate table.
  const Case cases[] = {
      {"to nothing", 0},
      {"into the headers", layout.ntOffset + 100},
      {"into the certificate table", layout.tableOffset + layout.tableSize / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back([&] {
        while (!stop) {
          // Status 0: no whole header within the timeout (a cut before it).
          const int status = Request(server.Port(), "/Cut.exe?lang=en", "GET", "", 1).status;
          // Statuses 0, 200, 404 and 503 are all allowed while the file changes, so any other
          // status is counted as unexpected.
          if (status != 0 && status != 200 && status != 404 && status != 503) ++unexpected;
        }
      });
    }
    // Cut, then written whole again in place, a bounded number of times.
    for (int round = 0; round < 20; ++round) {
      // Each round cuts the file in place and then writes it whole again, 2 ms apart, for 20
      // rounds.
      ASSERT_EQ(::truncate(served.c_str(), static_cast<off_t>(c.size)), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(WriteBytes(served, original));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The clients stop only after the last round has written the file whole again.
    stop = true;
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(unexpected.load(), 0);

    // Once the clients are done, a cut file must be refused with 404 every time.
    ASSERT_EQ(::truncate(served.c_str(), static_cast<off_t>(c.size)), 0);
    EXPECT_EQ(Request(server.Port(), "/Cut.exe?lang=en").status, 404);
    ASSERT_TRUE(WriteBytes(served, original));
    const HttpResponse whole = Request(server.Port(), "/Cut.exe?lang=en");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, expected) << "the new version, summed";
    // Another file is unaffected by the cuts to Cut.exe.
    EXPECT_EQ(Request(server.Port(), "/App.exe?lang=en").body, Expected(std::string(kFixed) + "&lang=en"));
  }
  // A status of 0 means the server exited normally after SIGTERM.
  EXPECT_EQ(server.Stop(), 0) << server.Log().substr(0, 2000);
}

// Patterns that backtrack exponentially in a backtracking engine, each with a
// value made to trigger it: every request is answered within the socket's
// timeout, the server keeps answering others, and stops on SIGTERM.
TEST(ServePatterns, HostileValuesAreMatchedInBoundedTime) {
  ScratchDirectory scratch("serve-patterns");
  MakeServedDirectory(scratch / "stubs");
  struct Case {
    const char* pattern;
    std::string value;
  };
  // Each hostile value is 1023 copies of "a", with "!" added in some cases.
  const std::string as(1023, 'a');
  const Case cases[] = {
      {"([a-zA-Z0-9]+-?)+", std::string(40, 'a') + "!"},
      {"([a-zA-Z0-9]+-?)+", as + "!"},
      {"(a+)+b", as},
      {"(a|aa)+b", as},
      {"(a|a?)+b", as},
      {"(.*a){20}b", as},
      {"([a-z]+)*[0-9]", as},
      {"(\\w+\\s?)+\\.", as},
  };
  std::string config;
  // Each pattern becomes its own key, p0 to p7, in the config.
  for (size_t i = 0; i < std::size(cases); ++i) config += "allow p" + std::to_string(i) + " " + cases[i].pattern + "\n";
  WriteConfig(scratch / "serve.conf", config);
  ServerProcess server(scratch / "serve.conf", scratch / "serve.log");
  ASSERT_NE(server.Port(), 0) << server.Log();

  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Two concurrent requests per pattern give 16 matches running at once.
    for (int copy = 0; copy < 2; ++copy) {
      clients.emplace_back([&, i] {
        // None of the values matches its pattern, so each request must come back with 400 within
        // the socket timeout and not time out with status 0.
        if (Request(server.Port(), "/App.exe?p" + std::to_string(i) + "=" + cases[i].value).status == 400) ++refused;
      });
    }
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(refused.load(), static_cast<int>(2 * std::size(cases)));
  // After the hostile requests, a value that matches p0 is still served.
  EXPECT_EQ(Request(server.Port(), "/App.exe?p0=abc-def").status, 200);
  EXPECT_EQ(server.Stop(), 0);
}

// Mistakes that would otherwise show only as refused requests stop the
// server at start, naming the configuration line.
TEST(ServeStart, RefusesAConfigurationItCannotServeWith) {
  ScratchDirectory scratch("serve-start");
  MakeServedDirectory(scratch / "stubs");
  // A socket bound to port 0 on loopback and listening holds a port that the server cannot take.
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t length = sizeof(address);
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));
  // The room of the reserved record sets the size of the too-long fixed tag below.
  const uint32_t room = FindTagRecord(ReadBytes(TEST_RESERVED_SIGNED)).room;

  struct Case {
    std::string config;
    std::string complaint;
  };
  // The second case listens on a documentation-range address that the host is not expected to
  // have. The tag case builds "a=b&long=" plus `room` bytes, which is room + 9 bytes and one more
  // than fits.
  const Case cases[] = {
      {"directory stubs\nlisten 127.0.0.1:" + port + "\n",
       "serve.conf:2: cannot listen on 127.0.0.1:" + port + ": Address already in use"},
      {"directory stubs\nlisten 192.0.2.1:" + port + "\n", "serve.conf:2: cannot listen on 192.0.2.1:" + port},
      {"directory stubs\nlisten localhost:8080\n", "serve.conf:2: cannot listen on localhost:8080: 'localhost' is not a numeric"},
      {"directory stubs\nfixed a=b\nfixed long=" + std::string(room, 'x') + "\n",
       "serve.conf:3: the fixed keys make a tag of " + std::to_string(room + 9) + " bytes, but the reserved record of"},
  };
  for (const Case& c : cases) {
    std::ofstream(scratch / "serve.conf") << c.config;
    const CommandResult run =
        RunCommand("timeout 20 " + ShellQuote(TEST_STUBKIT) + " serve --config " + ShellQuote((scratch / "serve.conf").string()));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find(c.complaint), std::string::npos) << run.output;
  }
  // The config path given here is a directory.
  const CommandResult directory = RunCommand("timeout 20 " + ShellQuote(TEST_STUBKIT) + " serve --config " + ShellQuote(scratch.Path().string()));
  EXPECT_EQ(directory.status, 1);
  EXPECT_NE(directory.output.find("is a directory, not a configuration file"), std::string::npos) << directory.output;
  ::close(taken);
}

TEST(ServeLifecycle, StopsCleanlyOnSigtermWithOneLogLinePerRequest) {
  ScratchDirectory scratch("serve-stop");
  MakeServedDirectory(scratch / "stubs");
  WriteConfig(scratch / "serve.conf", "");
  ServerProcess server(scratch / "serve.conf", scratch / "serve.log");
  ASSERT_NE(server.Port(), 0) << server.Log();
  const char* targets[] = {"/App.exe?lang=en", "/App.exe?colour=red", "/Missing.exe", "/App.exe?lang=de"};
  // Four requests are made, including a refused key and a missing file, and each must produce one
  // GET line.
  for (const char* target : targets) Request(server.Port(), target);
  // Stop sends SIGTERM and waits; the log must then show "stopped".
  EXPECT_EQ(server.Stop(), 0);
  const std::string log = server.Log();
  size_t requests = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" GET /") != std::string::npos) ++requests;
  }
  EXPECT_EQ(requests, std::size(targets)) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
}

// After SIGTERM the port refuses connections at once, while a download that
// runs (its client reading slowly) goes on to its end and is logged whole;
// a kept connection waiting for its next request is closed.
TEST(ServeLifecycle, RefusesNewConnectionsWhileRunningDownloadsFinish) {
  ScratchDirectory scratch("serve-drain");
  MakeServedDirectory(scratch / "stubs");
  fs::copy_file(TEST_LARGE_RESERVED_SIGNED, scratch / "stubs" / "Large.exe");
  WriteConfig(scratch / "serve.conf", "");
  ServerProcess server(scratch / "serve.conf", scratch / "serve.log");
  ASSERT_NE(server.Port(), 0) << server.Log();

  // This kept connection is idle, waiting for its next request after one full response.
  const int idle = Connect(server.Port());
  std::string idlePending;
  ASSERT_TRUE(SendAll(idle, "GET /App.exe?lang=en HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_EQ(ReadResponse(idle, idlePending).status, 200);
  // The small receive buffer makes the Large.exe download stall as soon as the client stops
  // reading.
  const int download = Connect(server.Port(), 4096);
  ASSERT_TRUE(SendAll(download, "GET /Large.exe?lang=en HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  char buffer[65536];
  // Only 1024 bytes are read, so the download is still running when the signal arrives.
  const ssize_t first = ::recv(download, buffer, 1024, 0);
  ASSERT_GT(first, 0);

  server.Signal();
  // The pause gives the server time to act on SIGTERM before anything is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(server.Running()) << "the download is still running";
  errno = 0;
  const int late = Connect(server.Port());
  EXPECT_EQ(late, -1) << "a connection after SIGTERM is accepted";
  // ECONNREFUSED shows that the listening socket is already closed, not just slow to accept.
  EXPECT_EQ(errno, ECONNREFUSED);
  if (late >= 0) ::close(late);
  char byte = 0;
  // recv returning 0 means the server closed the idle connection in an orderly way.
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "the kept connection is closed";
  ::close(idle);

  // `received` counts the header as well as the body and is then compared with the file size using
  // ">".
  auto received = static_cast<uint64_t>(first);  // header and body
  for (ssize_t got = 0; (got = ::recv(download, buffer, sizeof(buffer), 0)) > 0;) received += static_cast<uint64_t>(got);
  ::close(download);
  EXPECT_GT(received, fs::file_size(TEST_LARGE_RESERVED_SIGNED)) << "the download was cut";
  EXPECT_EQ(server.Stop(), 0);
  // The drained download must be logged with status 200.
  EXPECT_NE(server.Log().find("GET /Large.exe 200 "), std::string::npos) << server.Log();
}

}  // namespace
