// stubkit serve: an HTTP server that gives each download of a signed stub a
// tag of its own, decided from the request's URL by the publisher's rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "commands.h"
#include "descriptor.h"
#include "http_range.h"
#include "listen_socket.h"
#include "serve_config.h"
#include "stub_snapshot.h"
#include "tag_request.h"
#include "tagged_download.h"
#include "tool_error.h"

namespace {

const char kUsage[] =
    "usage: stubkit serve --config FILE\n"
    "\n"
    "Serves the signed stubs of one directory over HTTP, each download with a tag\n"
    "of its own, written into the stub's reserved tag record as the response is\n"
    "sent (the file on disk is never changed). The tag comes from the URL by the\n"
    "rules of the configuration file:\n"
    "\n"
    "  GET /NAME.exe?lang=en&iid=...        keys the configuration allows, each\n"
    "                                       value matching its pattern\n"
    "  GET /NAME.exe?tag=...&expires=...&sig=...\n"
    "                                       a token signed with the publisher's\n"
    "                                       secret, when the configuration has one\n"
    "\n"
    "The server adds the configured fixed keys first and drops the keys it is told\n"
    "to ignore. A request with any other key, a value its pattern refuses, a\n"
    "quote, '&', a control character (TAB, ESC, ...) or bytes that are not UTF-8\n"
    "in a value, a tag that is too long, a bad or expired token, or a %00 in the\n"
    "path gets 400; a name with a path, an unknown file or a file that is not a\n"
    "signed stub with a reserved tag record gets 404. The same URL always gives\n"
    "the same bytes, so ranges (resumed downloads) work; ETag (with If-None-Match\n"
    "and If-Range), Content-Disposition and HEAD are supported. One line per\n"
    "request is logged on standard error. The server keeps no state between\n"
    "requests: run more copies behind a load balancer to serve more. SIGTERM or\n"
    "SIGINT stops it, letting running downloads finish for up to 10 seconds.\n"
    "\n"
    "Configuration (one setting per line; a line that starts with '#' is a\n"
    "comment, and a '#' after a value is refused):\n"
    "  directory /srv/stubs              the stubs to serve (required)\n"
    "  listen 127.0.0.1:8080             address and port (port 0: any free port)\n"
    "  threads 4                         worker threads\n"
    "  fixed appguid={8A69D345-D564-463C-AFF1-A69D9E530F96}\n"
    "                                    a key=value added to every tag\n"
    "  allow lang [a-z]{2}(-[A-Z]{2})?   a key a download may set, and the pattern\n"
    "                                    its whole value must match\n"
    "  ignore utm_*                      a query key to drop (KEY, or PREFIX*)\n"
    "  token-secret-file secret.txt      require tokens (or: token-secret TEXT),\n"
    "                                    a secret of at least 16 bytes\n"
    "  token-max-lifetime 2592000        the furthest ahead a token may expire,\n"
    "                                    in seconds (default 30 days)\n"
    "  non-ascii-tags yes                let fixed and download values hold bytes\n"
    "                                    outside printable ASCII (default no: the\n"
    "                                    stub reads tags in the user's ANSI code\n"
    "                                    page; percent-encode instead)\n"
    "Relative paths count from the configuration file's directory. Keys may be\n"
    "given once each, ignoring case.\n"
    "\n"
    "Patterns are RE2 regular expressions (the syntax of Debian's libre2: no\n"
    "backreferences, no lookaround), matched in time linear in the value's\n"
    "length; a pattern RE2 cannot take is refused at start.\n"
    "\n"
    "A token's sig is the hex HMAC-SHA-256, keyed with the secret, of the expiry\n"
    "(Unix seconds, decimal without leading zeros), a newline, the file's name, a\n"
    "newline and the tag text, so a token downloads only the file it was made for:\n"
    "  printf '%s\\n%s\\n%s' \"$expires\" MyAppSetup.exe \"$tag\" |\n"
    "    openssl dgst -sha256 -hmac \"$secret\" -r | cut -d' ' -f1\n"
    "\n"
    "options:\n"
    "  --config FILE  the configuration file\n"
    "  -h, --help     show this text\n";

constexpr unsigned kConnectionTimeoutSeconds = 60;
constexpr int kDrainSeconds = 10;

struct Server {
  ServeConfig config;
  int directory = -1;
  StubCache stubs;
  std::mutex logLock;
};

// A request's state from the start: its path held an encoded NUL.
char kPathEncodesNul;

// Called with each request's raw target before it is decoded; what it
// returns is the request's first state.
void* NoteRawTarget(void* /*context*/, const char* target, MHD_Connection* /*connection*/) {
  return PathEncodesNul(target) ? &kPathEncodesNul : nullptr;
}

void Log(Server& server, MHD_Connection* connection, const char* method, const char* url, int status,
         uint64_t bytes, const std::string& note) {
  char address[INET6_ADDRSTRLEN] = "-";
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info != nullptr && info->client_addr != nullptr) {
    const sockaddr* peer = info->client_addr;
    if (peer->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(peer)->sin_addr, address, sizeof(address));
    } else if (peer->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr, address, sizeof(address));
    }
  }
  const std::time_t now = std::time(nullptr);
  std::tm utc = {};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y-%m-%dT%H:%M:%SZ", &utc);
  // The path only: a query may carry a token.
  std::string path(url);
  for (char& c : path) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  std::lock_guard<std::mutex> hold(server.logLock);
  std::fprintf(stderr, "%s %s %s %s %d %llu %s\n", stamp, address, method, path.c_str(), status,
               static_cast<unsigned long long>(bytes), note.empty() ? "-" : note.c_str());
}

