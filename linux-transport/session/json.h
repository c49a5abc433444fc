// The tunnel's strict JSON reader (RFC 8259) and the little it writes. Exactly one value
// followed only by white space; UTF-8 only; no duplicate member names; nesting at most
// kMaxDepth deep. Objects are decoded into fixed member tables: a member outside the table or
// of another type fails the whole document. Pure functions; any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace transport::session::json {

inline constexpr int kMaxDepth = 64;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct NamedValue;

struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal as written
  std::vector<Value> items;
  std::vector<NamedValue> members;  // in document order
};

struct NamedValue {
  std::string name;
  Value value;
};

bool Parse(std::string_view text, Value *out);

// A Number written as an integer (no fraction, no exponent) within 64 bits.
bool AsInt(const Value &v, int64_t *out);

// One member of an object table and where its value goes.
struct Member {
  const char *name;
  std::variant<std::string *, int64_t *, bool *, std::vector<std::string> *> target;
};

// Whether every member of the table must appear in the text.
enum class Missing { Allowed, Refused };

// Decodes text as one object whose members all appear in the table, each of its target's type
// (a string, an integer, a boolean, an array of strings). With Missing::Allowed, members missing
// from the text leave their targets untouched; with Missing::Refused they fail the document.
bool DecodeObject(std::string_view text, std::initializer_list<Member> table, Missing missing = Missing::Allowed);

// Appends s as a JSON string literal (quotes, escapes for '"', '\\' and control characters).
void AppendQuoted(std::string *out, std::string_view s);

}  // namespace transport::session::json
