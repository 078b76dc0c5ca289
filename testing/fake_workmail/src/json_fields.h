// Small helpers for reading and writing the JSON forms of the stand-in service.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <string>

namespace fake_workmail::json {

const boost::json::object& as_object(const boost::json::value& value, const char* what);
const boost::json::array& array_of(const boost::json::object& object, const char* key);  // empty if absent

std::string get_string(const boost::json::object& object, const char* key, const std::string& fallback = "");
std::int64_t get_int(const boost::json::object& object, const char* key, std::int64_t fallback = 0);
std::uint64_t get_uint(const boost::json::object& object, const char* key, std::uint64_t fallback = 0);
bool get_bool(const boost::json::object& object, const char* key, bool fallback = false);

// Bytes from "<key>" (text) or "<key>_b64" (base64); `present` tells whether either was there.
std::string get_bytes(const boost::json::object& object, const std::string& key, bool* present = nullptr);
// Writes "<key>" when the bytes are printable UTF-8, else "<key>_b64".
void put_bytes(boost::json::object& object, const std::string& key, const std::string& bytes);

std::string base64_encode(const std::string& bytes);
std::string base64_decode(const std::string& text);  // throws std::runtime_error

boost::json::value parse(const std::string& text, const char* what);  // throws std::runtime_error

}  // namespace fake_workmail::json