MHD_Result Queue(MHD_Connection* connection, int status, MHD_Response* response) {
  const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned int>(status), response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result Refuse(Server& server, MHD_Connection* connection, const char* method, const char* url, int status,
                  const std::string& reason) {
  static const char kBadRequest[] = "400 Bad Request\n";
  static const char kNotFound[] = "404 Not Found\n";
  static const char kNotAllowed[] = "405 Method Not Allowed\n";
  static const char kUnavailable[] = "503 Service Unavailable\n";
  const char* body = status == 400 ? kBadRequest : status == 404 ? kNotFound : status == 503 ? kUnavailable : kNotAllowed;
  MHD_Response* response =
      MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  if (status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  Log(server, connection, method, url, status, 0, reason);
  return Queue(connection, status, response);
}

MHD_Result CollectArgument(void* pairs, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                           size_t valueSize) {
  static_cast<QueryPairs*>(pairs)->emplace_back(std::string(key, keySize),
                                                value == nullptr ? std::string() : std::string(value, valueSize));
  return MHD_YES;
}

void FreeDownload(void* download) { delete static_cast<TaggedDownload*>(download); }

MHD_Result HandleRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** state) {
  Server& server = *static_cast<Server*>(context);
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
    return Refuse(server, connection, method, url, 405, "only GET and HEAD are served");
  }
  if (*uploadSize != 0) return Refuse(server, connection, method, url, 400, "a request body");
  if (*state == &kPathEncodesNul) return Refuse(server, connection, method, url, 400, "a %00 (NUL) in the path");

  QueryPairs query;
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, CollectArgument, &query);
  const std::string name = url[0] == '/' ? std::string(url + 1) : std::string(url);
  if (!IsServableName(name)) return Refuse(server, connection, method, url, 404, "not a servable file name");
  const TagDecision decision = DecideTag(server.config, name, query, static_cast<int64_t>(std::time(nullptr)));
  if (!decision.allowed) return Refuse(server, connection, method, url, 400, decision.reason);

  std::unique_ptr<TaggedDownload> download;
  try {
    download = std::make_unique<TaggedDownload>(server.stubs, server.directory, name, decision.tag);
  } catch (const DownloadRefused& refused) {
    return Refuse(server, connection, method, url, refused.status, refused.reason);
  } catch (const std::exception& error) {
    return Refuse(server, connection, method, url, 404, error.what());
  }
  const uint64_t size = download->Size();
  const std::string etag = download->ETag();

  // A cache that holds this version already (a CDN revalidating) gets no body.
  const char* ifNoneMatch = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
  if (ifNoneMatch != nullptr && (std::strcmp(ifNoneMatch, "*") == 0 || std::strstr(ifNoneMatch, etag.c_str()) != nullptr)) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    Log(server, connection, method, url, 304, 0, "-");
    return Queue(connection, 304, response);
  }

  const char* rangeHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  const char* ifRange = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_RANGE);
  if (ifRange != nullptr && etag != ifRange) rangeHeader = nullptr;  // a different version: send it whole
  ByteRange range;
  const RangeAnswer answer = AnswerRange(rangeHeader, size, range);
  if (answer == RangeAnswer::Unsatisfiable) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, ("bytes */" + std::to_string(size)).c_str());
    Log(server, connection, method, url, 416, 0, "range past the end");
    return Queue(connection, 416, response);
  }
  const int status = answer == RangeAnswer::Partial ? 206 : 200;
  const uint64_t first = status == 206 ? range.first : 0;
  const uint64_t length = status == 206 ? range.last - range.first + 1 : size;
  // The unchanged file's pages and the few new bytes go out in one gathered
  // write per block, without copying the file through a buffer of ours.
  const std::vector<Piece> pieces = download->Pieces(first, length);
  std::vector<MHD_IoVec> vectors;
  for (const Piece& piece : pieces) vectors.push_back(MHD_IoVec{piece.data, piece.size});
  MHD_Response* response = MHD_create_response_from_iovec(vectors.data(), static_cast<unsigned int>(vectors.size()),
                                                          FreeDownload, download.get());
  if (response == nullptr) return MHD_NO;
  download.release();
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_DISPOSITION,
                          ("attachment; filename=\"" + name + "\"").c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_ACCEPT_RANGES, "bytes");
  if (status == 206) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE,
                            ("bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                             std::to_string(size))
                                .c_str());
  }
  Log(server, connection, method, url, status, head ? 0 : length, "-");
  return Queue(connection, status, response);
}

