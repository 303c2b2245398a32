/*
 * Stores JSON objects as ordered key lists and renders value trees as text by recursion, each
 * nested value appending to one shared string. serializeJson produces strict JSON and gives up on
 * the first double that JSON cannot express. debugDescription walks the same tree with looser
 * punctuation and accepts such doubles.
 */
#include "common/json_value.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/decimal.h"
#include "common/utf8.h"

namespace vireo {

JsonObject::JsonObject(std::initializer_list<Entry> entries) {
  // Going through set makes a repeated key keep its first position and take its last value.
  for (const auto& e : entries) set(e.first, e.second);
}

// Keys are found by a linear scan, so building an object takes time quadratic in its number of
// keys.
JsonObject& JsonObject::set(const std::string& key, JsonValue value) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(value);
      return *this;
    }
  }
  entries_.emplace_back(key, std::move(value));
  return *this;
}

// The pointer leads into the entry vector, so a later set that appends a key can leave it
// dangling.
const JsonValue* JsonObject::find(const std::string& key) const {
  for (const auto& e : entries_) {
    if (e.first == key) return &e.second;
  }
  return nullptr;
}

namespace {

void appendString(std::string& out, const std::string& s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A length of 0 marks a bad sequence: one byte is replaced and the scan resumes at the next,
      // so the valid text after it survives.
      const size_t len = utf8SequenceLength(s, i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s, i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::string doubleText(double d) {
  char buf[64];
  // Without a format or precision, to_chars gives the shortest text that reads back as the same
  // double: 0.1 stays 0.1, and 3.0 becomes 3. It adds no terminator, hence the end pointer.
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, res.ptr);
}

bool appendValue(std::string& out, const JsonValue& value) {
  const auto& v = value.storage();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (auto b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (auto i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (auto d = std::get_if<double>(&v)) {
    // JSON has no text for NaN or infinity, so one such double fails the whole tree. A
    // DecimalNumber does not fail, as formatDecimal writes 0 for it.
    if (!std::isfinite(*d)) return false;
    out += doubleText(*d);
  } else if (auto n = std::get_if<DecimalNumber>(&v)) {
    out += formatDecimal(n->value, n->digits);
  } else if (auto s = std::get_if<std::string>(&v)) {
    appendString(out, *s);
  } else if (auto a = std::get_if<JsonArray>(&v)) {
    out.push_back('[');
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out.push_back(',');
      if (!appendValue(out, (*a)[k])) return false;
    }
    out.push_back(']');
  } else if (auto o = std::get_if<JsonObject>(&v)) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, item] : o->entries()) {
      if (!first) out.push_back(',');
      first = false;
      appendString(out, key);
      out.push_back(':');
      if (!appendValue(out, item)) return false;
    }
    out.push_back('}');
  }
  return true;
}

void appendDebug(std::string& out, const JsonValue& value) {
  const auto& v = value.storage();
  if (std::holds_alternative<std::nullptr_t>(v)) {
    out += "null";
  } else if (auto b = std::get_if<bool>(&v)) {
    out += *b ? "true" : "false";
  } else if (auto i = std::get_if<int64_t>(&v)) {
    out += std::to_string(*i);
  } else if (auto d = std::get_if<double>(&v)) {
    out += std::isnan(*d) ? "nan" : std::isinf(*d) ? (*d > 0 ? "inf" : "-inf") : doubleText(*d);
  } else if (auto n = std::get_if<DecimalNumber>(&v)) {
    out += formatDecimal(n->value, n->digits);
  } else if (auto s = std::get_if<std::string>(&v)) {
    // Strings and keys go in unquoted and unescaped, so this text cannot be parsed back reliably.
    out += *s;
  } else if (auto a = std::get_if<JsonArray>(&v)) {
    out += "(";
    for (size_t k = 0; k < a->size(); ++k) {
      if (k) out += ", ";
      appendDebug(out, (*a)[k]);
    }
    out += ")";
  } else if (auto o = std::get_if<JsonObject>(&v)) {
    out += "{";
    bool first = true;
    for (const auto& [key, item] : o->entries()) {
      if (!first) out += "; ";
      first = false;
      out += key + " = ";
      appendDebug(out, item);
    }
    out += "}";
  }
}

}  // namespace

std::optional<std::string> serializeJson(const JsonValue& value) {
  std::string out;
  // On failure `out` holds a partial text, which is dropped here.
  if (!appendValue(out, value)) return std::nullopt;
  return out;
}

std::string debugDescription(const JsonValue& value) {
  std::string out;
  appendDebug(out, value);
  return out;
}

}  // namespace vireo
