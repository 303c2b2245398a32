// The JSON values the program writes: events, reports and cursor-log parts.
// Objects keep the order in which keys were set; numbers built with
// DecimalNumber are written with exactly their formatDecimal text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vireo {

// A number whose JSON text is formatDecimal(value, digits).
struct DecimalNumber {
  double value = 0;
  int digits = 0;
};

inline DecimalNumber decimalNumber(double value, int digits) { return {value, digits}; }

class JsonValue;
using JsonArray = std::vector<JsonValue>;

class JsonObject {
 public:
  using Entry = std::pair<std::string, JsonValue>;

  JsonObject() = default;
  JsonObject(std::initializer_list<Entry> entries);

  // Appends the key, or replaces the value of an existing key in place.
  JsonObject& set(const std::string& key, JsonValue value);
  const JsonValue* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  bool empty() const;
  size_t size() const;
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

class JsonValue {
 public:
  using Storage = std::variant<std::nullptr_t, bool, int64_t, double, DecimalNumber, std::string,
                               JsonArray, JsonObject>;

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  JsonValue(T i) : v_(static_cast<int64_t>(i)) {}
  JsonValue(double d) : v_(d) {}
  JsonValue(float d) : v_(static_cast<double>(d)) {}
  JsonValue(DecimalNumber d) : v_(d) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  const Storage& storage() const { return v_; }
  template <typename T>
  const T* get() const { return std::get_if<T>(&v_); }

 private:
  Storage v_;
};

// Defined once JsonValue is complete: clang's library checks need the
// element type of `entries_` here.
inline bool JsonObject::empty() const { return entries_.empty(); }
inline size_t JsonObject::size() const { return entries_.size(); }

// Compact JSON text: no white space, "/" not escaped, non-ASCII written as
// UTF-8 (invalid UTF-8 replaced by U+FFFD). Nothing when a double is not finite.
std::optional<std::string> serializeJson(const JsonValue& value);

// A readable rendering for diagnostics; never fails.
std::string debugDescription(const JsonValue& value);

}  // namespace vireo
