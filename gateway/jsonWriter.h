// The JSON that acgate writes (state messages, its status, discovery configs): appended
// piece by piece into a std::string, no document in memory.
#pragma once

#include <string>
#include <string_view>

// Appends `value` as a JSON number (shortest text that reads back as the same double;
// null for a value JSON cannot hold).
void appendNumber(std::string& out, double value);
// Appends `s` as a JSON string, quotes included.
void appendJsonString(std::string& out, std::string_view s);

// A JSON object written member by member into `out`, in the order given; nested objects
// through object(). Writes `{` at construction and `}` at close() (or destruction).
class JsonObject {
 public:
  explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
  ~JsonObject() { close(); }
  JsonObject(const JsonObject&) = delete;
  JsonObject& operator=(const JsonObject&) = delete;

  JsonObject& string(std::string_view key, std::string_view value) {
    name(key);
    appendJsonString(out_, value);
    return *this;
  }
  JsonObject& number(std::string_view key, double value) {
    name(key);
    appendNumber(out_, value);
    return *this;
  }
  JsonObject& count(std::string_view key, unsigned long long value) {
    name(key);
    out_ += std::to_string(value);
    return *this;
  }
  // The member's name; its value, an object, follows with a JsonObject on the same string.
  std::string& object(std::string_view key) {
    name(key);
    return out_;
  }
  void close() {
    if (closed_) return;
    closed_ = true;
    out_ += '}';
  }

 private:
  void name(std::string_view key) {
    if (!first_) out_ += ',';
    first_ = false;
    appendJsonString(out_, key);
    out_ += ':';
  }
  std::string& out_;
  bool first_ = true;
  bool closed_ = false;
};
