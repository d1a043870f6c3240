#include "internal/modules/voice/protocol/inbound.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "internal/platform/jsonx/decode.h"
#include "internal/platform/jsonx/reader.h"

namespace kavel::modules::voice::protocol {
namespace {

namespace jsonx = platform::jsonx;

// One top-level member of a platform body: its exact source text and, for an object, its
// members, both from the same pass.
struct WireMember {
  std::string name;
  std::string_view text;
  std::optional<RawMap> object;
};

struct WireBody {
  std::vector<WireMember> members;  // in body order, names exactly as sent
};

core::Error JsonDecode(jsonx::Decoder& d, WireBody& out) {
  if (d.Begin(jsonx::TokenKind::kBeginObject) != jsonx::Decoder::Open::kOpen) {
    return jsonx::ErrMismatch;
  }
  std::string_view name;
  for (auto step = d.FirstMember(name);; step = d.NextMember(name)) {
    if (step == jsonx::Decoder::Step::kEnd) return {};
    if (step == jsonx::Decoder::Step::kFail) return d.error();
    WireMember& m = out.members.emplace_back();
    m.name = std::string(name);
    if (d.PeekKind() == jsonx::Kind::kObject) {
      const std::size_t start = d.reader().SkipSpace();
      if (core::Error err = d.Decode(m.object.emplace())) return err;
      m.text = d.reader().input().substr(start, d.reader().offset() - start);
    } else if (!d.SkipValue(&m.text)) {
      return d.error();
    }
  }
}

// The body's members, or nullopt when the bounded decoder refuses it.
std::optional<WireBody> ReadBody(std::string_view body) {
  WireBody wire;
  if (jsonx::DecodeBounded(body, wire, kMaxBodyBytes)) return std::nullopt;
  return wire;
}

// The object member called exactly `name`, as the claim rules read it.
const RawMap* ExactObject(const WireBody& wire, std::string_view name) {
  for (const WireMember& m : wire.members) {
    if (m.name == name) return m.object ? &*m.object : nullptr;
  }
  return nullptr;
}

// Decodes `text`, a value inside a body the bounded decoder admitted (so already valid UTF-8
// and shallow), into `target`.
template <class T>
bool DecodeAdmitted(std::string_view text, T& target, bool refuse_unknown) {
  jsonx::Decoder d(text,
                   {.refuse_unknown = refuse_unknown, .max_depth = 65, .input_is_utf8 = true});
  return !d.Decode(target) && d.AtEnd();
}

// A member of the strict record, decoded as the bounded decoder decodes it.
template <class T>
bool Strict(std::string_view text, T& field) {
  return DecodeAdmitted(text, field, true);
}

// TextMember's reading of a member of an admitted body.
std::optional<std::string> Text(const RawMap& map, std::string_view name) {
  const auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  std::string text;
  if (!DecodeAdmitted(it->second.text, text, false)) return std::nullopt;
  return text;
}

// The record field a member name selects, as the record decoder selects it: exact first,
// then folded; N for none.
template <std::size_t N>
std::size_t FieldIndex(const std::array<std::string_view, N>& fields, std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (name == fields[i]) return i;
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (jsonx::EqualFoldName(name, fields[i])) return i;
  }
  return N;
}

// Decodes each member of `wire` into the record field whose name it matches (exactly or
// folded, as the record decoder matches them); false for a member of no field or one that
// does not decode. `decode(index, member)` decodes one member into field `index`.
template <std::size_t N, class Decode>
bool StrictMembers(WireBody& wire, const std::array<std::string_view, N>& fields, Decode decode) {
  for (WireMember& m : wire.members) {
    const std::size_t index = FieldIndex(fields, m.name);
    if (index == N || !decode(index, m)) return false;
  }
  return true;
}

// A directive's "header" read in one pass both ways: strictly into the record, and its
// "namespace" by that exact name as the claim reads it.
struct HeaderWire {
  Header strict;
  bool strict_ok = true;
  std::optional<std::string> exact_namespace;
};

core::Error JsonDecode(jsonx::Decoder& d, HeaderWire& out) {
  if (d.Begin(jsonx::TokenKind::kBeginObject) != jsonx::Decoder::Open::kOpen) {
    return jsonx::ErrMismatch;
  }
  static constexpr std::array<std::string_view, 4> kFields = {"messageId", "namespace", "name",
                                                              "payloadVersion"};
  std::string_view name;
  for (auto step = d.FirstMember(name);; step = d.NextMember(name)) {
    if (step == jsonx::Decoder::Step::kEnd) return {};
    if (step == jsonx::Decoder::Step::kFail) return d.error();
    std::size_t index = FieldIndex(kFields, name);
    const bool exact_namespace = name == "namespace";
    const jsonx::Kind kind = d.PeekKind();
    if (kind != jsonx::Kind::kString && kind != jsonx::Kind::kNull) {
      // Not text: the record refuses it, and the claim cannot read it.
      out.strict_ok = false;
      if (!d.SkipValue()) return d.error();
      continue;
    }
    std::string text;
    if (core::Error err = d.Decode(text)) return err;
    if (exact_namespace) out.exact_namespace = text;
    switch (index) {
      case 0:
        out.strict.MessageID = std::move(text);
        break;
      case 1:
        out.strict.Namespace = std::move(text);
        break;
      case 2:
        out.strict.Name = std::move(text);
        break;
      case 3:
        out.strict.Version = std::move(text);
        break;
      default:
        out.strict_ok = false;  // a member the record does not declare
    }
  }
}

// A directive in one pass: the header as above, the payload's members once for both the
// claim and the record.
struct DuerWire {
  std::optional<HeaderWire> header;  // the member called exactly "header", an object
  std::optional<RawMap> payload;     // the member called exactly "payload", an object
  DuerRequest strict;
  bool strict_ok = true;
};

core::Error JsonDecode(jsonx::Decoder& d, DuerWire& out) {
  if (d.Begin(jsonx::TokenKind::kBeginObject) != jsonx::Decoder::Open::kOpen) {
    return jsonx::ErrMismatch;
  }
  static constexpr std::array<std::string_view, 2> kFields = {"header", "payload"};
  std::string_view name;
  for (auto step = d.FirstMember(name);; step = d.NextMember(name)) {
    if (step == jsonx::Decoder::Step::kEnd) return {};
    if (step == jsonx::Decoder::Step::kFail) return d.error();
    const std::size_t index = FieldIndex(kFields, name);
    const bool exact = index < kFields.size() && name == kFields[index];
    if (exact && d.PeekKind() == jsonx::Kind::kObject) {
      if (index == 0) {
        if (core::Error err = d.Decode(out.header.emplace())) return err;
        out.strict.Header = std::move(out.header->strict);
        out.strict_ok = out.strict_ok && out.header->strict_ok;
      } else if (core::Error err = d.Decode(out.payload.emplace())) {
        return err;
      }
      continue;
    }
    std::string_view text;
    if (!d.SkipValue(&text)) return d.error();
    if (index == 0) {
      out.strict_ok = out.strict_ok && Strict(text, out.strict.Header);
    } else if (index == 1) {
      out.strict_ok = out.strict_ok && Strict(text, out.strict.Payload);
    } else {
      out.strict_ok = false;
    }
  }
}

DuerInbound ParseDuerInbound(std::string_view body) {
  DuerInbound in;
  DuerWire wire;
  if (jsonx::DecodeBounded(body, wire, kMaxBodyBytes)) return in;
  if (wire.header) {
    in.Namespace = std::move(wire.header->exact_namespace);
    if (wire.payload) {
      in.CUID = Text(*wire.payload, "cuid");
      in.AccessToken = Text(*wire.payload, "accessToken");
    }
  }
  if (!wire.strict_ok) {
    in.Parsed = ErrInvalidRequest;
    return in;
  }
  if (!wire.payload) {
    in.Parsed = CheckDuer(std::move(wire.strict));
    return in;
  }
  // The payload's members were read in the same pass; the record takes them over, and its
  // "cuid" was read above when the claim was.
  wire.strict.Payload = std::move(wire.payload);
  in.Parsed = CheckDuer(std::move(wire.strict), wire.header ? &in.CUID : nullptr);
  return in;
}

AliInbound ParseAliInbound(std::string_view body) {
  AliInbound in;
  auto wire = ReadBody(body);
  if (!wire) return in;
  for (const WireMember& m : wire->members) {
    if (m.name != "baseInfo" || !m.object) continue;
    in.HotelID = Text(*m.object, "hotelId");
    in.RoomNo = Text(*m.object, "roomNo");
    AliBase base;
    if (Strict(m.text, base)) in.SignedBase = std::move(base);
  }
  AliRequest req;
  const bool decoded = StrictMembers(*wire, std::array<std::string_view, 2>{"baseInfo", "command"},
                                     [&](std::size_t index, const WireMember& m) {
                                       if (index == 1) return Strict(m.text, req.Command);
                                       if (m.name == "baseInfo" && in.SignedBase) {
                                         req.Base = *in.SignedBase;
                                         return true;
                                       }
                                       return Strict(m.text, req.Base);
                                     });
  in.Parsed = decoded ? CheckAli(std::move(req)) : core::Result<AliRequest>(ErrInvalidRequest);
  return in;
}

TCLInbound ParseTCLInbound(std::string_view action, std::string_view body) {
  TCLInbound in;
  in.Action = std::string(action);
  auto wire = ReadBody(body);
  if (!wire) return in;
  if (const RawMap* info = ExactObject(*wire, "info")) {
    in.Hotel = Text(*info, "hotel");
    in.Room = Text(*info, "room");
  }
  TCLRequest req;
  const bool decoded =
      StrictMembers(*wire, std::array<std::string_view, 4>{"code", "msg", "info", "data"},
                    [&req](std::size_t index, const WireMember& m) {
                      switch (index) {
                        case 0:
                          return Strict(m.text, req.Code);
                        case 1:
                          return Strict(m.text, req.Message);
                        case 2:
                          return Strict(m.text, req.Info);
                        default:
                          return Strict(m.text, req.Data);
                      }
                    });
  in.Parsed =
      decoded ? CheckTCL(action, std::move(req)) : core::Result<TCLRequest>(ErrInvalidRequest);
  return in;
}

}  // namespace

Inbound ParseInbound(std::string_view action, std::string_view body) {
  if (action == "XiaoDu") return ParseDuerInbound(body);
  if (action == "aligenie") return ParseAliInbound(body);
  if (IsTCLAction(action)) return ParseTCLInbound(action, body);
  return std::monostate();
}

}  // namespace kavel::modules::voice::protocol
