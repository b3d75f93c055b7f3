// stubkit serve: an HTTP server that gives each download of a signed stub a
// tag of its own, decided from the request's URL by the publisher's rules.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "access_log.h"
#include "client_address.h"
#include "commands.h"
#include "connection_registry.h"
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
    "and If-Range), Content-Disposition and HEAD are supported, and connections\n"
    "are kept for further requests. The server keeps no state between requests:\n"
    "run more copies behind a load balancer to serve more. SIGTERM or SIGINT\n"
    "stops it: new connections are refused at once, running downloads may finish\n"
    "for up to 10 seconds.\n"
    "\n"
    "One line per request is logged on standard error when the request ends:\n"
    "  TIME ADDRESS METHOD PATH STATUS BYTES SECONDS \"TAG\" \"NOTE\"\n"
    "BYTES are the bytes of the response (header and body) that were sent; for a\n"
    "cut connection, those the client received. Bytes that are not printable\n"
    "ASCII, and spaces outside the quoted fields, are written as \\xHH. Requests\n"
    "that the HTTP library refuses itself, and its messages, are logged the same\n"
    "way.\n"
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
    "  max-connections 4096              connections open at once\n"
    "  max-connections-per-address 64    from one client address (0: no limit)\n"
    "  header-timeout 10                 seconds to send a whole request header,\n"
    "                                    from connecting or the previous response\n"
    "  trust-proxy 10.0.0.0/8            a proxy (ADDRESS/PREFIX, repeatable) whose\n"
    "                                    X-Forwarded-For names the client\n"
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
// How often the header deadlines are checked.
constexpr auto kDeadlineTick = std::chrono::milliseconds(250);
// Lines about refused connections and the library's own messages, at most
// this many a second; the rest are counted in the next line that is written.
constexpr int kNoticesPerSecond = 20;

using Clock = std::chrono::steady_clock;

struct Server {
  ServeConfig config;
  int directory = -1;
  StubCache stubs;
  std::unique_ptr<ConnectionRegistry> connections;
  std::atomic<bool> stopping{false};
  std::mutex logLock;
  std::time_t noticeSecond = 0;
  int noticesThisSecond = 0;
  uint64_t noticesDropped = 0;
};

// One request, from its request line to the end of its response: what its
// log line needs. Held as the library's request context.
struct RequestRecord {
  ConnectionState* connection = nullptr;
  Clock::time_point start = Clock::now();
  std::time_t started = std::time(nullptr);
  uint64_t sentBefore = 0;   // the connection's bytes written before this response
  bool headerSeen = false;   // the handler has been called once
  bool pathEncodesNul = false;  // the raw path held %00, which decoding would cut at
  AccessRecord log;
};

// A response the library made itself (a request line or header it refuses),
// as its message reported it. The library reports the refusal, and sends and
// closes the connection, in the thread that serves the connection, so the
// next connection of this thread to end without a response of ours is the
// one it refused.
struct LibraryRefusal {
  int status = 0;
  std::string message;
};
thread_local LibraryRefusal pendingRefusal;

void WriteLine(Server& server, const std::string& line) {
  std::lock_guard<std::mutex> hold(server.logLock);
  std::fputs(line.c_str(), stderr);
}

// A line not tied to a request (a refused connection, a message of the
// library), in the request lines' format; rate-limited, since an attacker
// decides how many there are.
void Notice(Server& server, const std::string& address, int status, const std::string& note) {
  AccessRecord record;
  record.time = std::time(nullptr);
  record.address = address;
  record.status = status;
  std::lock_guard<std::mutex> hold(server.logLock);
  if (record.time != server.noticeSecond) {
    server.noticeSecond = record.time;
    server.noticesThisSecond = 0;
  }
  if (++server.noticesThisSecond > kNoticesPerSecond) {
    ++server.noticesDropped;
    return;
  }
  record.note = note;
  if (server.noticesDropped != 0) {
    record.note += " (" + std::to_string(server.noticesDropped) + " more such lines left out before this one)";
    server.noticesDropped = 0;
  }
  std::fputs(FormatAccessLine(record).c_str(), stderr);
}

