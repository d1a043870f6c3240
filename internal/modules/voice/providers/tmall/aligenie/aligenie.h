#pragma once

// A small client of the AliGenie hotel open API (version "ip_1.0"): the operations this
// service calls, each a POST to "/v1.0/ip/<operation>" signed with the access key. Members
// go in a form body, a nested value as its JSON text in one field; GetHotelRoomDevice puts
// its members in the query instead. The client has no transport of its own: every request
// goes through the HTTP hook it is given.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/result.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/jsonx/fields.h"

namespace kavel::modules::voice::providers::tmall::aligenie {

inline const core::Error ErrInvalidConfig =
    core::Error::New("invalid aligenie client configuration");
// The platform answered with a status outside 2xx; the status is in ErrorAnswer.
inline const core::Error ErrErrorAnswer = core::Error::New("aligenie error answer");
// A 2xx answer whose body is not the JSON the operation answers with.
inline const core::Error ErrInvalidAnswer = core::Error::New("invalid aligenie answer");
inline const core::Error ErrNonceUnavailable =
    core::Error::New("aligenie signature nonce unavailable");

inline constexpr std::string_view kAPIVersion = "ip_1.0";

// Carried by errors that are ErrErrorAnswer. Texts are the platform's own, "" when absent.
struct ErrorAnswer {
  int status = 0;
  std::string code;
  std::string request_id;
};

// Sends one prepared request and returns the answer. A failure without an answer is an
// error; the client neither reads nor changes it.
class HTTPHook {
 public:
  virtual ~HTTPHook() = default;
  virtual core::Result<platform::httpx::Response> Call(
      const core::Context& ctx, const platform::httpx::Request& request) const = 0;
};

using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct Config {
  std::string access_key_id{};
  std::string access_key_secret{};
  // "https://host" or "http://host:port"; a trailing "/" is dropped.
  std::string endpoint{};
  std::shared_ptr<const HTTPHook> http{};
  // Replace the system clock and the random nonce (tests).
  WallClock now{};
  std::function<std::string()> nonce{};
};

inline constexpr std::chrono::milliseconds kDefaultReadTimeout{10'000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{5'000};
inline constexpr int kDefaultMaxAttempts = 3;

// Per-call settings. The connect timeout is the limit for making an attempt's connection,
// the read timeout the limit of the whole attempt.
// With autoretry, an attempt that failed with httpx::ErrTransportUnknown (no answer) is
// repeated, freshly signed, up to max_attempts in all; an answer, whatever it says or
// however it failed to read, is never repeated.
struct RuntimeOptions {
  bool autoretry = false;
  std::optional<int> max_attempts{};
  std::optional<std::chrono::milliseconds> read_timeout{};
  std::optional<std::chrono::milliseconds> connect_timeout{};
};

// Requests. std::optional members are sent only when set; texts always, "" included.

struct PushWelcomeRequest {
  std::string HotelId;
  std::string RoomNo;
  std::string WelcomeText;
  std::optional<std::string> WelcomeMusicUrl;
};

struct PushWelcomeTextAndMusicRequest {
  std::string HotelId;
  std::string RoomNo;
  std::optional<std::map<std::string, std::optional<std::string>>> TemplateVariable;
};

struct CheckoutWithAKRequest {
  std::string HotelId;
  std::string RoomNo;
};

struct RcuCustomScene {
  std::optional<std::vector<std::string>> CorpusList;
  std::optional<std::string> Description;
  std::optional<std::string> Icon;
  std::optional<std::string> Name;
  std::optional<std::string> SceneId;

  friend bool operator==(const RcuCustomScene&, const RcuCustomScene&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("CorpusList", &RcuCustomScene::CorpusList, jsonx::kOmitEmpty),
        jsonx::Field("Description", &RcuCustomScene::Description, jsonx::kOmitEmpty),
        jsonx::Field("Icon", &RcuCustomScene::Icon, jsonx::kOmitEmpty),
        jsonx::Field("Name", &RcuCustomScene::Name, jsonx::kOmitEmpty),
        jsonx::Field("SceneId", &RcuCustomScene::SceneId, jsonx::kOmitEmpty));
  }
};

struct HotelConfig {
  std::optional<std::vector<RcuCustomScene>> RcuCustomScenes;

  friend bool operator==(const HotelConfig&, const HotelConfig&) = default;
  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("RcuCustomScenes", &HotelConfig::RcuCustomScenes, jsonx::kOmitEmpty));
  }
};

struct ImportHotelConfigRequest {
  std::string HotelId;
  HotelConfig ImportHotelConfig;
};

struct AddOrUpdateWelcomeTextRequest {
  std::string HotelId;
  std::string WelcomeText;
  std::string MusicUrl;
};

struct GetHotelRoomDeviceRequest {
  std::string HotelId;
  std::string RoomNo;
};

struct BatchAddHotelRoomRequest {
  std::string HotelId;
  std::vector<std::string> RoomNoList;
};

// Answers: the HTTP status and headers, and the body when there was one. Only the members
// this service relies on are read; others are ignored.

template <class B>
struct Response {
  int StatusCode = 0;
  platform::httpx::Headers Headers{};
  std::optional<B> Body{};
  // The connection the answer came on: closed unless accepted once the body was found right.
  platform::httpx::Lease Lease{};
};

