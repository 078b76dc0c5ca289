#pragma once
// One synchronous HTTP or HTTPS request over libcurl, and the process-wide initialisation of libcurl:
// the first object that makes a request initialises the library, the last such object to be destroyed
// cleans it up. TLS peers are always verified (certificate and host name).
#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

namespace voduvuva {
namespace modules_common {

class Curl {
 public:
  // A fixed underlying type: a value outside the four is representable, and makeRequest refuses it.
  enum RequestType : int { GET = 0, POST = 1, DELETE = 2, PATCH = 3 };
  // Whole header lines ("Name: value"), passed through as written.
  using Headers = std::vector<std::string>;

  struct Result {
    explicit Result(CURLcode result_code) : code(result_code) {}
    Result(CURLcode result_code, long status, std::string reply)
        : code(result_code), value(status), body(std::move(reply)) {}
    CURLcode code;   // 0 when every step succeeded, else the code of the step that failed
    long value = 0;  // the HTTP status of the reply; 0 without a reply
    std::string body;
  };

  // time_limit_seconds bounds the whole request.
  explicit Curl(long time_limit_seconds = 10) : time_limit_seconds_(time_limit_seconds) {}
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  ~Curl();

  // One request; an empty text counts as not given.
  struct Request {
    RequestType method = GET;
    std::string url;      // http or https only
    Headers headers;      // none: libcurl's own
    std::string body;     // POST sends it always (empty content too), PATCH when given, GET and DELETE never
    std::string ca_file;  // none: the file named by SSL_CERT_FILE when that is set, else the system's roots
    std::string cert;     // the client certificate and its key: sent only when both are given
    std::string key;
  };

  // Sends the request and waits for the reply. A method outside RequestType fails with
  // CURLE_BAD_FUNCTION_ARGUMENT and sends nothing. Never throws for a failed transfer.
  Result makeRequest(const Request& request);

  // Takes this object's share of the global initialisation if it has none; 0 or libcurl's code.
  CURLcode checkAndInit();

  // How many objects hold a share of the global initialisation now.
  static unsigned shares_taken();

 private:
  bool initialized_ = false;
  long time_limit_seconds_;
};

}  // namespace modules_common
}  // namespace voduvuva
