/*
 * Fetches URLs with libcurl and speaks HTTP/1 by hand over a plain socket. fetch_all runs its URLs
 * in turn on one libcurl handle, whose callbacks write headers and body straight into the reply of
 * the current URL. RawConnection keeps what has arrived in buffer_, which fill() alone extends.
 * response(), receive() and closed() all work on that buffer, so bytes beyond one response stay
 * there for the next call. Once eof_ is set, fill() reads no more.
 */
#include "support/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <thread>

namespace kiv::e2e {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

struct BodySink {
  HttpReply* reply;
  std::size_t limit;  // 0: no limit
};

// The bytes are stored before the limit is checked, so an aborted reply holds somewhat more than
// the limit. With a limit of 10 and pieces of 8 bytes, the second piece makes 16 and ends the
// transfer, while a body of exactly 10 passes.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  sink->reply->body.append(data, size * count);
  // Returning less than was given makes libcurl end the transfer.
  if (sink->limit != 0 && sink->reply->body.size() > sink->limit) return 0;
  return size * count;
}

// libcurl calls this once for each header line, line end included. "Content-Type: text/html\r\n"
// is stored as "content-type" and "text/html"; a line without a colon, such as "HTTP/1.1 200 OK",
// is not stored.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* reply = static_cast<HttpReply*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) reply->headers.clear();  // a new response (after a 1xx)
  const std::size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    reply->headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  }
  return size * count;
}

// Sets the receive buffer before the socket connects, where it bounds the window it offers.
int on_socket(void* user, curl_socket_t fd, curlsocktype purpose) {
  const int bytes = *static_cast<const int*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }
  return CURL_SOCKOPT_OK;
}

struct CurlFree {
  void operator()(CURL* c) const noexcept { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  // The names were lowered when stored and the comparison is exact, so `name` must be in lower
  // case to match.
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

std::vector<HttpReply> fetch_all(const std::vector<std::string>& urls,
                                 const FetchOptions& options) {
  // A static local, so that libcurl's global set-up runs once per process, however many fetches
  // follow and from whichever thread the first one comes.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  std::vector<HttpReply> replies(urls.size());
  if (!initialised) {
    for (HttpReply& reply : replies) reply.error = "curl_global_init failed";
    return replies;
  }
  const std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  curl_slist* raw_headers = nullptr;
  for (const std::string& h : options.headers)
    raw_headers = curl_slist_append(raw_headers, h.c_str());
  // Owned only after the loop, because each append returns the head of the list. libcurl keeps a
  // pointer to the list and does not copy it, so it has to live until the last transfer is over.
  const std::unique_ptr<curl_slist, SlistFree> headers(raw_headers);
  curl_slist* raw_resolve = nullptr;
  for (const std::string& r : options.resolve)
    raw_resolve = curl_slist_append(raw_resolve, r.c_str());
  const std::unique_ptr<curl_slist, SlistFree> resolve(raw_resolve);

  CURL* c = curl.get();
  // "*" turns proxies off for every host, even when the environment names one.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, resolve.get());
  if (!options.method.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  // The custom request changes only the word sent. Without this option libcurl would wait for the
  // body that a HEAD response announces but does not carry.
  if (options.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  // With 2TLS, libcurl offers HTTP/2 on https URLs only; a plain http URL still gets HTTP/1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   options.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  if (!options.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
  if (!options.client_cert.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, options.client_cert.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEY, options.client_key.c_str());
  }
  if (options.path_as_is) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (options.max_receive_speed > 0) {
    curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE,
                     static_cast<curl_off_t>(options.max_receive_speed));
  }

  if (options.receive_buffer_bytes > 0) {
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket);
    // libcurl keeps this pointer and hands it to on_socket, which only reads it. `options`
    // outlives the transfers, so the pointer stays valid.
    curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, const_cast<int*>(&options.receive_buffer_bytes));
  }

  // The handle is the same for all URLs, which is what lets libcurl reuse its connection. The
  // three options set here point to this round's reply and sink, so they must be set again before
  // each transfer.
  for (std::size_t i = 0; i < urls.size(); ++i) {
    HttpReply& reply = replies[i];
    BodySink sink{&reply, options.abort_after_bytes};
    curl_easy_setopt(c, CURLOPT_URL, urls[i].c_str());
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
    const CURLcode code = curl_easy_perform(c);
    // A failed transfer keeps status 0 along with the headers and body that came before the
    // failure, and the next URL is still tried.
    if (code != CURLE_OK) {
      reply.error = curl_easy_strerror(code);
      continue;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    long version = 0;
    curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
    reply.http_version = version == CURL_HTTP_VERSION_2_0 ? 20 : 11;
    // 0 here means that the exchange went over a connection already open.
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &reply.new_connections);
  }
  return replies;
}

