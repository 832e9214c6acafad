/*
 * Performs each HTTPS request with a fresh libcurl handle, so calls share only the constant
 * configuration and libcurl's one-time global start. send builds the header list, sets the
 * options, runs the blocking transfer and gathers the body in a bounded Sink of its own. A failed
 * transfer becomes a Status with an errno from a table, while any HTTP status counts as success.
 */
#include "platform/pluvane/UrlSession.h"

#include <curl/curl.h>

#include <cerrno>
#include <mutex>

#include "platform/sys/Check.h"
#include "platform/sys/ScopedResource.h"

namespace pluvane {

namespace {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool overflowed = false;
};

// libcurl calls this for each piece of the body, and a return other than the byte count makes it
// fail the transfer. A body of exactly the limit is kept: with 60000 bytes held and a limit of
// 65536, 5536 more fit and 5537 do not.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* context) {
  Sink& sink = *static_cast<Sink*>(context);
  std::size_t bytes = size * count;
  if (sink.body.size() + bytes > sink.limit) {
    sink.overflowed = true;
    return 0;  // ends the transfer
  }
  sink.body.append(data, bytes);
  return bytes;
}

struct CurlErrno {
  CURLcode code;
  int error;
};

constexpr CurlErrno kCurlErrnos[] = {
    {CURLE_COULDNT_RESOLVE_HOST, ECONNREFUSED},
    {CURLE_COULDNT_CONNECT, ECONNREFUSED},
    {CURLE_OPERATION_TIMEDOUT, ETIMEDOUT},
    {CURLE_PEER_FAILED_VERIFICATION, EPROTO},
    {CURLE_SSL_CACERT_BADFILE, EPROTO},
    {CURLE_SSL_CONNECT_ERROR, EPROTO},
    {CURLE_UNSUPPORTED_PROTOCOL, EINVAL},
    {CURLE_URL_MALFORMAT, EINVAL},
    {CURLE_RECV_ERROR, EPROTO},
    {CURLE_SEND_ERROR, EPROTO},
    {CURLE_GOT_NOTHING, EPROTO},
    {CURLE_FILESIZE_EXCEEDED, EFBIG},
};

int ErrnoOf(CURLcode code) {
  for (const CurlErrno& entry : kCurlErrnos) {
    if (entry.code == code) return entry.error;
  }
  return EIO;
}

// curl_global_init must finish before the first handle is made; call_once makes a concurrent
// caller wait for it.
void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    HV_CHECK(code == CURLE_OK, "libcurl would not start: %s", curl_easy_strerror(code));
  });
}

// Headers the cache policy adds: the policies that ignore remote caches ask
// every cache on the way to pass the request through.
void AddCacheHeaders(RequestCachePolicy policy, std::vector<std::string>& headers) {
  if (policy == RequestCachePolicy::kReloadIgnoringLocalAndRemoteCacheData) {
    headers.push_back("Cache-Control: no-cache");
    headers.push_back("Pragma: no-cache");
  }
}

}  // namespace

std::shared_ptr<UrlSession> UrlSession::create(UrlSessionConfiguration configuration) {
  InitializeOnce();
  return std::shared_ptr<UrlSession>(new UrlSession(std::move(configuration)));
}

StatusOr<UrlResponse> UrlSession::send(const UrlRequest& request) const {
  std::unique_ptr<CURL, CurlCleanup> handle(curl_easy_init());
  if (!handle) return Status::Error("curl_easy_init", request.url, ENOMEM);
  CURL* curl = handle.get();
  std::vector<std::string> headers = request.headers;
  AddCacheHeaders(configuration_.requestCachePolicy, headers);
  headers.push_back("Expect:");  // no 100-continue round trip for small bodies
  std::unique_ptr<curl_slist, SlistCleanup> list;
  for (const std::string& header : headers) {
    // curl_slist_append returns the head of the list, which after the first header is the one
    // already owned; on null the old list is intact. So ownership is released only after success,
    // and reset without that release would free the list just extended.
    curl_slist* longer = curl_slist_append(list.get(), header.c_str());
    if (longer == nullptr) return Status::Error("curl_slist_append", request.url, ENOMEM);
    (void)list.release();
    list.reset(longer);
  }
  Sink sink;
  sink.limit = configuration_.maximumResponseBytes;
  std::chrono::milliseconds timeout = request.timeout.value_or(configuration_.transferTimeout);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for time-outs, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!configuration_.trustAnchorFile.empty()) {
    curl_easy_setopt(curl, CURLOPT_CAINFO, configuration_.trustAnchorFile.c_str());
    // Cleared so that a default certificate directory does not widen the trust beyond the
    // configured file.
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(configuration_.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Refuses early a body whose announced length is too big; Collect covers those without an
  // announced length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(sink.limit));
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "POST" || !request.body.empty()) {
    // libcurl keeps this pointer without copying, so request.body must stay unchanged until
    // curl_easy_perform returns. The explicit size lets the body hold zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(curl);
  // Tested before code, because stopping in Collect yields CURLE_WRITE_ERROR, which ErrnoOf would
  // turn into EIO instead of EFBIG.
  if (sink.overflowed) return Status::Error("response of", request.url, EFBIG);
  if (code != CURLE_OK) {
    return Status::Error("request to", request.url + " (" + curl_easy_strerror(code) + ")", ErrnoOf(code));
  }
  UrlResponse response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  response.body = std::move(sink.body);
  return response;
}

}  // namespace pluvane