// The answer body of the five send operations.
struct SendBody {
  std::optional<std::string> RequestId;
  std::optional<bool> Result;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("RequestId", &SendBody::RequestId),
                           jsonx::Field("Result", &SendBody::Result));
  }
};

struct RoomDevice {
  std::string HotelId;
  std::string RoomNo;
  std::string Sn;
  std::string Mac;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(
        jsonx::Field("HotelId", &RoomDevice::HotelId), jsonx::Field("RoomNo", &RoomDevice::RoomNo),
        jsonx::Field("Sn", &RoomDevice::Sn), jsonx::Field("Mac", &RoomDevice::Mac));
  }
};

struct GetHotelRoomDeviceBody {
  std::optional<std::int64_t> Code;
  // A null entry stays in the list as nullopt.
  std::optional<std::vector<std::optional<RoomDevice>>> Result;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("Code", &GetHotelRoomDeviceBody::Code),
                           jsonx::Field("Result", &GetHotelRoomDeviceBody::Result));
  }
};

struct BatchAddHotelRoomBody {
  std::optional<std::int64_t> Code;
  std::optional<std::string> RequestId;
  std::optional<bool> Result;

  static constexpr auto JsonFields() {
    namespace jsonx = platform::jsonx;
    return std::make_tuple(jsonx::Field("Code", &BatchAddHotelRoomBody::Code),
                           jsonx::Field("RequestId", &BatchAddHotelRoomBody::RequestId),
                           jsonx::Field("Result", &BatchAddHotelRoomBody::Result));
  }
};

using PushWelcomeResponse = Response<SendBody>;
using PushWelcomeTextAndMusicResponse = Response<SendBody>;
using CheckoutWithAKResponse = Response<SendBody>;
using ImportHotelConfigResponse = Response<SendBody>;
using AddOrUpdateWelcomeTextResponse = Response<SendBody>;
using GetHotelRoomDeviceResponse = Response<GetHotelRoomDeviceBody>;
using BatchAddHotelRoomResponse = Response<BatchAddHotelRoomBody>;

// Operation names (the x-acs-action header) and their paths.
struct Operation {
  std::string_view action;
  std::string_view path;
};
inline constexpr Operation kPushWelcome{"PushWelcome", "/v1.0/ip/pushWelcome"};
inline constexpr Operation kPushWelcomeTextAndMusic{"PushWelcomeTextAndMusic",
                                                    "/v1.0/ip/pushWelcomeTextAndMusic"};
inline constexpr Operation kCheckoutWithAK{"CheckoutWithAK", "/v1.0/ip/checkoutWithAK"};
inline constexpr Operation kImportHotelConfig{"ImportHotelConfig", "/v1.0/ip/importHotelConfig"};
inline constexpr Operation kAddOrUpdateWelcomeText{"AddOrUpdateWelcomeText",
                                                   "/v1.0/ip/addOrUpdateWelcomeText"};
inline constexpr Operation kGetHotelRoomDevice{"GetHotelRoomDevice", "/v1.0/ip/getHotelRoomDevice"};
inline constexpr Operation kBatchAddHotelRoom{"BatchAddHotelRoom", "/v1.0/ip/batchAddHotelRoom"};

// Built once, shared read-only, used from any number of threads. Every operation fails with
// the hook's own error when no answer came, the context's error when it ended between
// attempts, ErrErrorAnswer for a status outside 2xx and ErrInvalidAnswer for a body that
// does not decode. No error text carries the access key secret.
class Client {
 public:
  // Needs a key id, a secret, an http(s) endpoint and a hook; else ErrInvalidConfig.
  static core::Result<Client> New(Config config);

  core::Result<PushWelcomeResponse> PushWelcome(const core::Context& ctx,
                                                const PushWelcomeRequest& request,
                                                const RuntimeOptions& runtime) const;
  core::Result<PushWelcomeTextAndMusicResponse> PushWelcomeTextAndMusic(
      const core::Context& ctx, const PushWelcomeTextAndMusicRequest& request,
      const RuntimeOptions& runtime) const;
  core::Result<CheckoutWithAKResponse> CheckoutWithAK(const core::Context& ctx,
                                                      const CheckoutWithAKRequest& request,
                                                      const RuntimeOptions& runtime) const;
  core::Result<ImportHotelConfigResponse> ImportHotelConfig(const core::Context& ctx,
                                                            const ImportHotelConfigRequest& request,
                                                            const RuntimeOptions& runtime) const;
  core::Result<AddOrUpdateWelcomeTextResponse> AddOrUpdateWelcomeText(
      const core::Context& ctx, const AddOrUpdateWelcomeTextRequest& request,
      const RuntimeOptions& runtime) const;
  core::Result<GetHotelRoomDeviceResponse> GetHotelRoomDevice(
      const core::Context& ctx, const GetHotelRoomDeviceRequest& request,
      const RuntimeOptions& runtime) const;
  core::Result<BatchAddHotelRoomResponse> BatchAddHotelRoom(const core::Context& ctx,
                                                            const BatchAddHotelRoomRequest& request,
                                                            const RuntimeOptions& runtime) const;

  // The endpoint as used, without a trailing "/".
  const std::string& Endpoint() const;

  struct State;

 private:
  explicit Client(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace kavel::modules::voice::providers::tmall::aligenie
