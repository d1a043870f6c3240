/*
 * Turns voice operations and shop queries into form posts to the Xiaodu business API and reads the
 * JSON answers, whose errno must be 0 for success. Tokens, posting and the walk over speakers are
 * left to the shared connection. A send is checked and its method object built before anything
 * goes out, then one callback handles each speaker. A device list is cut from a whole-shop answer,
 * and a detail request runs that listing first to prove the speaker is in the room. Sends tell a
 * refusal from an unknown result; reads report both as a rejection.
 */
#include "internal/modules/voice/providers/xiaodu/xiaodu.h"

#include <charconv>
#include <optional>
#include <vector>

#include "internal/core/ascii.h"
#include "internal/core/strings.h"
#include "internal/platform/httpx/form.h"
#include "internal/platform/httpx/url.h"
#include "internal/platform/jsonx/jsonx.h"

namespace kavel::modules::voice::providers::xiaodu {

namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace vm = voicemanagement;

// Complete only in this source file, so other code can name the public constructor but cannot
// build its first argument. That leaves New as the way in, while std::make_shared still finds a
// public constructor.
struct Client::Private {};

namespace {

using common::kAnswerLimit;

// Bounds the offset computed in Devices: page 10,000 starts at 9,999 * 100 = 999,900, far from
// overflow.
constexpr int kMaxPage = 10'000;
constexpr std::size_t kPageSize = 100;

// Token requests name the grant; every open call's form says "baidu" and "2.0".
constexpr common::Platform kPlatform{.token_path = kTokenPath,
                                     .grant = true,
                                     .source = "baidu",
                                     .version = "2.0",
                                     .target = platform::metrics::Target::kXiaodu};

// http(s) with a host and no user information. Returned as sent: a path with spaces or
// non-ASCII text is a URL to the callers, escaped.
std::optional<std::string> MusicURL(std::string_view text) {
  auto url = httpx::ParseURL(text);
  if (!url || (url->Scheme != "http" && url->Scheme != "https") || url->Host.empty() ||
      url->HasUser) {
    return std::nullopt;
  }
  return httpx::EscapePath(text);
}

// A base-10 64-bit integer with an optional sign, nothing else.
std::optional<long long> ParseInt64(std::string_view s) {
  // std::from_chars takes a leading minus but no plus, so the plus is removed by hand. The second
  // check keeps "+-5" from then being read as -5.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that is no digit, so the end must be compared too:
  // "42.0" stops at the dot and is refused. Empty text and values beyond 64 bits come back in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An absent background_music leaves the string empty, so absent and "" both mean a welcome without
// music.
struct WelcomeParameters {
  std::string Text;
  std::string BackgroundMusic;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("text", &WelcomeParameters::Text),
                           jsonx::Field("background_music", &WelcomeParameters::BackgroundMusic));
  }
};

// The optional keeps a missing or null errno apart from 0, which alone means success.
struct ErrnoAnswer {
  std::optional<long long> Errno;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &ErrnoAnswer::Errno));
  }
};

// The errno a decoded answer carries, moved out of it. Read in place, GCC's -O3 loses track
// of the optional through the decoder and takes its value for unset.
std::optional<long long> TakeErrno(std::optional<long long>& field) {
  // The field is empty afterwards, so take the code once per answer and keep the result.
  return std::exchange(field, std::nullopt);
}

struct ShopEntry {
  std::string CUID;
  std::string RoomName;
  std::string MAC;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("cuid", &ShopEntry::CUID),
                           jsonx::Field("roomName", &ShopEntry::RoomName),
                           jsonx::Field("mac", &ShopEntry::MAC));
  }
};

// Data is optional because a missing list is a refused answer, while an empty list is a shop
// without speakers.
struct ShopAnswer {
  std::optional<long long> Errno;
  std::optional<std::vector<ShopEntry>> Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &ShopAnswer::Errno),
                           jsonx::Field("data", &ShopAnswer::Data));
  }
};

// Data stays raw because it arrives in two forms, and its kind has to be known before it can be
// decoded.
struct StatusAnswer {
  std::optional<long long> Errno;
  jsonx::RawMessage Data;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("errno", &StatusAnswer::Errno),
                           jsonx::Field("data", &StatusAnswer::Data));
  }
};

// Each flag is optional so that one left out is noticed and not reported as false. Language needs
// no such mark, since an empty one is accepted.
struct Status {
  std::optional<bool> Online;
  std::optional<bool> Muted;
  std::optional<bool> Display;
  std::optional<bool> WakeUp;
  std::string Language;

  static constexpr auto JsonFields() {
    return std::make_tuple(jsonx::Field("onlineStatus", &Status::Online),
                           jsonx::Field("muteStatus", &Status::Muted),
                           jsonx::Field("displayStatus", &Status::Display),
                           jsonx::Field("wakeUpStatus", &Status::WakeUp),
                           jsonx::Field("languageAssistantType", &Status::Language));
  }
};

