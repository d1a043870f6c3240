/*
 * Appends doubles, floats, number literals, raw JSON text and held Values to the encoder's string.
 * What JSON cannot carry goes through Unsupported, which records the error in the Encoder and
 * still writes null, so the text keeps its shape and the caller chooses whether to look at the
 * error. EncodeValue calls itself for nested arrays and objects and keeps the order in which they
 * hold their parts.
 */
#include "internal/platform/jsonx/encode.h"

#include "internal/platform/jsonx/reader.h"

namespace kavel::platform::jsonx::detail {

namespace {

void Unsupported(Encoder& e) {
  e.Fail(ErrUnsupportedValue);
  e.out().append("null");
}

// A valid literal is copied as it stands, so "1e5" stays "1e5", while "01" fails the grammar and
// becomes null with the error set.
void EncodeLiteral(Encoder& e, const std::string& literal) {
  if (literal.empty()) {
    e.out().push_back('0');
  } else if (IsValidNumber(literal)) {
    e.out().append(literal);
  } else {
    Unsupported(e);
  }
}

}  // namespace

void EncodeDouble(Encoder& e, double v) {
  if (!AppendNumber(e.out(), v)) Unsupported(e);
}

void EncodeFloat(Encoder& e, float v) {
  if (!AppendNumber(e.out(), v)) Unsupported(e);
}

void EncodeNumber(Encoder& e, const Number& v) { EncodeLiteral(e, v.literal); }

void EncodeRaw(Encoder& e, const RawMessage& v) {
  if (v.text.empty()) {
    e.out().append("null");
  } else if (!AppendCompact(e.out(), v.text)) {
    Unsupported(e);
  }
}

void EncodeValue(Encoder& e, const Value& v) {
  std::string& out = e.out();
  switch (v.kind()) {
    case Kind::kBool:
      out.append(v.AsBool() ? "true" : "false");
      return;
    case Kind::kNumber:
      EncodeLiteral(e, v.literal());
      return;
    case Kind::kString:
      AppendQuoted(out, v.AsString());
      return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.items()) {
        if (!first) out.push_back(',');
        first = false;
        EncodeValue(e, item);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : v.members()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, m.name);
        out.push_back(':');
        EncodeValue(e, m.value);
      }
      out.push_back('}');
      return;
    }
    // A kind without a case above is written as null and sets no error.
    default:
      out.append("null");
      return;
  }
}

}  // namespace kavel::platform::jsonx::detail
