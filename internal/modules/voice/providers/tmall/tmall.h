#pragma once

// The Tmall provider client: outbound actions, device listings and room creation on the
// AliGenie hotel open API, through the access-key-signed open-API client beside it. No
// token cache: every request is signed on its own.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/result.h"
#include "internal/modules/voice/providers/tmall/aligenie/aligenie.h"
#include "internal/modules/voice/voice.h"
#include "internal/modules/voicemanagement/records.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/jsonx/value.h"

namespace kavel::modules::voice::providers::tmall {

inline constexpr std::string_view kDefaultEndpoint = "https://openapi.aligenie.com";
// Limit of one exchange of the hook's own client.
inline constexpr std::chrono::seconds kExchangeTimeout{8};
// One deadline for a whole Send, shared by its deliveries.
inline constexpr std::chrono::seconds kSendDeadline{8};
inline constexpr std::size_t kMaxParametersBytes = 65'536;
inline constexpr std::size_t kMaxRooms = 100;
inline constexpr std::size_t kMaxNameBytes = 200;

// The HTTP hook of the AliGenie client. Requests go out through this hook's own client
// (8 s per exchange, redirects handed back as answers); answers over 1 MiB, or whose body
// could not be read, are ErrInvalidUpstreamResponse; a failure without an answer is
// returned unchanged.
class boundedHTTP final : public aligenie::HTTPHook {
 public:
  // The client's trust store follows SSL_CERT_FILE when that is set.
  static core::Result<std::shared_ptr<const boundedHTTP>> New();
  explicit boundedHTTP(platform::httpx::Client client) : client_(std::move(client)) {}

  core::Result<platform::httpx::Response> Call(
      const core::Context& ctx, const platform::httpx::Request& request) const override;

 private:
  platform::httpx::Client client_;
};

struct Options {
  // The AliGenie open-API origin (https); tests and sandboxes point it at a fake.
  std::string endpoint = std::string(kDefaultEndpoint);
  // The deadline of one Send, all its rooms together.
  core::Duration send_deadline = kSendDeadline;
};

// Built once at start and shared read-only by every handler.
//   Send:         the "tmall" Sender. With CUIDs ("<hotel id>&<room no>" each) it delivers
//                 PushWelcome, CheckoutWithAK or PushWelcomeTextAndMusic room by room;
//                 without, it runs one operation on target.ExternalHotelID (and RoomNo).
//   Devices:      the speakers of one room (Query.Project = hotel id, Room, Page 1).
//   DeviceDetail: one of them, by Query.Identity.
//   CreateRooms:  adds rooms to a hotel.
// Errors are the voice errors; none carries the access key secret.
class Client final : public voice::Sender,
                     public voicemanagement::Reader,
                     public voicemanagement::DetailReader,
                     public voicemanagement::RoomCreator {
 public:
  // Both texts must be non-empty and the endpoint an https origin; otherwise
  // voice::ErrNotConfigured. The AliGenie client sends through a boundedHTTP. Makes no call.
  static core::Result<std::shared_ptr<const Client>> New(std::string access_key_id,
                                                         std::string access_key_secret,
                                                         Options options = {});

  // Over an AliGenie client set up by the caller, with whatever hook it was given.
  explicit Client(aligenie::Client sdk, core::Duration send_deadline = kSendDeadline)
      : sdk_(std::move(sdk)), send_deadline_(send_deadline) {}

  voice::Report Send(const core::Context& ctx, const voice::Target& target,
                     std::string_view operation,
                     const platform::jsonx::RawMessage& parameters) const override;
  core::Result<voicemanagement::Page> Devices(const core::Context& ctx,
                                              const voicemanagement::Query& query) const override;
  core::Result<voicemanagement::Detail> DeviceDetail(
      const core::Context& ctx, const voicemanagement::Query& query) const override;
  core::Result<voice::Result> CreateRooms(const core::Context& ctx, std::string_view hotel_id,
                                          const std::vector<std::string>& rooms) const override;

 private:
  voice::Report SendToHotel(const core::Context& ctx, const voice::Target& target,
                            std::string_view operation,
                            const platform::jsonx::RawMessage& parameters) const;

  aligenie::Client sdk_;
  core::Duration send_deadline_;
};

}  // namespace kavel::modules::voice::providers::tmall
