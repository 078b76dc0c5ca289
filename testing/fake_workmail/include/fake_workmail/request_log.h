// Log of the requests the stand-in service received. The access token never enters it; `token_ok`
// says whether it matched.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace fake_workmail {

struct RequestLogEntry {
  std::uint64_t seq = 0;  // order of completion, from 1
  std::string method;     // "<Service>/<Method>"
  std::string user;       // e-mail or domain the call is about, may be empty
  bool token_ok = false;
  // The fields that matter for the method, as text: e-mails, times, flags, ids, counts. A proto3
  // optional field that was not set is absent here.
  std::map<std::string, std::string> fields;
  int code = 0;  // final status
};

// One JSON object on one line.
std::string to_json_line(const RequestLogEntry& entry);

}  // namespace fake_workmail
