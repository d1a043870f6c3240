// The platform request parsers and the dispatcher's claim on arbitrary bodies. The first byte
// picks the route action (modulo 8), the rest is the body. Nothing may crash; the one-pass
// parse the ingress makes must give the parsers' own answers; a claim must be of the route's
// platform and an acceptable identity; an accepted request must read back the same after
// being written out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "internal/bootstrap/auth.h"
#include "internal/modules/voice/ingress/routes.h"
#include "internal/modules/voice/protocol/inbound.h"
#include "internal/modules/voice/protocol/protocol.h"
#include "internal/platform/jsonx/encode.h"

namespace {

namespace protocol = kavel::modules::voice::protocol;
namespace bootstrap = kavel::bootstrap;
namespace jsonx = kavel::platform::jsonx;

constexpr const auto& kActions = kavel::modules::voice::ingress::deviceHandlerActions;

void Check(bool ok) {
  if (!ok) std::abort();
}

// Writing out what was parsed and parsing that again must give the same text.
template <class T, class Parse>
void RoundTrip(const T& parsed, Parse parse) {
  const std::string once = jsonx::Marshal(parsed);
  auto again = parse(once);
  Check(again.has_value());
  Check(jsonx::Marshal(*again) == once);
}

const bootstrap::AuthDispatcher& Dispatcher() {
  // Checkers absent: Extract never calls out, and proofs would only be "not ready".
  static const bootstrap::AuthDispatcher dispatcher(
      std::make_shared<bootstrap::XiaoduAuthenticator>("bot", nullptr),
      std::make_shared<bootstrap::TCLAuthenticator>(nullptr),
      std::make_shared<bootstrap::TmallAuthenticator>("app", "key"));
  return dispatcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view action = kActions[data[0] % kActions.size()];
  const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);

  if (auto duer = protocol::ParseDuer(body)) {
    RoundTrip(*duer, [](std::string_view b) { return protocol::ParseDuer(b); });
  }
  if (auto ali = protocol::ParseAli(body)) {
    RoundTrip(*ali, [](std::string_view b) { return protocol::ParseAli(b); });
    (void)protocol::VerifyAliBase("app", "key", ali->Base);
  }
  if (auto tcl = protocol::ParseTCL(action, body)) {
    RoundTrip(*tcl, [action](std::string_view b) { return protocol::ParseTCL(action, b); });
  }

  bootstrap::Request req;
  req.Action = std::string(action);
  req.Body = body;
  req.Inbound = protocol::ParseInbound(action, body);
  // The same verdict and record as the parser the route calls for.
  auto same = [](const auto& once, const auto& alone) {
    Check(once.has_value() == alone.has_value());
    if (once) {
      Check(*once == *alone);
    } else {
      Check(once.error() == alone.error());
    }
  };
  if (action == "XiaoDu") {
    same(std::get<protocol::DuerInbound>(req.Inbound).Parsed, protocol::ParseDuer(body));
  } else if (action == "aligenie") {
    same(std::get<protocol::AliInbound>(req.Inbound).Parsed, protocol::ParseAli(body));
  } else {
    same(std::get<protocol::TCLInbound>(req.Inbound).Parsed, protocol::ParseTCL(action, body));
  }
  const auto ctx = kavel::core::Context::Background();
  if (auto claimed = Dispatcher().Claim(ctx, req)) {
    const bootstrap::VerifiedVoiceIdentity* claim = &claimed->Identity;
    if (action == "XiaoDu") {
      Check(claim->Provider == "xiaodu" || claim->Provider == "tcl-x2bos");
      Check(bootstrap::AcceptableIdentityText(claim->CUID, bootstrap::kMaxCUIDBytes,
                                              bootstrap::kNoLineBreaksOrNul));
    } else {
      Check(claim->Provider == (action == "aligenie" ? "tmall" : "tcl"));
      // Joined from two parts free of "&", so it splits back into exactly those.
      const std::size_t amp = claim->CUID.find('&');
      Check(amp != std::string::npos && claim->CUID.find('&', amp + 1) == std::string::npos);
    }
  }
  if (action == "aligenie") {
    auto proven = Dispatcher().Authenticate(ctx, req, nullptr);
    if (proven) Check(proven->Provider == "tmall");
  }
  return 0;
}