HttpReply fetch(const std::string& url, const FetchOptions& options) {
  return std::move(fetch_all({url}, options).front());
}

RawConnection::RawConnection(std::uint16_t port, int receive_buffer_bytes)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // Set before connect, since the window scale is settled in the TCP handshake. A failure to
  // connect shows only in connected().
  if (receive_buffer_bytes > 0) {
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer_bytes,
                 sizeof receive_buffer_bytes);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test program. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawConnection::Response::has(std::string_view field_line) const {
  // The line breaks on both sides make this match a whole line, case included, and not a part of
  // one. The status line has no break before it and so cannot match.
  return head.find("\r\n" + std::string(field_line) + "\r\n") != std::string::npos;
}

// Bytes leave buffer_ only at the end, once the response is complete: after a failure they are all
// still there. An interim response such as a 100 is returned on its own, and the next call gives
// the one after it.
std::optional<RawConnection::Response> RawConnection::response(bool head_request,
                                                               std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t end = std::string::npos;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(deadline)) return std::nullopt;
  }
  Response r;
  // Keeps the line break of the last field, which has() needs to find that field; the body starts
  // after the empty line, at end + 4.
  r.head = buffer_.substr(0, end + 2);
  // In "HTTP/1.1 200" the status takes positions 9 to 11, so a shorter head has none to read.
  if (r.head.size() < 12 || !r.head.starts_with("HTTP/1.")) return std::nullopt;
  r.status = std::stoi(r.head.substr(9, 3));
  const std::string lowered = lower(r.head);
  std::size_t consumed = end + 4;
  // These responses end with their head even when it has a Content-Length, so waiting for a body
  // would run into the deadline.
  const bool no_body =
      head_request || r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  const std::size_t length_at = lowered.find("\r\ncontent-length: ");
  if (no_body) {
  } else if (length_at != std::string::npos) {
    // 18 is the length of the text searched for, its leading line break included.
    const std::size_t length = std::stoul(lowered.substr(length_at + 18));
    while (buffer_.size() < consumed + length) {
      if (!fill(deadline)) return std::nullopt;
    }
    r.body = buffer_.substr(consumed, length);
    consumed += length;
  } else if (lowered.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      std::size_t line_end;
      while ((line_end = buffer_.find("\r\n", consumed)) == std::string::npos) {
        if (!fill(deadline)) return std::nullopt;
      }
      // For "5\r\nhello\r\n" the size line ends at 1, the data starts at 3 and consumed moves on
      // by 10. The number ends at the first character that is not a hexadecimal digit, so an
      // extension after the size is ignored.
      const std::size_t size =
          std::stoul(buffer_.substr(consumed, line_end - consumed), nullptr, 16);
      while (buffer_.size() < line_end + 2 + size + 2) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body += buffer_.substr(line_end + 2, size);
      consumed = line_end + 2 + size + 2;
      if (size == 0) break;
    }
  } else {
    while (fill(deadline)) {
    }
    // fill() returns false at the deadline as well as at the end of the stream. Only the end
    // completes a body without framing.
    if (!eof_) return std::nullopt;
    r.body = buffer_.substr(consumed);
    consumed = buffer_.size();
  }
  buffer_.erase(0, consumed);
  return r;
}

bool RawConnection::closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fill(deadline)) {
  }
  // Bytes left over from an earlier response count as something sent, so they make this false too.
  return eof_ && buffer_.empty();
}

bool RawConnection::receive_slowly(std::string& into, int reads, std::chrono::milliseconds pause) {
  for (int i = 0; i < reads; ++i) {
    if (!receive(into)) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

bool RawConnection::receive(std::string& into, std::chrono::milliseconds limit) {
  // Bytes already buffered are handed over at once, even after the peer has closed; the wait is
  // only for an empty buffer.
  if (buffer_.empty() && !fill(std::chrono::steady_clock::now() + limit)) return false;
  into += buffer_;
  buffer_.clear();
  return true;
}

// Returns after one successful read, so callers loop until they have what they need. A receive
// error counts as the end of the stream.
bool RawConnection::fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_.get(), POLLIN, 0};
    // A timeout or an interrupting signal: the loop works out the time left again, so the deadline
    // holds.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[16384];
    const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// "hello" in pieces of 4 gives "4\r\nhell\r\n1\r\no\r\n0\r\n\r\n", and an empty body only the last
// chunk. `piece` must not be 0, since the loop advances by it.
std::string chunked(const std::string& body, std::size_t piece) {
  std::string out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string part = body.substr(at, piece);
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace kiv::e2e