// What the kernel counts of a connection's bytes.
struct SocketBytes {
  uint64_t acknowledged = 0;  // written and acknowledged by the peer
  uint64_t queued = 0;        // written, not yet acknowledged
  uint64_t received = 0;
};

SocketBytes CountBytes(int socket) {
  SocketBytes bytes;
  tcp_info info = {};
  socklen_t size = sizeof(info);
  if (socket < 0 || ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return bytes;
  bytes.acknowledged = info.tcpi_bytes_acked;
  bytes.received = info.tcpi_bytes_received;
  // Sent once (retransmissions aside) or not sent yet, less what is
  // acknowledged: what the kernel still holds.
  const uint64_t written = info.tcpi_bytes_sent - info.tcpi_bytes_retrans + info.tcpi_notsent_bytes;
  bytes.queued = written > bytes.acknowledged ? written - bytes.acknowledged : 0;
  return bytes;
}

void LibraryMessage(void* context, const char* format, va_list arguments) {
  Server& server = *static_cast<Server*>(context);
  char text[512];
  std::vsnprintf(text, sizeof(text), format, arguments);
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  unsigned status = 0;
  const size_t at = message.find("HTTP response code is ");
  if (at != std::string::npos && std::sscanf(message.c_str() + at, "HTTP response code is %u", &status) == 1) {
    pendingRefusal = LibraryRefusal{static_cast<int>(status),
                                    "the HTTP library refused the request with " + std::to_string(status)};
    return;  // logged with its request when the connection ends
  }
  // A connection closed while its request was read is logged with the
  // connection's own line (cut, or ended before a whole header).
  if (message.rfind("Connection socket is closed when reading request", 0) == 0) return;
  Notice(server, "-", 0, "HTTP library: " + message);
}

MHD_Result AcceptPolicy(void* context, const sockaddr* address, socklen_t) {
  Server& server = *static_cast<Server*>(context);
  const std::string peer = AddressText(address);
  if (InPrefixes(peer, server.config.trustedProxies) || server.connections->MayAccept(peer)) return MHD_YES;
  Notice(server, peer, 0,
         "connection refused: " + std::to_string(server.config.maxConnectionsPerAddress) +
             " connections from this address are open");
  return MHD_NO;
}

void ConnectionEvent(void* context, MHD_Connection* connection, void** socketContext,
                     MHD_ConnectionNotificationCode event) {
  Server& server = *static_cast<Server*>(context);
  if (event == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* state = new ConnectionState;
    const MHD_ConnectionInfo* address = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    state->peer = AddressText(address != nullptr ? address->client_addr : nullptr);
    const MHD_ConnectionInfo* socket = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    state->socket = socket != nullptr ? socket->connect_fd : -1;
    state->trusted = InPrefixes(state->peer, server.config.trustedProxies);
    server.connections->Opened(state, Clock::now());
    *socketContext = state;
    return;
  }
  std::unique_ptr<ConnectionState> state(static_cast<ConnectionState*>(*socketContext));
  *socketContext = nullptr;
  if (!state) return;
  server.connections->Closed(state.get());
  // A connection that ends within a request the library never handed over:
  // refused by the library before its request line was whole, not whole
  // within the header deadline, or closed by the client halfway.
  if (state->inRequest || state->cutForStop) return;
  const SocketBytes bytes = CountBytes(state->socket);
  AccessRecord record;
  record.time = std::time(nullptr);
  record.address = state->peer;
  const std::string late =
      "no whole request header within " + std::to_string(server.config.headerTimeout) + " seconds";
  if (pendingRefusal.status != 0) {
    record.status = pendingRefusal.status;
    record.note = pendingRefusal.message;
    pendingRefusal = LibraryRefusal();
    const uint64_t written = bytes.acknowledged + bytes.queued;
    record.bytes = written - std::min(written, state->sentAtRequestEnd);
  } else if (bytes.received > state->receivedAtRequestEnd + 1) {  // more than the client's FIN, which counts one
    record.status = state->cutForDeadline ? 408 : 0;
    record.note = state->cutForDeadline ? late : "the connection ended before a whole request header arrived";
  } else if (state->cutForDeadline && state->requests == 0) {
    record.status = 408;
    record.note = late;
  } else {
    return;  // an idle connection closed: no request to log
  }
  WriteLine(server, FormatAccessLine(record));
}

// Called by the library when a request line has arrived: the request's record.
void* RequestStarted(void* context, const char* uri, MHD_Connection* connection) {
  (void)context;
  auto* record = new RequestRecord;
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  record->connection = info != nullptr ? static_cast<ConnectionState*>(info->socket_context) : nullptr;
  if (record->connection != nullptr) {
    record->log.address = record->connection->peer;
    // The previous response on the connection is whole by now.
    record->sentBefore = record->connection->sentAtRequestEnd;
  }
  record->pathEncodesNul = PathEncodesNul(uri);
  // The path only: a query may carry a token.
  const char* query = std::strchr(uri, '?');
  record->log.path = query == nullptr ? std::string(uri) : std::string(uri, static_cast<size_t>(query - uri));
  return record;
}

void RequestEnded(void* context, MHD_Connection*, void** requestContext, MHD_RequestTerminationCode how) {
  Server& server = *static_cast<Server*>(context);
  std::unique_ptr<RequestRecord> record(static_cast<RequestRecord*>(*requestContext));
  *requestContext = nullptr;
  if (!record) return;
  AccessRecord& log = record->log;
  ConnectionState* connection = record->connection;
  const bool complete = how == MHD_REQUEST_TERMINATED_COMPLETED_OK;
  if (connection != nullptr) {
    const SocketBytes bytes = CountBytes(connection->socket);
    // A cut response counts what the client acknowledged; nothing is sent
    // for a request that got no response.
    const uint64_t written = bytes.acknowledged + (complete ? bytes.queued : 0);
    const bool answered = log.status != 0 || pendingRefusal.status != 0;
    log.bytes = answered && written > record->sentBefore ? written - record->sentBefore : 0;
    connection->sentAtRequestEnd = bytes.acknowledged + bytes.queued;
    connection->receivedAtRequestEnd = bytes.received;
    server.connections->RequestEnded(connection, Clock::now());
  }
  if (log.status == 0 && pendingRefusal.status != 0) {
    log.status = pendingRefusal.status;
    log.note = pendingRefusal.message;
    pendingRefusal = LibraryRefusal();
  } else if (!complete) {
    std::string why = how == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED    ? "the connection was idle too long"
                      : how == MHD_REQUEST_TERMINATED_DAEMON_SHUTDOWN ? "the server stopped"
                      : connection != nullptr && connection->cutForDeadline
                          ? "no whole request header within " + std::to_string(server.config.headerTimeout) + " seconds"
                          : "the connection broke or the client closed it";
    if (log.status == 0 && connection != nullptr && connection->cutForDeadline) log.status = 408;
    log.note = (log.note.empty() ? std::string() : log.note + "; ") + "cut: " + why;
  }
  log.time = record->started;
  log.seconds = std::chrono::duration<double>(Clock::now() - record->start).count();
  WriteLine(server, FormatAccessLine(log));
}

MHD_Result Queue(MHD_Connection* connection, int status, MHD_Response* response) {
  const MHD_Result result = MHD_queue_response(connection, static_cast<unsigned int>(status), response);
  MHD_destroy_response(response);
  return result;
}

MHD_Result Answer(Server& server, MHD_Connection* connection, RequestRecord& record, int status,
                  MHD_Response* response) {
  record.log.status = status;
  // While the server stops, no connection is kept for another request.
  if (server.stopping.load()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  return Queue(connection, status, response);
}

MHD_Result Refuse(Server& server, MHD_Connection* connection, RequestRecord& record, int status,
                  const std::string& reason) {
  static const char kBadRequest[] = "400 Bad Request\n";
  static const char kNotFound[] = "404 Not Found\n";
  static const char kNotAllowed[] = "405 Method Not Allowed\n";
  static const char kUnavailable[] = "503 Service Unavailable\n";
  const char* body = status == 400 ? kBadRequest : status == 404 ? kNotFound : status == 503 ? kUnavailable : kNotAllowed;
  MHD_Response* response =
      MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain");
  if (status == 405) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
  record.log.note = reason;
  return Answer(server, connection, record, status, response);
}

MHD_Result CollectArgument(void* pairs, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                           size_t valueSize) {
  static_cast<QueryPairs*>(pairs)->emplace_back(std::string(key, keySize),
                                                value == nullptr ? std::string() : std::string(value, valueSize));
  return MHD_YES;
}

void FreeDownload(void* download) { delete static_cast<TaggedDownload*>(download); }

// The library calls this once when the request header has arrived, and again
// when the request (without a body) is complete. A response queued on the
// first call makes the library close the connection after it; queued on the
// second, the connection is kept for the client's next request.
MHD_Result HandleRequest(void* context, MHD_Connection* connection, const char* url, const char* method,
                         const char* /*version*/, const char* /*upload*/, size_t* uploadSize, void** state) {
  Server& server = *static_cast<Server*>(context);
  if (*state == nullptr) *state = RequestStarted(context, url, connection);
  RequestRecord& record = *static_cast<RequestRecord*>(*state);
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!record.headerSeen) {
    record.headerSeen = true;
    record.log.method = method;
    if (record.connection != nullptr) {
      server.connections->HeaderReceived(record.connection);
      record.log.address =
          ClientAddress(record.connection->peer,
                        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "X-Forwarded-For"),
                        server.config.trustedProxies);
    }
    // Refused at once, so the library reads no further and closes.
    if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
      return Refuse(server, connection, record, 405, "only GET and HEAD are served");
    }
    const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if ((length != nullptr && std::strcmp(length, "0") != 0) ||
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr) {
      return Refuse(server, connection, record, 400, "a request body");
    }
    return MHD_YES;
  }
  if (*uploadSize != 0) return Refuse(server, connection, record, 400, "a request body");
  if (record.pathEncodesNul) return Refuse(server, connection, record, 400, "a %00 (NUL) in the path");

  QueryPairs query;
  MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, CollectArgument, &query);
  const std::string name = url[0] == '/' ? std::string(url + 1) : std::string(url);
  if (!IsServableName(name)) return Refuse(server, connection, record, 404, "not a servable file name");
  const TagDecision decision = DecideTag(server.config, name, query, static_cast<int64_t>(std::time(nullptr)));
  if (!decision.allowed) return Refuse(server, connection, record, 400, decision.reason);
  record.log.tag = decision.tag;

  std::unique_ptr<TaggedDownload> download;
  try {
    download = std::make_unique<TaggedDownload>(server.stubs, server.directory, name, decision.tag);
  } catch (const DownloadRefused& refused) {
    return Refuse(server, connection, record, refused.status, refused.reason);
  } catch (const std::exception& error) {
    return Refuse(server, connection, record, 404, error.what());
  }
  const uint64_t size = download->Size();
  const std::string etag = download->ETag();

  // A cache that holds this version already (a CDN revalidating) gets no body.
  const char* ifNoneMatch = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_NONE_MATCH);
  if (ifNoneMatch != nullptr && (std::strcmp(ifNoneMatch, "*") == 0 || std::strstr(ifNoneMatch, etag.c_str()) != nullptr)) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_ETAG, etag.c_str());
    return Answer(server, connection, record, 304, response);
  }

  const char* rangeHeader = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_RANGE);
  const char* ifRange = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_IF_RANGE);
  if (ifRange != nullptr && etag != ifRange) rangeHeader = nullptr;  // a different version: send it whole
  ByteRange range;
  const RangeAnswer answer = AnswerRange(rangeHeader, size, range);
  if (answer == RangeAnswer::Unsatisfiable) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_RANGE, ("bytes */" + std::to_string(size)).c_str());
    record.log.note = "range past the end";
    return Answer(server, connection, record, 416, response);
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
  return Answer(server, connection, record, status, response);
}

