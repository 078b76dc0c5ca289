/*
 * Turns the JSON knob text into a KnobFile and request log entries into JSON lines. Parsing is
 * strict about what it reads: a wrong type, an unknown fault action or an unknown status code
 * throws std::runtime_error, so no partly filled KnobFile is returned. Optional keys fall back to
 * defaults.
 */
#include "fake_workmail/knobs.h"

#include <stdexcept>

#include "fake_workmail/request_log.h"
#include "json_fields.h"

namespace fake_workmail {

namespace {

// The position of a name is its numeric gRPC code, such as NOT_FOUND at 5 and UNAUTHENTICATED at
// 16, so the order must not change.
const char* const status_names[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

FaultAction action_from_text(const std::string& text) {
  if (text == "fail") return FaultAction::fail;
  if (text == "status_after") return FaultAction::status_after;
  if (text == "empty_response") return FaultAction::empty_response;
  if (text == "refuse_writes_after") return FaultAction::refuse_writes_after;
  if (text == "delay") return FaultAction::delay;
  if (text == "delay_after") return FaultAction::delay_after;
  throw std::runtime_error("unknown fault action \"" + text + "\"");
}

}  // namespace

int status_code_from_text(const std::string& text) {
  for (int code = 0; code < static_cast<int>(std::size(status_names)); ++code)
    if (text == status_names[code]) return code;
  // At most two digits get through, so std::stoi can neither fail nor overflow. "14" gives 14,
  // while "17" lies past the table and reaches the throw.
  if (!text.empty() && text.size() <= 2 && text.find_first_not_of("0123456789") == std::string::npos) {
    const int code = std::stoi(text);
    if (code < static_cast<int>(std::size(status_names))) return code;
  }
  throw std::runtime_error("unknown status code \"" + text + "\"");
}

KnobFile knob_file_from_json(const std::string& text) {
  const auto root = json::parse(text, "knobs");
  const auto& object = json::as_object(root, "knobs");
  KnobFile file;
  for (const auto& item : json::array_of(object, "faults")) {
    const auto& fault = json::as_object(item, "fault");
    FaultKnob knob;
    knob.method = json::get_string(fault, "method");
    // This also catches a missing method, which reads as an empty string.
    if (knob.method.find('/') == std::string::npos)
      throw std::runtime_error("a fault needs \"method\" as <Service>/<Method>");
    knob.user = json::get_string(fault, "user");
    knob.action = action_from_text(json::get_string(fault, "action", "fail"));
    knob.k = json::get_uint(fault, "k");
    knob.first_call = json::get_uint(fault, "first_call", 1);
    knob.calls = json::get_uint(fault, "calls");
    // A numeric code is turned into text so that names and numbers pass the same range check.
    // Without the key, the knob keeps its default code.
    if (const auto* code = fault.if_contains("code"))
      knob.code = code->is_string() ? status_code_from_text(std::string(code->get_string()))
                                    : status_code_from_text(std::to_string(json::get_uint(fault, "code")));
    // Passing the current value as the fallback keeps the default declared in FaultKnob.
    knob.message = json::get_string(fault, "message", knob.message);
    knob.delay_ms = json::get_uint(fault, "delay_ms");
    file.knobs.faults.push_back(std::move(knob));
  }
  // Tested with contains so that an absent key leaves the member as it was, distinct from an
  // explicit 0.
  if (object.contains("server_time")) file.server_time = json::get_int(object, "server_time");
  if (object.contains("server_time_text"))
    file.knobs.server_time_text = json::get_string(object, "server_time_text");
  file.knobs.omit_server_time = json::get_bool(object, "omit_server_time");
  file.clear_content = json::get_bool(object, "clear_content");
  if (object.contains("add_letters")) {
    const auto& letters = json::as_object(object.at("add_letters"), "add_letters");
    file.add_letters = static_cast<unsigned>(json::get_uint(letters, "count"));
    file.add_letter_size = static_cast<unsigned>(json::get_uint(letters, "size", file.add_letter_size));
  }
  return file;
}

// The result has no line break of its own: serialize writes compact JSON and escapes line feeds
// inside strings. The caller must add the separator between entries.
std::string to_json_line(const RequestLogEntry& entry) {
  boost::json::object fields;
  for (const auto& [key, value] : entry.fields) fields[key] = value;
  boost::json::object object{
      {"seq", entry.seq},           {"method", entry.method},      {"user", entry.user},
      {"token_ok", entry.token_ok}, {"fields", std::move(fields)}, {"code", entry.code}};
  return boost::json::serialize(object);
}

}  // namespace fake_workmail
