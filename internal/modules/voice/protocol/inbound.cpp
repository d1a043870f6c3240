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
const RawMap* ExactObject(WireBody& wire, std::string_view name) {
  for (WireMember& m : wire.members) {
    if (m.name == name) return m.object ? &*m.object : nullptr;
  }
  return nullptr;
}

// A member of the strict record: `field` holds the record member name it matched.
template <class T>
bool Strict(std::string_view text, T& field) {
  return !jsonx::Unmarshal(text, field, {.refuse_unknown_members = true});
}

// Decodes each member of `wire` into the record field whose name it matches (exactly or
// folded, as the record decoder matches them); false for a member of no field or one that
// does not decode. `decode(index, member)` decodes one member into field `index`.
template <std::size_t N, class Decode>
bool StrictMembers(WireBody& wire, const std::array<std::string_view, N>& fields,
                   Decode decode) {
  for (WireMember& m : wire.members) {
    std::size_t index = N;
    for (std::size_t i = 0; i < N && index == N; ++i) {
      if (m.name == fields[i]) index = i;
    }
    for (std::size_t i = 0; i < N && index == N; ++i) {
      if (jsonx::EqualFoldName(m.name, fields[i])) index = i;
    }
    if (index == N || !decode(index, m)) return false;
  }
  return true;
}

DuerInbound ParseDuerInbound(std::string_view body) {
  DuerInbound in;
  auto wire = ReadBody(body);
  if (!wire) return in;
  if (const RawMap* header = ExactObject(*wire, "header")) {
    in.Namespace = TextMember(*header, "namespace");
    if (const RawMap* payload = ExactObject(*wire, "payload")) {
      in.CUID = TextMember(*payload, "cuid");
      in.AccessToken = TextMember(*payload, "accessToken");
    }
  }
  DuerRequest req;
  const bool decoded = StrictMembers(
      *wire, std::array<std::string_view, 2>{"header", "payload"},
      [&req](std::size_t index, WireMember& m) {
        if (index == 0) return Strict(m.text, req.Header);
        // The payload's members were read in the same pass; take them over.
        if (m.object) {
          req.Payload = std::move(m.object);
          return true;
        }
        return Strict(m.text, req.Payload);
      });
  in.Parsed = decoded ? CheckDuer(std::move(req)) : core::Result<DuerRequest>(ErrInvalidRequest);
  return in;
}

AliInbound ParseAliInbound(std::string_view body) {
  AliInbound in;
  auto wire = ReadBody(body);
  if (!wire) return in;
  for (const WireMember& m : wire->members) {
    if (m.name != "baseInfo" || !m.object) continue;
    in.HotelID = TextMember(*m.object, "hotelId");
    in.RoomNo = TextMember(*m.object, "roomNo");
    AliBase base;
    if (Strict(m.text, base)) in.SignedBase = std::move(base);
  }
  AliRequest req;
  const bool decoded = StrictMembers(
      *wire, std::array<std::string_view, 2>{"baseInfo", "command"},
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
    in.Hotel = TextMember(*info, "hotel");
    in.Room = TextMember(*info, "room");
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