int Serve(const std::string& configPath) {
  Server server;
  server.config = LoadServeConfig(configPath);
  Descriptor directory(::open(server.config.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0) {
    throw ToolError("cannot open the directory " + server.config.directory + ": " + std::strerror(errno));
  }
  server.directory = directory.Get();
  CheckFixedTagFits(server.config, server.directory);
  const ListeningSocket listener = OpenListeningSocket(server.config);

  // The signals that stop the server are taken by this thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  unsigned int flags = MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG;
  if (listener.ipv6) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, listener.port, nullptr, nullptr, HandleRequest, &server, MHD_OPTION_LISTEN_SOCKET, listener.descriptor,
      MHD_OPTION_URI_LOG_CALLBACK, NoteRawTarget, nullptr, MHD_OPTION_THREAD_POOL_SIZE, server.config.threads,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds, MHD_OPTION_END);
  if (daemon == nullptr) {
    ::close(listener.descriptor);
    throw ToolError("cannot start the HTTP server on " + server.config.address + ":" + std::to_string(listener.port));
  }
  std::fprintf(stderr, "stubkit serve: serving %s on %s port %u\n", server.config.directory.c_str(),
               server.config.address.c_str(), static_cast<unsigned>(listener.port));

  int received = 0;
  sigwait(&stopSignals, &received);
  std::fprintf(stderr, "stubkit serve: %s: stopping\n", received == SIGTERM ? "SIGTERM" : "SIGINT");
  MHD_quiesce_daemon(daemon);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kDrainSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const MHD_DaemonInfo* open = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
    if (open == nullptr || open->num_connections == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  MHD_stop_daemon(daemon);
  std::fprintf(stderr, "stubkit serve: stopped\n");
  return 0;
}

}  // namespace

int RunServeCommand(int argc, char** argv) {
  std::string config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      config = argv[++i];
      continue;
    }
    std::fprintf(stderr, "stubkit serve: %s\nTry 'stubkit serve --help'.\n",
                 arg == "--config" ? "--config needs a value" : ("unexpected argument '" + arg + "'").c_str());
    return 2;
  }
  if (config.empty()) {
    std::fprintf(stderr, "stubkit serve: give --config FILE\nTry 'stubkit serve --help'.\n");
    return 2;
  }
  try {
    return Serve(config);
  } catch (const ToolError& error) {
    std::fprintf(stderr, "stubkit serve: %s\n", error.what());
    return 1;
  }
}
