#pragma once
// Values set off by quotes in log lines and error texts: the delimiter and the escape character inside
// the value are preceded by the escape character; and values as a log line may show them.
#include <string>

std::string quote(const std::string& text, char delimiter = '"', char escape = '\\');
std::string quote(const char* text, char delimiter = '"', char escape = '\\');
std::string single_quote(const std::string& text);
std::string single_quote(const char* text);
std::string single_quote(int value);

// The text as a log line may show it: control characters become \xNN, so that a value can never start
// a line of its own.
std::string printable_text(const std::string& text);
