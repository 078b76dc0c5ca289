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

bool given(const std::string* text) {
  return text != nullptr && !text->empty();
}

// Appends what libcurl delivers to the body and takes all of it.
std::size_t append_to_body(char* data, std::size_t size, std::size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// An Error line for a step that failed: the signature, the message and libcurl's text for the code.
void log_failure(const char* message, CURLcode code) {
  TsLog(TsLogLvl::Error) << request_signature << message << curl_easy_strerror(code) << std::endl;
}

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

Curl::Result Curl::makeRequest(const std::string& url, RequestType type, const Headers* headers,
                               const std::string* body, const std::string* ca_file, const std::string* cert,
                               const std::string* key) {
  CURLcode code = checkAndInit();
  if (code != CURLE_OK) return Result(code);

  const std::unique_ptr<CURL, EasyCleanup> handle(curl_easy_init());
  if (!handle) {
    TsLog(TsLogLvl::Error) << request_signature << "Failed to init curl request" << std::endl;
    return Result(CURLE_FAILED_INIT);
  }
  CURL* const easy = handle.get();
  // Sets one option; false (after the Error line of the step) when libcurl refuses it.
  const auto set = [&code](const char* message, auto result) {
    code = result;
    if (code == CURLE_OK) return true;
    log_failure(message, code);
    return false;
  };

  const std::string no_content;
  const std::string& content = body != nullptr ? *body : no_content;
  switch (type) {
    case GET:
      if (!set("Failed to set HTTP GET error:", curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L)))
        return Result(code);
      break;
    case POST:
      if (!set("Failed to set HTTP POST error:", curl_easy_setopt(easy, CURLOPT_POST, 1L)))
        return Result(code);
      // The size is set too, so that an empty body is sent as empty content and a body with NUL bytes whole.
      if (!set(
              "Failed to set HTTP POST FIELDS error:",
              curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(content.size()))) ||
          !set("Failed to set HTTP POST FIELDS error:",
               curl_easy_setopt(easy, CURLOPT_POSTFIELDS, content.data())))
        return Result(code);
      break;
    case DELETE:
      if (!set("Failed to set HTTP DELETE error:", curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE")))
        return Result(code);
      break;
    case PATCH:
      if (!set("Failed to set HTTP PATCH error:", curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PATCH")))
        return Result(code);
      if (given(body) && (!set("Failed to set HTTP PATCH FIELDS error:",
                               curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                                                static_cast<curl_off_t>(content.size()))) ||
                          !set("Failed to set HTTP PATCH FIELDS error:",
                               curl_easy_setopt(easy, CURLOPT_POSTFIELDS, content.data()))))
        return Result(code);
      break;
    default:
      TsLog(TsLogLvl::Error) << request_signature << "Unsupported request method" << std::endl;
      break;
  }

  if (!set("Failed to set URL error:", curl_easy_setopt(easy, CURLOPT_URL, url.c_str()))) return Result(code);
  // Only HTTP and HTTPS, whatever the URL names.
  if (!set("Failed to set PROTOCOLS error:", curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https")))
    return Result(code);

  std::unique_ptr<curl_slist, ListCleanup> header_list;
  if (headers != nullptr) {
    for (const auto& line : *headers) {
      curl_slist* const longer = curl_slist_append(header_list.get(), line.c_str());
      if (longer == nullptr) {
        TsLog(TsLogLvl::Error) << request_signature << "Failed to add header to the list" << std::endl;
        return Result(CURLE_OUT_OF_MEMORY);
      }
      static_cast<void>(header_list.release());
      header_list.reset(longer);
    }
    if (header_list &&
        !set("Failed to set HEADER error:", curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get())))
      return Result(code);
  }

  if (given(cert) && given(key)) {
    if (!set("Failed to set SSLCERT error:", curl_easy_setopt(easy, CURLOPT_SSLCERT, cert->c_str())) ||
        !set("Failed to set SSLKEY error:", curl_easy_setopt(easy, CURLOPT_SSLKEY, key->c_str())))
      return Result(code);
  }

  // The peer and its host name are verified in every case (libcurl's defaults, never switched off).
  const char* const trust_store = std::getenv(trust_store_variable);
  const char* const trusted = given(ca_file)                                   ? ca_file->c_str()
                              : trust_store != nullptr && *trust_store != '\0' ? trust_store
                                                                               : nullptr;
  if (trusted != nullptr &&
      !set("Failed to set CAINFO error:", curl_easy_setopt(easy, CURLOPT_CAINFO, trusted)))
    return Result(code);

  if (!set("Failed to set CONNECTION TIMEOUT  error:",
           curl_easy_setopt(easy, CURLOPT_TIMEOUT, time_limit_seconds_)))
    return Result(code);

  std::string reply;
  if (!set("Failed to set WRITEFUNCTION error:",
           curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_to_body)) ||
      !set("Failed to set WRITEDATA error: ", curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply)))
    return Result(code);

  code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    log_failure("Failed CURL request: ", code);
    return Result(code);
  }

  long status = 0;
  code = curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) log_failure("Failed to get HTTP result error:", code);
  return Result(code, status, reply);
}

}  // namespace modules_common
}  // namespace voduvuva
