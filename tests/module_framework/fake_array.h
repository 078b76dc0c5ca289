#pragma once
// A stand-in storage array behind the loopback HTTPS server of the tests.
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "https_test_server.h"

// The storage array: replies per "METHOD target", given in order, the last one repeating; 404 elsewhere.
class FakeArray {
 public:
  void on(const std::string& route, std::vector<HttpReply> replies) {
    routes_[route] = std::deque<HttpReply>(replies.begin(), replies.end());
  }
  HttpReply reply(const HttpRequest& request) {
    auto found = routes_.find(request.method + " " + request.target);
    if (found == routes_.end() || found->second.empty()) return {404, R"({"error":"no such route"})"};
    HttpReply next = found->second.front();
    if (found->second.size() > 1) found->second.pop_front();
    return next;
  }

 private:
  std::map<std::string, std::deque<HttpReply>> routes_;
};