// Room for the connections the configuration allows, their downloads' open
// files and the library's own descriptors: the soft limit of open files
// raised towards the hard one.
void RaiseOpenFileLimit(unsigned connections) {
  rlimit limit = {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = 2 * static_cast<rlim_t>(connections) + 64;
  if (limit.rlim_cur >= wanted) return;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int Serve(const std::string& configPath) {
  Server server;
  server.config = LoadServeConfig(configPath);
  server.connections = std::make_unique<ConnectionRegistry>(server.config.maxConnectionsPerAddress,
                                                            std::chrono::seconds(server.config.headerTimeout));
  Descriptor directory(::open(server.config.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0) {
    throw ToolError("cannot open the directory " + server.config.directory + ": " + std::strerror(errno));
  }
  server.directory = directory.Get();
  CheckFixedTagFits(server.config, server.directory);
  const ListeningSocket listener = OpenListeningSocket(server.config);
  RaiseOpenFileLimit(server.config.maxConnections);

  // The signals that stop the server are taken by this thread alone.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // epoll: no bound on the number of sockets a worker watches.
  unsigned int flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG | MHD_USE_TURBO;
  if (listener.ipv6) flags |= MHD_USE_IPv6;
  MHD_Daemon* daemon = MHD_start_daemon(
      flags, listener.port, AcceptPolicy, &server, HandleRequest, &server, MHD_OPTION_EXTERNAL_LOGGER, LibraryMessage,
      &server, MHD_OPTION_LISTEN_SOCKET, listener.descriptor,
      MHD_OPTION_THREAD_POOL_SIZE, server.config.threads, MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutSeconds,
      MHD_OPTION_CONNECTION_LIMIT, server.config.maxConnections, MHD_OPTION_NOTIFY_CONNECTION, ConnectionEvent, &server,
      MHD_OPTION_URI_LOG_CALLBACK, RequestStarted, &server, MHD_OPTION_NOTIFY_COMPLETED, RequestEnded, &server,
      MHD_OPTION_END);
  if (daemon == nullptr) {
    ::close(listener.descriptor);
    throw ToolError("cannot start the HTTP server on " + server.config.address + ":" + std::to_string(listener.port));
  }
  std::fprintf(stderr, "stubkit serve: serving %s on %s port %u\n", server.config.directory.c_str(),
               server.config.address.c_str(), static_cast<unsigned>(listener.port));

  int received = 0;
  const timespec tick = {0, std::chrono::duration_cast<std::chrono::nanoseconds>(kDeadlineTick).count()};
  while ((received = sigtimedwait(&stopSignals, nullptr, &tick)) < 0) {
    server.connections->CutExpired(Clock::now());
  }
  std::fprintf(stderr, "stubkit serve: %s: stopping\n", received == SIGTERM ? "SIGTERM" : "SIGINT");
  // New connections are refused at once; running downloads may finish, and
  // connections that wait for another request are closed.
  server.stopping.store(true);
  const MHD_socket listening = MHD_quiesce_daemon(daemon);
  if (listening != MHD_INVALID_SOCKET) ::close(listening);
  const auto deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
  while (Clock::now() < deadline && server.connections->CutIdle() != 0) {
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
