// The strict JSON reader and writer helpers; pure functions, any thread.
#include "session/json.h"

#include <charconv>

namespace transport::session::json {
namespace {

// Reads JSON text into a Value tree, fills typed variables from an object, and writes quoted
// strings. Parser is a recursive descent over one cursor, p_: each step that succeeds leaves it
// just past what it consumed, and a failure ends the whole parse, so nothing is rolled back.
// DecodeObject runs Parse and then matches the members against the caller's table. Numbers stay as
// text in the tree until AsInt converts them.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  bool Document(Value *out) {
    SkipSpace();
    if (!ParseValue(out, 0)) return false;
    SkipSpace();
    // Anything but white space after the value makes the whole text invalid.
    return p_ == t_.size();
  }

 private:
  void SkipSpace() {
    while (p_ < t_.size() && (t_[p_] == ' ' || t_[p_] == '\t' || t_[p_] == '\n' || t_[p_] == '\r')) ++p_;
  }

  bool Literal(std::string_view word) {
    // A text that ends early gives a shorter substr, which does not match. For "truex" the word
    // matches, but the caller then finds "x" where a separator or the end must be.
    if (t_.substr(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool ParseValue(Value *v, int depth) {
    if (p_ >= t_.size()) return false;
    switch (t_[p_]) {
      case '{':
        // Only objects and arrays raise the depth, so the outermost container is at depth 1.
        return ParseObject(v, depth + 1);
      case '[':
        return ParseArray(v, depth + 1);
      case '"':
        v->kind = Kind::String;
        return ParseString(&v->text);
      case 't':
        v->kind = Kind::Bool;
        v->boolean = true;
        return Literal("true");
      case 'f':
        v->kind = Kind::Bool;
        v->boolean = false;
        return Literal("false");
      case 'n':
        v->kind = Kind::Null;
        return Literal("null");
      default:
        // Any other character lands here too; ParseNumber refuses it unless it is "-" or a digit.
        v->kind = Kind::Number;
        return ParseNumber(&v->text);
    }
  }

  bool ParseObject(Value *v, int depth) {
    // Bounds the recursion, and so the stack that nested input can use: kMaxDepth levels pass, one
    // more is refused.
    if (depth > kMaxDepth) return false;
    v->kind = Kind::Object;
    ++p_;  // '{'
    SkipSpace();
    if (p_ < t_.size() && t_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // A name is required after each comma, which refuses a trailing one as in {"a":1,}.
      if (p_ >= t_.size() || t_[p_] != '"') return false;
      std::string name;
      if (!ParseString(&name)) return false;
      for (const auto &m : v->members) {
        if (m.name == name) return false;  // one name, one meaning
      }
      SkipSpace();
      if (p_ >= t_.size() || t_[p_] != ':') return false;
      ++p_;
      SkipSpace();
      Value member;
      if (!ParseValue(&member, depth)) return false;
      v->members.push_back(NamedValue{std::move(name), std::move(member)});
      SkipSpace();
      if (p_ >= t_.size()) return false;
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      if (t_[p_] != ',') return false;
      ++p_;
    }
  }

  bool ParseArray(Value *v, int depth) {
    if (depth > kMaxDepth) return false;
    v->kind = Kind::Array;
    ++p_;  // '['
    SkipSpace();
    if (p_ < t_.size() && t_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      SkipSpace();
      Value item;
      // After a trailing comma, as in [1,], this call meets "]" and fails.
      if (!ParseValue(&item, depth)) return false;
      v->items.push_back(std::move(item));
      SkipSpace();
      if (p_ >= t_.size()) return false;
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      if (t_[p_] != ',') return false;
      ++p_;
    }
  }

  bool ParseNumber(std::string *out) {
    size_t start = p_;
    if (p_ < t_.size() && t_[p_] == '-') ++p_;
    if (p_ >= t_.size()) return false;
    // A leading zero ends the integer part. In "01" the "1" is left unread and the caller refuses
    // it.
    if (t_[p_] == '0') {
      ++p_;
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    } else {
      return false;
    }
    if (p_ < t_.size() && t_[p_] == '.') {
      ++p_;
      if (p_ >= t_.size() || !IsDigit(t_[p_])) return false;
      while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    }
    if (p_ < t_.size() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      ++p_;
      if (p_ < t_.size() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (p_ >= t_.size() || !IsDigit(t_[p_])) return false;
      while (p_ < t_.size() && IsDigit(t_[p_])) ++p_;
    }
    // Keeping the original spelling avoids any rounding and lets AsInt tell 1 from 1.0.
    out->assign(t_.substr(start, p_ - start));
    return true;
  }

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // Reads four hex digits of either case and moves the cursor only when all four are valid.
  bool Hex4(uint32_t *out) {
    if (p_ + 4 > t_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = t_[p_ + i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v << 4 | static_cast<uint32_t>(d);
    }
    p_ += 4;
    *out = v;
    return true;
  }

  // Encodes one code point in one to four bytes: U+00E9 becomes C3 A9, from 0xc0 | 3 and 0x80 |
  // 0x29. Callers must not pass surrogates; ParseString refuses or combines them first.
  static void AppendUTF8(std::string *out, uint32_t cp) {
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xc0 | cp >> 6));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xe0 | cp >> 12));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      out->push_back(static_cast<char>(0xf0 | cp >> 18));
      out->push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // One UTF-8 sequence starting at p_, well formed (no overlong forms, no surrogates).
  bool CopyUTF8(std::string *out) {
    auto byte = [&](size_t i) { return static_cast<uint8_t>(t_[i]); };
    uint8_t b0 = byte(p_);
    size_t n;
    uint32_t cp, min;
    // The lead byte ranges leave out continuation bytes, C0 and C1 (which only start overlong
    // forms) and everything above F4.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      n = 2, cp = b0 & 0x1f, min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      n = 3, cp = b0 & 0x0f, min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      n = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (p_ + n > t_.size()) return false;
    for (size_t i = 1; i < n; ++i) {
      uint8_t b = byte(p_ + i);
      if ((b & 0xc0) != 0x80) return false;
      cp = cp << 6 | (b & 0x3f);
    }
    // min catches overlong forms that the lead byte allows: E0 80 80 decodes to 0, below 0x800.
    // The upper limit is needed for F4 90 80 80, which gives 0x110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    out->append(t_.substr(p_, n));
    p_ += n;
    return true;
  }

  // Expects p_ on the opening quote, which the callers have checked, and stores the text with
  // escapes resolved.
  bool ParseString(std::string *out) {
    out->clear();
    ++p_;  // '"'
    while (p_ < t_.size()) {
      uint8_t c = static_cast<uint8_t>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      // Raw control characters are refused; inside a string they must be written as escapes.
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!CopyUTF8(out)) return false;
        continue;
      }
      if (c != '\\') {
        out->push_back(static_cast<char>(c));
        ++p_;
        continue;
      }
      if (++p_ >= t_.size()) return false;
      char e = t_[p_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // a lone low surrogate
          if (cp >= 0xd800 && cp <= 0xdbff) {
            uint32_t lo;
            if (p_ + 2 > t_.size() || t_[p_] != '\\' || t_[p_ + 1] != 'u') return false;
            p_ += 2;
            if (!Hex4(&lo) || lo < 0xdc00 || lo > 0xdfff) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          AppendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }

  // A view of the caller's text, which must outlive the parser. The tree copies what it keeps, so
  // it does not depend on that text.
  std::string_view t_;
  size_t p_ = 0;
};

}  // namespace

// Replaces whatever *out held. After a failure it can contain the part read so far and must not be
// used.
bool Parse(std::string_view text, Value *out) {
  *out = Value{};
  Parser parser(text);
  return parser.Document(out);
}

bool AsInt(const Value &v, int64_t *out) {
  if (v.kind != Kind::Number) return false;
  // A fraction or exponent is refused even when the value is whole, as in 1.0 or 1e3.
  if (v.text.find_first_of(".eE") != std::string::npos) return false;
  const char *first = v.text.data();
  const char *last = first + v.text.size();
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(first, last, n);
  // from_chars reports a value outside int64_t, such as 9223372036854775808, as an error, so it is
  // refused and not clipped.
  if (ec != std::errc() || ptr != last) return false;
  *out = n;
  return true;
}

// Writes straight into the table's targets, member by member in document order. A failure can
// therefore leave earlier targets already changed, and a member that is allowed to be absent
// leaves its target as it was.
bool DecodeObject(std::string_view text, std::initializer_list<Member> table, Missing missing) {
  Value doc;
  if (!Parse(text, &doc) || doc.kind != Kind::Object) return false;
  // Names are unique (Parse refuses duplicates), so every member is present when the counts match.
  if (missing == Missing::Refused && doc.members.size() != table.size()) return false;
  for (const NamedValue &entry : doc.members) {
    const Value &value = entry.value;
    const Member *member = nullptr;
    for (const Member &m : table) {
      if (entry.name == m.name) member = &m;
    }
    // An unknown name is refused whatever the missing setting. With unique names and equal counts,
    // this also proves that no table entry is absent.
    if (!member) return false;
    bool ok = std::visit(
        [&value](auto *target) -> bool {
          using T = std::remove_pointer_t<decltype(target)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (value.kind != Kind::String) return false;
            *target = value.text;
            return true;
          } else if constexpr (std::is_same_v<T, int64_t>) {
            return AsInt(value, target);
          } else if constexpr (std::is_same_v<T, bool>) {
            if (value.kind != Kind::Bool) return false;
            *target = value.boolean;
            return true;
          } else {
            if (value.kind != Kind::Array) return false;
            // The strings are gathered aside so that a non-string item leaves the target list
            // untouched.
            std::vector<std::string> strings;
            for (const Value &item : value.items) {
              if (item.kind != Kind::String) return false;
              strings.push_back(item.text);
            }
            *target = std::move(strings);
            return true;
          }
        },
        member->target);
    if (!ok) return false;
  }
  return true;
}

void AppendQuoted(std::string *out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  for (char ch : s) {
    // char may be signed; without the conversion, bytes from 0x80 up could compare below 0x20 and
    // be escaped as control characters.
    uint8_t c = static_cast<uint8_t>(ch);
    if (c == '"' || c == '\\') {
      out->push_back('\\');
      out->push_back(ch);
    } else if (c < 0x20) {
      out->append("\\u00");
      out->push_back(kHex[c >> 4]);
      out->push_back(kHex[c & 15]);
    } else {
      // Bytes from 0x80 up are copied unchanged, so the output is valid UTF-8 only if s is.
      out->push_back(ch);
    }
  }
  out->push_back('"');
}

}  // namespace transport::session::json