// The method object of a send, or the error that refuses the operation or its parameters.
core::Result<jsonx::Object> SendMethod(std::string_view operation,
                                       const jsonx::RawMessage& parameters) {
  if (operation == "welcome") {
    WelcomeParameters p;
    // Trimming only tests for blank text; the text itself is sent with its spaces.
    if (jsonx::DecodeBounded(parameters.text, p, kAnswerLimit) || core::TrimSpace(p.Text).empty()) {
      return ErrInvalidRequest;
    }
    std::optional<std::string> music;
    if (!p.BackgroundMusic.empty()) {
      music = MusicURL(p.BackgroundMusic);
      if (!music) return ErrInvalidRequest;
    }
    // One text serves twice, shown on the card and spoken.
    jsonx::Object method = {
        {"cardContent", p.Text}, {"method", "welcome"}, {"outputSpeechText", p.Text}};
    if (music) method.emplace("backgroundMusic", std::move(*music));
    return method;  // "cuid" is added per speaker
  }
  if (operation == "deviceSync" || operation == "reset") {
    // An object with no members passes, even as " { } "; null, a list or any member is refused.
    if (!common::NoParameters(parameters)) return ErrInvalidRequest;
    if (operation == "reset") return jsonx::Object{{"method", "reset"}};
    return jsonx::Object{{"isNoBlocked", 1}, {"method", "deviceSync"}};
  }
  return ErrUnsupportedOperation;
}

}  // namespace

core::Result<std::shared_ptr<const Client>> Client::New(std::string app_id, std::string secret,
                                                        Options options) {
  auto connection = common::Connection::New(std::move(app_id), std::move(secret), options.origin,
                                            options.call_deadline, kPlatform);
  // Credentials and origin are judged by Connection::New, and its error is passed on unchanged.
  if (!connection) return connection.error();
  return std::make_shared<const Client>(Private{}, std::move(connection).value());
}

Client::Client(const Private&, common::Connection connection)
    : connection_(std::move(connection)) {}

core::Error Client::CheckIOTToken(const core::Context& ctx, std::string_view cuid,
                                  std::string_view bot_id, std::string_view access_token) const {
  return connection_.CheckIOTToken(ctx, kRestfulPath, cuid, bot_id, access_token);
}

voice::Report Client::Send(const core::Context& ctx, const voice::Target& target,
                           std::string_view operation, const jsonx::RawMessage& parameters) const {
  // Operation and parameters are checked first, then the CUIDs, and both before Deliver, so a
  // refused send makes no request, not even for a token.
  auto method = SendMethod(operation, parameters);
  if (!method) return {{}, method.error()};
  if (core::Error err = ValidateCUIDs(target.CUIDs)) return {{}, err};

  const bool welcome = operation == "welcome";
  // Gives one speaker's result: no error for errno 0, ErrProviderRejected for another errno, and
  // ErrResultUnknown when no errno could be read.
  auto deliver = [&](const core::Context& send_ctx, const std::string& token,
                     const std::string& cuid) -> core::Error {
    // A copy, because the method object is shared by all the speakers of this send and a welcome
    // writes the speaker's own CUID into it.
    jsonx::Object object = *method;
    if (welcome) object.insert_or_assign("cuid", cuid);
    httpx::Values form;
    form.Set("cuid", cuid);
    form.Set("paramJson", jsonx::Marshal(object));
    // The final true lets a 401 drop the cached token, so a later call fetches a new one. This
    // delivery is not repeated and counts as unknown.
    const httpx::DoResult answer =
        connection_.PostForm(send_ctx, kRestfulPath, token, std::move(form), true);
    // The platform may have acted even though the answer was lost or had another status, so this
    // is unknown and not a rejection.
    if (answer.error || answer.status != 200) return ErrResultUnknown;
    ErrnoAnswer got;
    const std::optional<long long> code =
        jsonx::Unmarshal(answer.body, got) ? std::nullopt : TakeErrno(got.Errno);
    if (!code) {
      connection_.ReportUndecodable(send_ctx);
      return ErrResultUnknown;
    }
    // A nonzero errno is still a complete, readable answer, so the lease is accepted before the
    // code is judged.
    answer.lease.Accept();
    return *code == 0 ? core::Error() : ErrProviderRejected;
  };
  return connection_.Deliver(ctx, target.CUIDs, deliver);
}

