#include "module_framework/storage_array/curl_client.h"

#include <cstdlib>
#include <memory>
#include <mutex>

#include "ts_include/ts_log.h"

namespace voduvuva {
namespace modules_common {

namespace {

const char* const request_signature =
    "voduvuva::modules_common::Curl::Result voduvuva::modules_common::Curl::makeRequest(const string&, "
    "voduvuva::modules_common::Curl::RequestType, const Headers*, const string*, const string*, const "
    "string*, "
    "const string*)";
const char* const init_signature = "CURLcode voduvuva::modules_common::Curl::checkAndInit()";

// The environment variable with which OpenSSL names its default file of trusted certificates.
const char* const trust_store_variable = "SSL_CERT_FILE";

std::mutex global_mutex;
unsigned global_shares = 0;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Appends what libcurl delivers to the body and takes all of it.
std::size_t append_to_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// An Error line for a step that failed: the signature, the message and libcurl's text for the code.
void log_failure(const char* message, CURLcode code) {
  TsLog(TsLogLvl::Error) << request_signature << message << curl_easy_strerror(code) << std::endl;
}

bool is_known_method(Curl::RequestType method) {
  switch (method) {
    case Curl::GET:
    case Curl::POST:
    case Curl::DELETE:
    case Curl::PATCH:
      return true;
  }
  return false;
}

// The options of one transfer, set on its easy handle step by step. A step that libcurl refuses logs its
// Error line, keeps libcurl's code and gives false; the texts set must outlive the transfer.
class Transfer {
 public:
  explicit Transfer(CURL* easy) : easy_(easy) {}

  CURLcode code() const { return code_; }

  // The method, and the body where the method sends one (its size too, so that an empty body is sent as
  // empty content and a body with NUL bytes whole).
  bool set_method(const Curl::Request& request) {
    switch (request.method) {
      case Curl::GET:
        return set("Failed to set HTTP GET error:", curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L));
      case Curl::POST:
        return set("Failed to set HTTP POST error:", curl_easy_setopt(easy_, CURLOPT_POST, 1L)) &&
               set_body("Failed to set HTTP POST FIELDS error:", request.body);
      case Curl::DELETE:
        return set("Failed to set HTTP DELETE error:",
                   curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "DELETE"));
      case Curl::PATCH:
        return set("Failed to set HTTP PATCH error:",
                   curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, "PATCH")) &&
               (request.body.empty() || set_body("Failed to set HTTP PATCH FIELDS error:", request.body));
    }
    return false;  // not reached: the method is checked before
  }

  // The URL, with only HTTP and HTTPS allowed whatever it names.
  bool set_target(const std::string& url) {
    return set("Failed to set URL error:", curl_easy_setopt(easy_, CURLOPT_URL, url.c_str())) &&
           set("Failed to set PROTOCOLS error:",
               curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https"));
  }

  // The header lines as written; none leaves libcurl's own.
  bool set_headers(const Curl::Headers& headers) {
    for (const auto& line : headers) {
      curl_slist* const longer = curl_slist_append(header_list_.get(), line.c_str());
      if (longer == nullptr) {
        TsLog(TsLogLvl::Error) << request_signature << "Failed to add header to the list" << std::endl;
        code_ = CURLE_OUT_OF_MEMORY;
        return false;
      }
      static_cast<void>(header_list_.release());
      header_list_.reset(longer);
    }
    return !header_list_ || set("Failed to set HEADER error:",
                                curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_.get()));
  }

  // The client certificate when both files are given, and the trusted authorities. The peer and its host
  // name are verified in every case (libcurl's defaults, never switched off).
  bool set_tls(const Curl::Request& request) {
    if (!request.cert.empty() && !request.key.empty() &&
        (!set("Failed to set SSLCERT error:",
              curl_easy_setopt(easy_, CURLOPT_SSLCERT, request.cert.c_str())) ||
         !set("Failed to set SSLKEY error:", curl_easy_setopt(easy_, CURLOPT_SSLKEY, request.key.c_str()))))
      return false;
    const char* const trust_store = std::getenv(trust_store_variable);
    const char* const trusted = !request.ca_file.empty()                         ? request.ca_file.c_str()
                                : trust_store != nullptr && *trust_store != '\0' ? trust_store
                                                                                 : nullptr;
    return trusted == nullptr ||
           set("Failed to set CAINFO error:", curl_easy_setopt(easy_, CURLOPT_CAINFO, trusted));
  }

  // The time limit of the whole request, and where the reply's body goes.
  bool set_reply(long time_limit_seconds, std::string& reply) {
    return set("Failed to set CONNECTION TIMEOUT  error:",
               curl_easy_setopt(easy_, CURLOPT_TIMEOUT, time_limit_seconds)) &&
           set("Failed to set WRITEFUNCTION error:",
               curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &append_to_body)) &&
           set("Failed to set WRITEDATA error: ", curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &reply));
  }

  // Sends the request; false when the transfer failed. Then the HTTP status of the reply is read (the
  // code of that step is kept when it fails).
  bool perform(long& status) {
    code_ = curl_easy_perform(easy_);
    if (code_ != CURLE_OK) {
      log_failure("Failed CURL request: ", code_);
      return false;
    }
    code_ = curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (code_ != CURLE_OK) log_failure("Failed to get HTTP result error:", code_);
    return true;
  }

 private:
  bool set(const char* message, CURLcode result) {
    code_ = result;
    if (code_ == CURLE_OK) return true;
    log_failure(message, code_);
    return false;
  }

  bool set_body(const char* message, const std::string& body) {
    return set(message,
               curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()))) &&
           set(message, curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data()));
  }

  CURL* const easy_;
  CURLcode code_ = CURLE_OK;
  std::unique_ptr<curl_slist, ListCleanup> header_list_;
};

}  // namespace

Curl::~Curl() {
  if (!initialized_) return;
  std::lock_guard<std::mutex> lock(global_mutex);
  if (global_shares == 1) curl_global_cleanup();
  --global_shares;
}

unsigned Curl::shares_taken() {
  std::lock_guard<std::mutex> lock(global_mutex);
  return global_shares;
}

CURLcode Curl::checkAndInit() {
  if (initialized_) return CURLE_OK;
  std::lock_guard<std::mutex> lock(global_mutex);
  if (global_shares == 0) {
    const CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
      TsLog(TsLogLvl::Error) << init_signature
                             << "Failed to init curl global. Error:" << curl_easy_strerror(code) << std::endl;
      return code;
    }
  }
  ++global_shares;
  initialized_ = true;
  return CURLE_OK;
}

Curl::Result Curl::makeRequest(const Request& request) {
  if (!is_known_method(request.method)) {
    TsLog(TsLogLvl::Error) << request_signature << "Unsupported request method" << std::endl;
    return Result(CURLE_BAD_FUNCTION_ARGUMENT);
  }
  const CURLcode code = checkAndInit();
  if (code != CURLE_OK) return Result(code);

  const std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) {
    TsLog(TsLogLvl::Error) << request_signature << "Failed to init curl request" << std::endl;
    return Result(CURLE_FAILED_INIT);
  }
  Transfer transfer(handle.get());
  std::string reply;
  if (!transfer.set_method(request) || !transfer.set_target(request.url) ||
      !transfer.set_headers(request.headers) || !transfer.set_tls(request) ||
      !transfer.set_reply(time_limit_seconds_, reply))
    return Result(transfer.code());
  long status = 0;
  if (!transfer.perform(status)) return Result(transfer.code());
  return Result(transfer.code(), status, reply);
}

}  // namespace modules_common
}  // namespace voduvuva