core::Result<vm::Page> Client::Devices(const core::Context& ctx, const vm::Query& query) const {
  // The number serves only for the range check. The text goes out as given, so "+42" passes here
  // and is sent with its plus.
  const auto shop = ParseInt64(query.Project);
  if (!shop || *shop < 1 || query.Page < 1 || query.Page > kMaxPage) return ErrInvalidRequest;
  auto token = connection_.Token(ctx);
  if (!token) return ErrNotConfigured;
  httpx::Values form;
  form.Set("shopId", query.Project);
  form.Set("paramJson", R"({"method":"deviceRoom"})");
  // The listing leaves the cache alone on 401: a shop-level refusal says nothing about
  // the token the speakers' calls use.
  const httpx::DoResult answer =
      connection_.PostForm(ctx, kShopPath, *token, std::move(form), false);
  if (answer.error || answer.status != 200) return ErrProviderRejected;
  ShopAnswer got;
  if (jsonx::Unmarshal(answer.body, got)) return ErrProviderRejected;
  // An empty optional differs from 0, so this one comparison refuses a missing errno as well as a
  // nonzero one.
  if (const std::optional<long long> code = TakeErrno(got.Errno); code != 0LL || !got.Data) {
    return ErrProviderRejected;
  }
  const std::vector<ShopEntry>& entries = *got.Data;
  auto device = [](const ShopEntry& e) {
    return vm::Device{.Identity = e.CUID, .Room = e.RoomName, .MAC = e.MAC, .Online = {}};
  };

  vm::Page page;
  if (!query.Identity.empty()) {
    // Searches the whole list whatever the page, and keeps duplicates so that DeviceDetail can see
    // that an identity is ambiguous. Room is not compared here.
    for (const ShopEntry& e : entries) {
      if (e.CUID == query.Identity) page.Devices.push_back(device(e));
    }
    answer.lease.Accept();
    return page;
  }
  const std::size_t start = static_cast<std::size_t>(query.Page - 1) * kPageSize;
  // A page past the end, or an empty shop, is an empty page and not an error.
  if (entries.size() <= start) {
    answer.lease.Accept();
    return page;
  }
  // With 150 entries, page 2 starts at 100 and ends at min(200, 150) = 150.
  const std::size_t end = std::min(start + kPageSize, entries.size());
  for (std::size_t i = start; i < end; ++i) {
    // Only this page's entries are checked, so a bad entry on page 1 does not block page 2.
    if (entries[i].CUID.empty()) return ErrProviderRejected;
    page.Devices.push_back(device(entries[i]));
  }
  // Strictly less: with 200 entries, page 2 gives 200 < 200, so nothing more is promised.
  page.HasMore = start + kPageSize < entries.size();
  answer.lease.Accept();
  return page;
}

core::Result<vm::Detail> Client::DeviceDetail(const core::Context& ctx,
                                              const vm::Query& query) const {
  // Must come before the listing, because Devices takes an empty identity as a request for a plain
  // page.
  if (!common::AcceptableIdentity(query.Identity)) return ErrInvalidRequest;
  auto listed = Devices(
      ctx, {.Project = query.Project, .Room = query.Room, .Identity = query.Identity, .Page = 1});
  if (!listed) return listed.error();
  // Two entries with one CUID are refused even if one of them is in the right room, since the
  // status call names only the CUID.
  if (listed->Devices.size() != 1 || listed->Devices[0].Room != query.Room) {
    return ErrProviderRejected;
  }
  const vm::Device& device = listed->Devices[0];

  auto token = connection_.Token(ctx);
  if (!token) return ErrNotConfigured;
  httpx::Values form;
  form.Set("cuid", query.Identity);
  form.Set("paramJson", jsonx::Marshal(jsonx::Object{{"cuid", query.Identity},
                                                     {"languageAssistantType", "YES"},
                                                     {"method", "getDeviceStatus"}}));
  const httpx::DoResult answer =
      connection_.PostForm(ctx, kRestfulPath, *token, std::move(form), true);
  if (answer.error || answer.status != 200) return ErrProviderRejected;
  StatusAnswer got;
  if (jsonx::Unmarshal(answer.body, got) || got.Errno != 0LL) return ErrProviderRejected;
  // "data" is the status object, or a string holding its JSON text.
  std::string status_text = got.Data.text;
  // Unwraps one level of quoting: the JSON string's content becomes the text that is decoded as
  // the status.
  if (got.Data.kind() == jsonx::Kind::kString) {
    std::string inner;
    if (jsonx::Unmarshal(got.Data.text, inner)) return ErrProviderRejected;
    status_text = std::move(inner);
  }
  Status status;
  // All four flags must be present, because a partial status would leave the caller guessing.
  if (jsonx::Unmarshal(status_text, status) || !status.Online || !status.Muted || !status.Display ||
      !status.WakeUp ||
      (!status.Language.empty() && status.Language != "en" && status.Language != "zh")) {
    return ErrProviderRejected;
  }
  answer.lease.Accept();
  // Identity, room and MAC come from the listing, the rest from the status answer.
  return vm::Detail{.Identity = device.Identity,
                    .Room = device.Room,
                    .MAC = device.MAC,
                    .Online = status.Online,
                    .LastOnlineTime = {},
                    .Muted = status.Muted,
                    .DisplayOn = status.Display,
                    .WakeUpEnabled = status.WakeUp,
                    .Language = status.Language};
}

}  // namespace kavel::modules::voice::providers::xiaodu
