/*
 * Drives the voice-management module over loopback HTTP, with a fake hotel backend and fake voice
 * platforms behind it. Tests post a body with Post, compare status, code and JSON, then ask the
 * fakes what reached them; a count of zero is how "refused before the platform was asked" is
 * shown. SetUp grants one user the hotel's projects and associations, and Serve can rebuild the
 * module over other clients or records. Within a test a request id stays remembered by the served
 * module, so ids have to differ unless a replay or conflict is meant. Records age by a manual
 * clock, while delays, timeouts and the shared store's lease run in real time.
 */
#include "internal/modules/voicemanagement/voicemanagement.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/modules/voice/providers/tcl/tcl.h"
#include "internal/modules/voice/providers/tmall/tmall.h"
#include "internal/modules/voice/providers/xiaodu/xiaodu.h"
#include "internal/platform/crypto/crypto.h"
#include "internal/platform/httpx/httpx.h"
#include "internal/platform/idempotency/redis/redis_store.h"
#include "internal/platform/jsonx/jsonx.h"
#include "internal/platform/metrics/metrics.h"
#include "internal/platform/web/router.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/log_capture.h"
#include "internal/testsupport/mgmtfake/mgmtfake.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"
#include "internal/testsupport/redisserver/redis_server.h"
#include "internal/testsupport/test_ca.h"

namespace kavel::modules::voicemanagement {
namespace {

namespace mgmt = testsupport::mgmtfake;
namespace pf = testsupport::providerfakes;
namespace ali = testsupport::aligeniefake;
namespace httpx = platform::httpx;
namespace jsonx = platform::jsonx;
namespace web = platform::web;
using namespace std::chrono_literals;
using jsonx::Value;

// Given to New and sent by Post's default headers. The audit test also searches the captured log
// lines for it, so it must stay distinct from text that is logged normally.
constexpr const char* kToken = "internal-token-for-voice-management-0123456789";
// Both user values contain the word "credential", which Post and the audit test look for in
// answers and log lines. Rewording them would leave those searches with nothing to find. The whole
// string, scheme included, is also what the fake backend's grants are made for and what the audit
// digest is taken from.
constexpr const char* kAlice = "Bearer alice-user-credential";
constexpr const char* kBob = "Bearer bob-user-credential";

constexpr const char* kDevicesPath = "/internal/api/v1/voice-management/devices";
constexpr const char* kDetailPath = "/internal/api/v1/voice-management/device-detail";
constexpr const char* kRoomsPath = "/internal/api/v1/voice-management/tmall/rooms";
constexpr const char* kActionsPath = "/internal/api/v1/voice-management/actions";

// The hotel's projects and associations as the fakes hold them.
constexpr const char* kHotel = "h1";
// Has to be numeric text: with "shop-x" in its place the Xiaodu listing fails, as
// ProviderRefusalsOfTheListingAreQueryFailures shows.
constexpr const char* kShop = "42";  // Xiaodu shop id
constexpr const char* kTCLProject = "P-1";
constexpr const char* kAliHotel = "ali-h1";  // AliGenie hotel id

// Each provider's associated device in the hotel: id, hotel, provider, identity, vendor room,
// revision, host, skill.
mgmt::Device XiaoduDevice() {
  // Filled by position, so the order of the members of mgmt::Device matters. Revision 2 is what
  // DetailBody and ActionBody send by default; a backend answer edited to revision 3 or 7
  // therefore counts as a changed association.
  return {"as-xd", kHotel, "xiaodu", "cuid-1", "101", 2, "host-1", ""};
}
mgmt::Device TCLDevice() {
  // The last value reaches the platform as "botId" when an action is sent. With an empty one the
  // action ends as rejected, see "tcl without skill".
  return {"as-tcl", kHotel, "tcl", "tcl-cuid-1", "201", 5, "host-2", "skill-1"};
}
mgmt::Device TmallDevice() { return {"as-tm", kHotel, "tmall", "SN1", "8001", 1, "host-3", ""}; }

// A provider other than "xiaodu" and "tcl" gets the AliGenie hotel id. Revision 3 equals the
// default of RoomsBody, so room creation passes the revision check until a test edits the answer,
// for example to 4.
mgmt::Project ProjectOf(const std::string& provider) {
  const std::string id = provider == "xiaodu" ? kShop : provider == "tcl" ? kTCLProject : kAliHotel;
  return {.hotel_id = kHotel, .provider = provider, .project_id = id, .revision = 3};
}

// Values are written as given, an empty room and page 0 or 10001 included, so the limit cases use
// the same builder. Bodies that lack a member or give it the wrong type are written out as raw
// JSON in the tables.
std::string ListingBody(std::string provider, std::string room = "", int page = 1) {
  return jsonx::Marshal(
      jsonx::Object{{"hotel_id", kHotel}, {"provider", provider}, {"room", room}, {"page", page}});
}
// The revision is optional so that an explicit 0, which must be refused, can be told from "not
// given", which sends the device's own.
std::string DetailBody(const mgmt::Device& d, std::optional<long long> revision = {}) {
  return jsonx::Marshal(jsonx::Object{{"hotel_id", kHotel},
                                      {"provider", d.provider},
                                      {"association_id", d.id},
                                      {"revision", revision.value_or(d.revision)}});
}
// The default room "8101" is not among the rooms SetUp adds, and the default revision matches
// ProjectOf("tmall"), so a call with just a request id is a room creation that goes through.
std::string RoomsBody(std::string request_id, std::vector<std::string> rooms = {"8101"},
                      long long revision = 3) {
  Value list = Value::MakeArray();
  for (auto& r : rooms) list.Push(r);
  return jsonx::Marshal(jsonx::Object{
      {"hotel_id", kHotel}, {"revision", revision}, {"request_id", request_id}, {"rooms", list}});
}
std::string ActionBody(const mgmt::Device& d, std::string operation, std::string request_id,
                       std::optional<std::string> parameters = "{}",
                       std::optional<long long> revision = {}) {
  // Joined as text so that `parameters` can be raw JSON or absent. Values are not escaped and must
  // not contain quotes or backslashes. The hotel is spelled out here and has to follow kHotel if
  // that changes. Equal arguments give equal bytes; tests that rebuild a body for a retry depend
  // on it, since one differing byte under the same request id is a conflict.
  std::string body = R"({"hotel_id":"h1","provider":")" + d.provider + R"(","association_id":")" +
                     d.id + R"(","revision":)" + std::to_string(revision.value_or(d.revision)) +
                     R"(,"operation":")" + operation + R"(","request_id":")" + request_id + R"(")";
  // Leaving the member out is not the same as sending "{}": a Xiaodu reset with "{}" is accepted,
  // while one without parameters is rejected.
  if (parameters) body += R"(,"parameters":)" + *parameters;
  return body + "}";
}

// What a request carries besides its body; nullopt leaves the header out.
struct Headers {
  // An initialiser that names one header keeps the default of the other: {.user = std::nullopt}
  // still carries the right internal token.
  std::optional<std::string> authorization = std::string("Bearer ") + kToken;
  std::optional<std::string> user = std::string(kAlice);
};

// An answer as Post saw it, with the body kept both as raw text for byte comparison and parsed for
// single members. Status 0 means that no answer came.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string cache_control;
  std::string body;
  Value json;

  // Gives "" for an answer without an "error" member, which is why success rows in the tables
  // expect the code "".
  std::string Code() const {
    const Value* e = json.Find("error");
    return e ? e->AsString() : "";
  }
  // A member path into the JSON answer, e.g. {"data", "devices"}.
  const Value* At(std::initializer_list<std::string_view> path) const {
    // Stops with null at the first name that is absent, so a test can check that a member such as
    // "replayed" is not there. The pointer leads into this Reply's own `json` and must not outlive
    // it; on the temporary returned by Post it is good until the end of the full expression.
    const Value* v = &json;
    for (std::string_view name : path) {
      v = v->Find(name);
      if (v == nullptr) return nullptr;
    }
    return v;
  }
};

std::ostream& operator<<(std::ostream& os, const Reply& r) {
  return os << r.status << " " << r.body;
}

// Answers only listings and holds a stable set of devices; neither a DetailReader nor a
// RoomCreator.
class ListOnly final : public Reader {
 public:
  // An empty page is enough: the tests that use this reader ask for details and room creation,
  // where what counts is the interfaces this class does not implement.
  core::Result<voicemanagement::Page> Devices(const core::Context&, const Query&) const override {
    return voicemanagement::Page{};
  }
};

// Answers details about a device other than the one asked for.
class StrayDetail final : public Reader, public DetailReader {
 public:
  // Takes the answer ready made and ignores the query later on. No provider client compares
  // anything on the way, so a mismatch can be noticed by the module alone.
  explicit StrayDetail(Detail detail) : detail_(std::move(detail)) {}
  core::Result<voicemanagement::Page> Devices(const core::Context&, const Query&) const override {
    return voicemanagement::Page{};
  }
  core::Result<Detail> DeviceDetail(const core::Context&, const Query&) const override {
    return detail_;
  }

 private:
  Detail detail_;
};

// Creates rooms with a scripted result, to show how each kind of failure is judged.
class ScriptedRooms final : public Reader, public RoomCreator {
 public:
  // A core::Result holds either a value or an error, so this one constructor covers accepted, not
  // accepted and each kind of failure.
  explicit ScriptedRooms(core::Result<voice::Result> result) : result_(std::move(result)) {}
  core::Result<voicemanagement::Page> Devices(const core::Context&, const Query&) const override {
    return voicemanagement::Page{};
  }
  core::Result<voice::Result> CreateRooms(const core::Context&, std::string_view,
                                          const std::vector<std::string>&) const override {
    // Neither the hotel nor the rooms are looked at and no platform is called; the outcome in the
    // answer comes purely from how the module judges this result.
    return result_;
  }

 private:
  core::Result<voice::Result> result_;
};

// Each test gets its own fakes, module and server. Members are destroyed in reverse order of
// declaration: the client and the server go before the module, and the module before the fakes it
// calls. Keep that order when adding members, or a late request could meet something already
// destroyed.
class ManagementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The provider fakes' authority, read by the clients when they are built.
    auto ca = testsupport::TestCA::Shared();
    ASSERT_TRUE(ca);
    ::setenv("SSL_CERT_FILE", (*ca)->CAFile().c_str(), 1);
  }

  void SetUp() override {
    // The fakes start first because the clients and the module below are built from their base
    // URLs and keys.
    mgmt_ = std::move(mgmt::Backend::Start()).value();
    xiaodu_ = std::move(pf::Xiaodu::Start()).value();
    tcl_ = std::move(pf::TCL::Start()).value();
    ali_ = std::move(ali::Platform::Start()).value();

    // "cuid-2" has an empty mac, which ListsEachProvidersDevices expects to see as an entry with
    // no "mac" member at all. It also serves as the device that refuses sends in
    // OutcomesOfCarriedOutActions.
    xiaodu_->SetShop(kShop, {{.cuid = "cuid-1", .room_name = "101", .mac = "aa:01"},
                             {.cuid = "cuid-2", .room_name = "102", .mac = ""}});
    // DetailOfEachProvider reads the muted flag and the language back, so they differ from what an
    // untouched status would suggest.
    xiaodu_->SetStatus("cuid-1", {.online = true, .muted = true, .language = "zh"});
    tcl_->SetProject(kTCLProject, {{.cuid = "tcl-cuid-1", .room_no = "201"}});
    ali_->AddRoom(kAliHotel, "8001", {{.sn = "SN1", .mac = "aa:bb"}});

    // Alice may manage the three projects and, below, the three associations. Bob gets nothing
    // here, so tests that use him either grant what he needs or expect a refusal.
    for (const char* provider : {"xiaodu", "tcl", "tmall"}) {
      mgmt_->GrantProject(kAlice, kHotel, provider,
                          {.can_manage = true, .project = ProjectOf(provider)});
    }
    for (const mgmt::Device& d : {XiaoduDevice(), TCLDevice(), TmallDevice()}) {
      mgmt_->GrantAssociation(kAlice,
                              {.can_manage = true, .project = ProjectOf(d.provider), .device = d});
    }

    auto xd = voice::providers::xiaodu::Client::New(
        xiaodu_->options().app_id, xiaodu_->options().secret, {.origin = xiaodu_->BaseURL()});
    auto tc = voice::providers::tcl::Client::New(tcl_->options().app_id, tcl_->options().secret,
                                                 {.origin = tcl_->BaseURL()});
    auto tm = voice::providers::tmall::Client::New(ali_->options().access_key_id,
                                                   ali_->options().access_key_secret,
                                                   {.endpoint = ali_->BaseURL()});
    // The results are dereferenced right below, so a client that could not be built has to end
    // SetUp here.
    ASSERT_TRUE(xd && tc && tm);
    // The same client object goes into both maps, since it reads and sends. Tests that take one
    // role away hand Serve a different map for that role and leave the other as it is.
    readers_ = {{"xiaodu", *xd}, {"tcl", *tc}, {"tmall", *tm}};
    senders_ = {{"xiaodu", *xd}, {"tcl", *tc}, {"tmall", *tm}};
    // Time for the records stands still until a test calls Advance. The wall clock part,
    // 1740817800 seconds, leaves 30600 when divided by 86400, which is 08:30 UTC, the time
    // ListsEachProvidersDevices expects in "queried_at".
    clock_ = std::make_shared<core::ManualTime>(
        std::chrono::steady_clock::now(),
        std::chrono::system_clock::time_point(std::chrono::seconds(1740817800)));
    Serve(readers_, senders_);

    // Longer than the module's own kRequestDeadline of 7 seconds, so a slow case ends with the
    // module's answer and not with the test client giving up.
    auto client = httpx::Client::New({.timeout = 30s});
    ASSERT_TRUE(client);
    client_.emplace(std::move(*client));
  }

  // (Re)builds the module over `readers` and `senders` and serves it.
  void Serve(Readers readers, voice::Senders senders,
             std::shared_ptr<platform::idempotency::RecordStore> records = nullptr) {
    // The old server is taken down before the module it serves is replaced. Once a test has moved
    // server_ away this does nothing, and that server keeps running beside the new one. Without
    // `records` the new module begins with an in-memory store of its own, so ids used before the
    // call are unknown to it.
    server_.reset();
    // Trailing slashes on the origin must not reach the lookup paths.
    module_ = New(mgmt_->BaseURL() + "//", kToken, std::move(readers), std::move(senders),
                  {.clock = clock_, .records = std::move(records)});
    // Local at first, then moved into the handler, which has to own it because it outlives this
    // function.
    web::Router router;
    ASSERT_FALSE(module_->Register(router));
    // Answers carry `request_id_` as the front's request id.
    server_ = std::make_unique<web::testing::TestServer>(web::ServerOptions{
        .handler =
            [this, router = std::move(router)](web::ResponseWriter& w, web::Request& r) {
              // Set before routing so that it is in place when the module writes its audit record,
              // whose request_id the audit test compares. The member is read anew on each request,
              // which lets a test change it between two calls.
              w.Header().Set("X-Request-ID", request_id_);
              router.ServeHTTP(w, r);
            },
        .max_header_bytes = 65536});
    ASSERT_FALSE(server_->listen_err);
  }

  // Sends one request, checks what holds for all answers of the module and returns the parsed
  // reply. Port 0 means the server of the latest Serve; another port reaches an instance kept
  // running beside it. Tests call this from several threads at once, so the state of a call has to
  // stay in locals.
  Reply Post(std::string_view path, std::string body, Headers headers = {},
             std::uint16_t port = 0) {
    if (port == 0) port = server_->Port();
    httpx::Request req{.method = "POST",
                       .url = "http://127.0.0.1:" + std::to_string(port) + std::string(path),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = std::move(body)};
    // A header that is nullopt is not sent at all, which differs from sending it empty.
    if (headers.authorization) req.headers.push_back({"Authorization", *headers.authorization});
    if (headers.user) req.headers.push_back({"X-User-Authorization", *headers.user});
    auto got = client_->Send(core::Context::Background(), req, 1 << 20);
    Reply reply;
    if (!got) {
      // GoogleTest's fatal assertions need a function that returns void, so the failure is
      // recorded by hand and a Reply with status 0 goes back to the test.
      ADD_FAILURE() << "no answer: " << got.error().Message();
      return reply;
    }
    reply.status = got->status;
    reply.content_type = httpx::HeaderValue(got->headers, "Content-Type");
    reply.cache_control = httpx::HeaderValue(got->headers, "Cache-Control");
    reply.body = got->body;
    // Every answer, refusals included, is JSON that must not be stored.
    EXPECT_EQ(reply.content_type, "application/json") << path;
    EXPECT_EQ(reply.cache_control, "no-store") << path;
    // Answers are one JSON object followed by a newline; the tests that compare whole bodies spell
    // out that last newline too.
    EXPECT_TRUE(reply.body.ends_with("}\n")) << reply.body;
    // Unmarshal returns an error, so false means the body was parsed and `json` is filled.
    EXPECT_FALSE(jsonx::Unmarshal(reply.body, reply.json)) << reply.body;
    // The user's credential is forwarded, never echoed.
    EXPECT_EQ(reply.body.find("credential"), std::string::npos) << reply.body;
    return reply;
  }

  // Requests that reached any voice platform.
  std::size_t PlatformRequests() const {
    // Lookups at the hotel backend are not part of this sum; those are counted through mgmt_.
    return xiaodu_->RequestCount() + tcl_->RequestCount() + ali_->RequestCount();
  }

  std::unique_ptr<mgmt::Backend> mgmt_;
  std::unique_ptr<pf::Xiaodu> xiaodu_;
  std::unique_ptr<pf::TCL> tcl_;
  std::unique_ptr<ali::Platform> ali_;
  // The complete sets of clients. Tests pick from them to build smaller maps for Serve and pass
  // them again to get the full module back.
  Readers readers_;
  voice::Senders senders_;
  // Shared with the module, so Advance ages the records it holds. It does not shorten the real
  // delays set on the fakes.
  std::shared_ptr<core::ManualTime> clock_;
  platform::ModulePtr module_;
  std::unique_ptr<web::testing::TestServer> server_;
  std::optional<httpx::Client> client_;
  // The handler reads this while a request is served, so it should change only when no request is
  // running.
  std::string request_id_ = "00000000000000000000000000000001";
};

std::string Padded(std::string body, std::size_t size) {
  // White space after the object is still valid JSON, so a padded body can be refused for its size
  // alone: 4096 bytes pass for a listing, 4097 do not. A size below the body's length would cut
  // the JSON off.
  body.resize(size, ' ');
  return body;
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Edits of the authority answer's "association" object.
std::function<void(Value&)> SetIn(std::string object, std::string name, Value value) {
  // An empty `object` means the association object itself: SetIn("", "project", Value()) turns its
  // project into null, whereas SetIn("project", "revision", 4) changes one member inside the
  // project. The arguments are captured by value because the edit runs later, when the fake
  // answers.
  return [=](Value& association) {
    Value& target = object.empty() ? association : testsupport::Member(association, object);
    testsupport::SetMember(target, name, value);
  };
}
std::function<void(Value&)> Drop(std::string name) {
  // Takes the member out altogether, where SetIn with Value() leaves it there as null. The listing
  // has to treat both as a project that is not linked.
  return [=](Value& association) { testsupport::RemoveMember(association, name); };
}

// --- The module contract ---

TEST_F(ManagementTest, NamedAndAlwaysReady) {
  EXPECT_EQ(module_->Name(), "voice-management");
  // Ready returns an error, so false means ready here and in the tests of the shared records.
  EXPECT_FALSE(module_->Ready(core::Context::Background()));
  // No provider at all and an origin nobody listens on: still ready, still built.
  const platform::ModulePtr bare = New("http://127.0.0.1:1", kToken, {});
  ASSERT_NE(bare, nullptr);
  EXPECT_FALSE(bare->Ready(core::Context::Background()));
}

// --- Common checks ---

struct EndpointCase {
  const char* path;
  std::string body;
};

// Well-formed bodies for devices and projects Alice may use, so that a refusal in the common
// checks comes from the headers or from the deliberately malformed body.
std::vector<EndpointCase> AllEndpoints() {
  return {{kDevicesPath, ListingBody("xiaodu")},
          {kDetailPath, DetailBody(XiaoduDevice())},
          {kRoomsPath, RoomsBody("req-1")},
          {kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "req-1")}};
}

// The order is internal token, then body, then user. Rows with two faults prove it: a wrong token
// with a malformed body is UNAUTHORIZED, and a malformed body without a user is INVALID_REQUEST,
// not USER_REQUIRED.
TEST_F(ManagementTest, CommonChecksRefuseInOrderOnEveryEndpoint) {
  const std::string good = std::string("Bearer ") + kToken;
  struct Case {
    const char* name;
    Headers headers;
    bool malformed_body;
    int status;
    const char* code;
  };
  // "Bearer " is 7 bytes, so 7 + 16378 = 16385, one more than a user credential may have. In
  // "scheme alone" the final space is stripped on the way, which leaves the bare word.
  const Case cases[] = {
      {"no token", {.authorization = std::nullopt}, false, 401, "UNAUTHORIZED"},
      {"lower-case scheme",
       {.authorization = "bearer " + std::string(kToken)},
       false,
       401,
       "UNAUTHORIZED"},
      // (Trailing white space never arrives: the HTTP parser strips it from every value.)
      {"token plus one more byte", {.authorization = good + "x"}, false, 401, "UNAUTHORIZED"},
      {"wrong token, malformed body", {.authorization = "Bearer nope"}, true, 401, "UNAUTHORIZED"},
      {"malformed body, no user", {.user = std::nullopt}, true, 400, "INVALID_REQUEST"},
      {"no user", {.user = std::nullopt}, false, 401, "USER_REQUIRED"},
      {"scheme alone", {.user = "Bearer "}, false, 401, "USER_REQUIRED"},
      {"lower-case user scheme", {.user = "bearer alice"}, false, 401, "USER_REQUIRED"},
      {"user over 16384 bytes",
       {.user = "Bearer " + Repeat('a', 16378)},
       false,
       401,
       "USER_REQUIRED"},
  };
  for (const EndpointCase& endpoint : AllEndpoints()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(endpoint.path) + ": " + c.name);
      const Reply r = Post(endpoint.path, c.malformed_body ? "{" : endpoint.body, c.headers);
      EXPECT_EQ(r.status, c.status) << r;
      EXPECT_EQ(r.Code(), c.code);
    }
  }
  // Looked at after the whole table, so no row on any of the four endpoints may have led to a
  // lookup or a platform call.
  EXPECT_EQ(mgmt_->RequestCount(), 0u);
  EXPECT_EQ(PlatformRequests(), 0u);
}

TEST_F(ManagementTest, UserCredentialOfEightToSixteenKiBytesIsForwardedAsReceived) {
  // The two ends of the allowed range: "Bearer x" is 8 bytes and 7 + 16377 is 16384.
  for (const std::string& user : {std::string("Bearer x"), "Bearer " + Repeat('u', 16377)}) {
    SCOPED_TRACE(user.size());
    mgmt_->ClearRequests();
    // The backend does not know these users: its refusal shows the check let them through.
    const Reply r = Post(kDevicesPath, ListingBody("xiaodu"), {.user = user});
    EXPECT_EQ(r.status, 401) << r;
    // The code shows who refused. The module's own check answers USER_REQUIRED with the same
    // status 401, while FORBIDDEN stands for the backend's 401.
    EXPECT_EQ(r.Code(), "FORBIDDEN");
    const auto requests = mgmt_->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].HeaderValue("Authorization"), user);
  }
}

TEST_F(ManagementTest, WrongTokenIsRefusedBeforeTheBodyArrives) {
  // An ordinary client would send its body along. The raw connection announces 500 bytes and sends
  // none, so a handler that read the body before checking the token would still be waiting when
  // the 5 seconds are over.
  web::testing::RawConn conn(server_->Port());
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.Send(std::string("POST ") + kActionsPath +
                        " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer wrong\r\n"
                        "Content-Type: application/json\r\nContent-Length: 500\r\n\r\n"));
  const auto answer = conn.Read(false, 5s);
  ASSERT_TRUE(answer) << "the refusal waited for a body that never came";
  EXPECT_EQ(answer->status, 401);
  EXPECT_EQ(answer->body, "{\"error\":\"UNAUTHORIZED\"}\n");
}

TEST_F(ManagementTest, LookupsCarryOnlyTheUserCredentialWhichNeverReachesAPlatform) {
  ASSERT_EQ(Post(kDevicesPath, ListingBody("xiaodu")).status, 200);
  ASSERT_EQ(Post(kDetailPath, DetailBody(XiaoduDevice())).status, 200);
  ASSERT_EQ(Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "r-1")).status, 200);
  const auto requests = mgmt_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  // A listing is authorised by the project lookup, which is sent with page=1&per_page=1 whatever
  // page the caller wants. Detail and action both ask for the single association.
  const char* targets[] = {"/api/v1/hotels/h1/voice-management/xiaodu?page=1&per_page=1",
                           "/api/v1/hotels/h1/voice-management/xiaodu/associations/as-xd",
                           "/api/v1/hotels/h1/voice-management/xiaodu/associations/as-xd"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].target, targets[i]);
    // What arrived as X-User-Authorization leaves as Authorization. The internal token, which
    // arrived under that name, must not travel on to the backend.
    EXPECT_EQ(requests[i].HeaderValue("Authorization"), kAlice);
    EXPECT_FALSE(requests[i].HasHeader("X-User-Authorization"));
    EXPECT_TRUE(requests[i].body.empty());
  }
  // Without this the loop below would pass over an empty list and check nothing.
  ASSERT_GT(xiaodu_->RequestCount(), 0u);
  for (const auto& r : xiaodu_->Requests()) {
    EXPECT_EQ(r.target.find("alice"), std::string::npos);
    EXPECT_EQ(r.body.find("alice"), std::string::npos);
    for (const auto& h : r.headers) EXPECT_EQ(h.value.find("alice"), std::string::npos) << h.name;
  }
}

TEST_F(ManagementTest, FifthConcurrentRequestIsBusyWithoutWaiting) {
  // The delay keeps four lookups open while the fifth request is made. It has to stay below
  // kAuthorityTimeout, 6 seconds, because the four are still expected to end with 200.
  mgmt_->SetFault(mgmt::Endpoint::kProject, {.delay = 2500ms});
  std::vector<std::future<Reply>> slow;
  for (int i = 0; i < kSlots; ++i) {
    // Without std::launch::async the calls could be put off until get(), and the slots would never
    // be taken at the same time.
    slow.push_back(std::async(std::launch::async,
                              [this] { return Post(kDevicesPath, ListingBody("xiaodu")); }));
  }
  // Four requests seen by the backend mean that four slots are taken. Sending the fifth earlier
  // could let it overtake one of them.
  ASSERT_TRUE(mgmt_->server().WaitForRequests(kSlots, 5s));
  const Reply busy = Post(kDetailPath, DetailBody(XiaoduDevice()));
  EXPECT_EQ(busy.status, 429) << busy;
  EXPECT_EQ(busy.Code(), "BUSY");
  // Refused without asking anyone, while the four were still waiting on the backend.
  EXPECT_EQ(mgmt_->RequestCount(), static_cast<std::size_t>(kSlots));
  for (auto& f : slow) EXPECT_EQ(f.get().status, 200);
  mgmt_->ClearFaults();
  // The slots have to be free again once their requests are answered; a slot that was kept would
  // show here as BUSY.
  EXPECT_EQ(Post(kDetailPath, DetailBody(XiaoduDevice())).status, 200);
}

// --- Body rules ---

struct BodyCase {
  const char* name;
  const char* path;
  std::string body;
  int status;  // 400, or what a body that passes the checks ends with
};

TEST_F(ManagementTest, BodyRulesPerEndpoint) {
  const std::string listing = ListingBody("xiaodu");
  // Member names are matched without regard to case, so "rooms" and "Rooms" are one member given
  // twice. The body is refused instead of letting one of the lists win.
  const std::string rooms_dup =
      R"({"hotel_id":"h1","revision":3,"request_id":"r-dup","rooms":["8101"],"Rooms":["8102"]})";
  // hundred_rooms receives "9100" to "9199". too_many_rooms receives "9200" and then those
  // hundred, so it holds 101 different names and can be refused for the count alone, not for a
  // repeated room.
  std::vector<std::string> hundred_rooms, too_many_rooms;
  for (int i = 0; i < 101; ++i) {
    (i < 100 ? hundred_rooms : too_many_rooms).push_back("9" + std::to_string(100 + i));
  }
  too_many_rooms.insert(too_many_rooms.end(), hundred_rooms.begin(), hundred_rooms.end());
  // Both size rows use this body and request id. The one of 16385 bytes is refused without a
  // record, so the one of 16384 bytes is carried out and does not conflict. "action unknown
  // member" cuts the closing brace off this text to add one more member.
  const std::string action = ActionBody(XiaoduDevice(), "deviceSync", "r-size");

  // Limits are tested on both sides: 4096 and 4097 bytes for a listing, 32768 and 32769 for rooms,
  // 16384 and 16385 for an action, 200 and 201 for a room name. A row that passes the body checks
  // goes on through lookup and platform with the fixture's grants.
  const BodyCase cases[] = {
      // Listing: at most 4,096 bytes, one object, the four members only.
      {"listing extra member", kDevicesPath,
       R"({"hotel_id":"h1","provider":"xiaodu","page":1,"extra":1})", 400},
      {"listing two objects", kDevicesPath, listing + listing, 400},
      {"listing top-level array", kDevicesPath, "[" + listing + "]", 400},
      {"listing top-level null", kDevicesPath, "null", 400},
      {"listing of 4097 bytes", kDevicesPath, Padded(listing, 4097), 400},
      {"listing of 4096 bytes", kDevicesPath, Padded(listing, 4096), 200},
      {"listing names matched without case", kDevicesPath,
       R"({"HOTEL_ID":"h1","Provider":"xiaodu","page":1})", 200},
      {"page 0", kDevicesPath, ListingBody("xiaodu", "", 0), 400},
      {"page 10001", kDevicesPath, ListingBody("xiaodu", "", 10001), 400},
      {"page 10000", kDevicesPath, ListingBody("xiaodu", "", 10000), 200},
      {"page as text", kDevicesPath, R"({"hotel_id":"h1","provider":"xiaodu","page":"1"})", 400},
      {"page with a fraction", kDevicesPath, R"({"hotel_id":"h1","provider":"xiaodu","page":1.0})",
       400},
      {"no page", kDevicesPath, R"({"hotel_id":"h1","provider":"xiaodu"})", 400},
      {"room of 201 bytes", kDevicesPath, ListingBody("xiaodu", Repeat('r', 201)), 400},
      {"room of 200 bytes", kDevicesPath, ListingBody("xiaodu", Repeat('r', 200)), 200},
      {"provider huawei", kDevicesPath, ListingBody("huawei"), 400},
      {"provider in capitals", kDevicesPath, ListingBody("XIAODU"), 400},
      {"hotel id of 65", kDevicesPath,
       R"({"hotel_id":")" + Repeat('h', 65) + R"(","provider":"xiaodu","page":1})", 400},
      // 64 characters pass; the backend knows no such hotel for this user.
      {"hotel id of 64", kDevicesPath,
       R"({"hotel_id":")" + Repeat('h', 64) + R"(","provider":"xiaodu","page":1})", 403},
      {"hotel id with a dot", kDevicesPath, R"({"hotel_id":"h.1","provider":"xiaodu","page":1})",
       400},
      // Detail.
      {"revision 0", kDetailPath, DetailBody(XiaoduDevice(), 0), 400},
      {"association id with a slash", kDetailPath,
       R"({"hotel_id":"h1","provider":"xiaodu","association_id":"a/b","revision":2})", 400},
      {"detail extra member", kDetailPath,
       R"({"hotel_id":"h1","provider":"xiaodu","association_id":"as-xd","revision":2,"x":0})", 400},
      {"detail of 4097 bytes", kDetailPath, Padded(DetailBody(XiaoduDevice()), 4097), 400},
      // Room creation: 1 to 100 rooms, at most 32,768 bytes, strict JSON.
      {"no rooms", kRoomsPath, RoomsBody("r-0", {}), 400},
      {"101 rooms", kRoomsPath, RoomsBody("r-101", too_many_rooms), 400},
      {"100 rooms", kRoomsPath, RoomsBody("r-100", hundred_rooms), 200},
      {"rooms revision 0", kRoomsPath, RoomsBody("r-rev", {"8101"}, 0), 400},
      {"request id of 65", kRoomsPath, RoomsBody(Repeat('q', 65)), 400},
      {"rooms of 32769 bytes", kRoomsPath, Padded(RoomsBody("r-big"), 32769), 400},
      {"rooms of 32768 bytes", kRoomsPath, Padded(RoomsBody("r-big"), 32768), 200},
      {"names equal but for case", kRoomsPath, rooms_dup, 400},
      {"rooms unknown member", kRoomsPath,
       R"({"hotel_id":"h1","revision":3,"request_id":"r-u","rooms":["8101"],"provider":"tmall"})",
       400},
      // Actions: allowed provider and operation pairs, at most 16,384 bytes.
      {"welcome for tmall", kActionsPath, ActionBody(TmallDevice(), "welcome", "r-w"), 400},
      {"PushWelcome for xiaodu", kActionsPath, ActionBody(XiaoduDevice(), "PushWelcome", "r-p"),
       400},
      {"SIP for xiaodu", kActionsPath, ActionBody(XiaoduDevice(), "SIP", "r-s"), 400},
      {"operation in lower case", kActionsPath, ActionBody(TCLDevice(), "sip", "r-l"), 400},
      {"no request id", kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", ""), 400},
      {"action revision 0", kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "r-0", "{}", 0),
       400},
      {"action of 16385 bytes", kActionsPath, Padded(action, 16385), 400},
      {"action of 16384 bytes", kActionsPath, Padded(action, 16384), 200},
      {"action unknown member", kActionsPath,
       action.substr(0, action.size() - 1) + R"(,"device_id":"d"})", 400},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r;
    if (c.status == 400) {
      EXPECT_EQ(r.Code(), "INVALID_REQUEST");
    }
  }
}

// --- Device listing ---

struct FaultCase {
  // The same table type serves listing, detail, rooms and actions because they translate one
  // backend answer differently: a 404 becomes 502 for a listing, stays 404 for a detail and
  // becomes 403 for an action.
  const char* name;
  mgmt::Fault fault;
  int status;
  const char* code;  // "" for a success
};

TEST_F(ManagementTest, ListingMapsEveryAuthorityAnswer) {
  // The backend's 401 and 403 keep their status; no answer, another status or an answer over 1 MiB
  // (1048577 is one byte more) counts as unavailable. A 200 that cannot be read is
  // AUTHORITY_INVALID. A readable answer without a project is 409, and one about another hotel or
  // provider is 403.
  const FaultCase cases[] = {
      {"no answer", {.cut = true}, 502, "AUTHORITY_UNAVAILABLE"},
      {"401", {.status = 401}, 401, "FORBIDDEN"},
      {"403", {.status = 403}, 403, "FORBIDDEN"},
      {"404", {.status = 404}, 502, "AUTHORITY_UNAVAILABLE"},
      {"409", {.status = 409}, 502, "AUTHORITY_UNAVAILABLE"},
      {"500", {.status = 500}, 502, "AUTHORITY_UNAVAILABLE"},
      {"201", {.body = "{}", .status = 201}, 502, "AUTHORITY_UNAVAILABLE"},
      {"over 1 MiB", {.body_size = 1048577}, 502, "AUTHORITY_UNAVAILABLE"},
      {"not JSON", {.body = R"({"data":)"}, 502, "AUTHORITY_INVALID"},
      {"a member of the wrong kind",
       {.body = R"({"data":{"association":{"can_manage":"yes"}}})"},
       502,
       "AUTHORITY_INVALID"},
      {"project null", {.edit = SetIn("", "project", Value())}, 409, "PROJECT_NOT_LINKED"},
      {"project absent", {.edit = Drop("project")}, 409, "PROJECT_NOT_LINKED"},
      {"no data at all", {.body = "{}"}, 409, "PROJECT_NOT_LINKED"},
      {"another provider", {.edit = SetIn("project", "provider", "tcl")}, 403, "TARGET_MISMATCH"},
      {"another hotel", {.edit = SetIn("project", "hotel_id", "h2")}, 403, "TARGET_MISMATCH"},
      {"empty project id", {.edit = SetIn("project", "project_id", "")}, 403, "TARGET_MISMATCH"},
      // Seeing is enough to list.
      {"cannot manage", {.edit = SetIn("", "can_manage", false)}, 200, ""},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    mgmt_->SetFault(mgmt::Endpoint::kProject, c.fault);
    // Cleared for each row, so the count checked below belongs to this request alone.
    xiaodu_->ClearRequests();
    const Reply r = Post(kDevicesPath, ListingBody("xiaodu"));
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.Code(), c.code);
    if (c.status != 200) {
      EXPECT_EQ(xiaodu_->RequestCount(), 0u);
    }
  }
}

TEST_F(ManagementTest, RedirectOfTheBackendIsNotFollowed) {
  // Followed, the redirect would lead to an answer that lets the listing through.
  mgmt_->SetFault(mgmt::Endpoint::kProject,
                  {.redirect = mgmt_->BaseURL() +
                               "/api/v1/hotels/h1/voice-management/xiaodu/associations/as-xd"});
  const Reply r = Post(kDevicesPath, ListingBody("xiaodu"));
  EXPECT_EQ(r.status, 502) << r;
  EXPECT_EQ(r.Code(), "AUTHORITY_UNAVAILABLE");
  // The redirect leads back to this same fake, so following it would have shown up as a second
  // request.
  EXPECT_EQ(mgmt_->RequestCount(), 1u);
}

TEST_F(ManagementTest, ListsEachProvidersDevices) {
  // Xiaodu lists the whole shop. The room sent here matches neither device, yet both are expected
  // back.
  const Reply xd = Post(kDevicesPath, ListingBody("xiaodu", "ignored-room"));
  ASSERT_EQ(xd.status, 200) << xd;
  // Compared byte for byte, which pins the order of members, an unknown online state given as
  // null, an empty mac left out and the final newline.
  EXPECT_EQ(xd.body,
            R"({"data":{"devices":[{"identity":"cuid-1","room":"101","mac":"aa:01","online":null},)"
            R"({"identity":"cuid-2","room":"102","online":null}],"has_more":false},)"
            R"("queried_at":"2025-03-01T08:30:00Z"})"
            "\n");

  const Reply tc = Post(kDevicesPath, ListingBody("tcl"));
  ASSERT_EQ(tc.status, 200) << tc;
  const Value* tcl_devices = tc.At({"data", "devices"});
  ASSERT_TRUE(tcl_devices && tcl_devices->items().size() == 1) << tc;
  EXPECT_EQ(tcl_devices->items()[0].Find("identity")->AsString(), "tcl-cuid-1");

  // Tmall is listed by room: the room of the body and the hotel id from the backend's project
  // become the parameters of the platform call, of which there must be exactly one.
  const Reply tm = Post(kDevicesPath, ListingBody("tmall", "8001"));
  ASSERT_EQ(tm.status, 200) << tm;
  const Value* tm_devices = tm.At({"data", "devices"});
  ASSERT_TRUE(tm_devices && tm_devices->items().size() == 1) << tm;
  EXPECT_EQ(tm_devices->items()[0].Find("identity")->AsString(), "SN1");
  const auto calls = ali_->Calls(ali::Op::kGetHotelRoomDevice);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].params.at("HotelId"), kAliHotel);
  EXPECT_EQ(calls[0].params.at("RoomNo"), "8001");
}

TEST_F(ManagementTest, EmptyListingIsAnEmptyList) {
  // Replaces the two devices that SetUp put into the shop.
  xiaodu_->SetShop(kShop, {});
  const Reply r = Post(kDevicesPath, ListingBody("xiaodu"));
  ASSERT_EQ(r.status, 200) << r;
  // The list has to be [] and not null or absent. The comparison ends before the time stamp.
  EXPECT_TRUE(r.body.starts_with(R"({"data":{"devices":[],"has_more":false},)")) << r;
}

TEST_F(ManagementTest, ProviderRefusalsOfTheListingAreQueryFailures) {
  // Bob gets the project with the non-numeric id, so Alice's grant stays intact for the last check
  // of this test.
  mgmt_->GrantProject(
      kBob, kHotel, "xiaodu",
      {.can_manage = true,
       .project = mgmt::Project{.hotel_id = kHotel, .provider = "xiaodu", .project_id = "shop-x"}});
  struct Case {
    const char* name;
    std::string body;
    const char* user;
  };
  const Case cases[] = {
      {"tmall without a room", ListingBody("tmall"), kAlice},
      {"tmall beyond page 1", ListingBody("tmall", "8001", 2), kAlice},
      {"xiaodu shop id not a number", ListingBody("xiaodu"), kBob},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(kDevicesPath, c.body, {.user = std::string(c.user)});
    EXPECT_EQ(r.status, 502) << r;
    EXPECT_EQ(r.Code(), "PROVIDER_QUERY_FAILED");
  }
  // The table above holds requests the provider's client cannot serve. Here the platform itself
  // fails, and the caller sees the same code.
  xiaodu_->SetFault(pf::Xiaodu::Endpoint::kShopInfo, {.status = 500});
  EXPECT_EQ(Post(kDevicesPath, ListingBody("xiaodu")).Code(), "PROVIDER_QUERY_FAILED");
}

TEST_F(ManagementTest, ProviderWithoutClientIsNotConfigured) {
  // Only Tmall could be built.
  Serve({{"tmall", readers_.at("tmall")}, {"xiaodu", nullptr}}, {});
  // Xiaodu is in the map with a null client and TCL is not in it at all; both have to be answered
  // alike.
  for (const char* provider : {"xiaodu", "tcl"}) {
    SCOPED_TRACE(provider);
    mgmt_->ClearRequests();
    const Reply r = Post(kDevicesPath, ListingBody(provider));
    EXPECT_EQ(r.status, 503) << r;
    EXPECT_EQ(r.Code(), "PROVIDER_NOT_CONFIGURED");
    // The backend is asked before the client is looked for, so the missing client is reported only
    // to a user whose lookup went through.
    EXPECT_EQ(mgmt_->RequestCount(), 1u);
  }
  EXPECT_EQ(Post(kDevicesPath, ListingBody("tmall", "8001")).status, 200);
}

// --- Device detail ---

// Association answers about something other than what was asked, which neither detail nor
// action may act on.
void AppendForeignAssociations(std::vector<FaultCase>& cases) {
  // Each edit makes one part of the answer disagree with a request for XiaoduDevice, which is why
  // "tmall" serves as the wrong provider. Both callers expect the same 403 for these rows.
  const std::pair<const char*, std::function<void(Value&)>> edits[] = {
      {"project of another hotel", SetIn("project", "hotel_id", "h2")},
      {"project of another provider", SetIn("project", "provider", "tmall")},
      {"empty project id", SetIn("project", "project_id", "")},
      {"no project", SetIn("", "project", Value())},
      {"another association", SetIn("device", "id", "as-other")},
      {"device of another hotel", SetIn("device", "hotel_id", "h2")},
      {"device of another provider", SetIn("device", "provider", "tmall")},
      {"no identity", SetIn("device", "identity", "")},
      {"no device", Drop("device")},
  };
  for (const auto& [name, edit] : edits) {
    // `name` points to a string literal and so stays good after the local array is gone, while the
    // edit is copied into the row.
    cases.push_back({name, {.edit = edit}, 403, "TARGET_NOT_AUTHORIZED"});
  }
}

TEST_F(ManagementTest, DetailMapsEveryAuthorityAnswer) {
  // Unlike a listing, a detail passes the backend's 404 and 409 on with their status. Revision 2
  // is asked for by default, so an answer with revision 3 is ASSOCIATION_CHANGED.
  std::vector<FaultCase> cases = {
      {"no answer", {.cut = true}, 502, "AUTHORITY_UNAVAILABLE"},
      {"401", {.status = 401}, 401, "TARGET_NOT_AUTHORIZED"},
      {"403", {.status = 403}, 403, "TARGET_NOT_AUTHORIZED"},
      {"404", {.status = 404}, 404, "TARGET_NOT_AUTHORIZED"},
      {"409", {.status = 409}, 409, "TARGET_NOT_AUTHORIZED"},
      {"500", {.status = 500}, 502, "AUTHORITY_UNAVAILABLE"},
      {"redirect", {.redirect = "http://127.0.0.1:1/"}, 502, "AUTHORITY_UNAVAILABLE"},
      {"not JSON", {.body = "{"}, 502, "AUTHORITY_INVALID"},
      {"newer revision", {.edit = SetIn("device", "revision", 3)}, 409, "ASSOCIATION_CHANGED"},
      // Reading needs no right to manage.
      {"cannot manage", {.edit = SetIn("", "can_manage", false)}, 200, ""},
  };
  AppendForeignAssociations(cases);
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    mgmt_->SetFault(mgmt::Endpoint::kAssociation, c.fault);
    xiaodu_->ClearRequests();
    const Reply r = Post(kDetailPath, DetailBody(XiaoduDevice()));
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.Code(), c.code);
    if (c.status != 200) {
      EXPECT_EQ(xiaodu_->RequestCount(), 0u);
    }
  }
  // From here the fake answers by its own grants again, so the 404 below is a real lookup of an id
  // it does not hold.
  mgmt_->ClearFaults();
  // An association the backend does not hold for this user.
  mgmt::Device unknown = XiaoduDevice();
  unknown.id = "as-none";
  const Reply r = Post(kDetailPath, DetailBody(unknown));
  EXPECT_EQ(r.status, 404) << r;
  EXPECT_EQ(r.Code(), "TARGET_NOT_AUTHORIZED");
}

TEST_F(ManagementTest, DetailOfEachProvider) {
  const Reply xd = Post(kDetailPath, DetailBody(XiaoduDevice()));
  ASSERT_EQ(xd.status, 200) << xd;
  const Value* data = xd.At({"data"});
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Find("identity")->AsString(), "cuid-1");
  EXPECT_EQ(data->Find("room")->AsString(), "101");
  EXPECT_TRUE(data->Find("muted")->AsBool());
  EXPECT_EQ(data->Find("language")->AsString(), "zh");
  // The answer consists of "data" alone; there is no "queried_at" as in a listing.
  EXPECT_EQ(xd.json.members().size(), 1u) << xd;

  for (const mgmt::Device& d : {TCLDevice(), TmallDevice()}) {
    SCOPED_TRACE(d.provider);
    const Reply r = Post(kDetailPath, DetailBody(d));
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.At({"data", "identity"})->AsString(), d.identity);
    EXPECT_EQ(r.At({"data", "room"})->AsString(), d.vendor_room);
  }
}

TEST_F(ManagementTest, DetailNeedsAReaderThatReadsDetails) {
  // No reader at all and a reader that cannot read details give the same code. It differs from the
  // PROVIDER_NOT_CONFIGURED that the other endpoints use for a provider without a client.
  for (const Readers& readers : {Readers{}, Readers{{"xiaodu", std::make_shared<ListOnly>()}}}) {
    SCOPED_TRACE(readers.size());
    Serve(readers, senders_);
    const Reply r = Post(kDetailPath, DetailBody(XiaoduDevice()));
    EXPECT_EQ(r.status, 503) << r;
    EXPECT_EQ(r.Code(), "DETAIL_NOT_AVAILABLE");
  }
}

TEST_F(ManagementTest, DetailAboutAnotherDeviceOrRoomIsAScopeMismatch) {
  // Each row is right in one half and wrong in the other. Room "1010" begins with the expected
  // "101", so a comparison by prefix would let it through.
  for (const Detail& stray : {Detail{.Identity = "cuid-9", .Room = "101"},
                              Detail{.Identity = "cuid-1", .Room = "1010"}}) {
    SCOPED_TRACE(stray.Identity + "/" + stray.Room);
    Serve({{"xiaodu", std::make_shared<StrayDetail>(stray)}}, senders_);
    const Reply r = Post(kDetailPath, DetailBody(XiaoduDevice()));
    EXPECT_EQ(r.status, 502) << r;
    EXPECT_EQ(r.Code(), "PROVIDER_SCOPE_MISMATCH");
  }
  // The real client refuses a device found in another room itself.
  Serve(readers_, senders_);
  mgmt::Device moved = XiaoduDevice();
  // The platform has cuid-1 in room 101, so the association now names a room where the device is
  // not. The grant below uses the same association id and takes the place of the one from SetUp.
  moved.vendor_room = "999";
  mgmt_->GrantAssociation(kAlice,
                          {.can_manage = true, .project = ProjectOf("xiaodu"), .device = moved});
  const Reply r = Post(kDetailPath, DetailBody(moved));
  EXPECT_EQ(r.status, 502) << r;
  // The code tells who noticed: a refusal by the client arrives as a failed query, the module's
  // own comparison as PROVIDER_SCOPE_MISMATCH.
  EXPECT_EQ(r.Code(), "PROVIDER_QUERY_FAILED");
}

// --- Tmall room creation ---

TEST_F(ManagementTest, RoomCreationIsCarriedOutOnceAndReplayed) {
  const std::string body = RoomsBody("rooms-1", {"8101", "8102"});
  const Reply first = Post(kRoomsPath, body);
  ASSERT_EQ(first.status, 200) << first;
  EXPECT_EQ(first.body,
            R"({"data":{"accepted":true,"request_id":"fake-request-1"},"outcome":"accepted",)"
            R"("scope":"hotel"})"
            "\n");
  // "8001" was there from SetUp; the other two come from this request.
  EXPECT_THAT(ali_->Rooms(kAliHotel), testing::ElementsAre("8001", "8101", "8102"));
  const auto added = ali_->Calls(ali::Op::kBatchAddHotelRoom);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].params.at("HotelId"), kAliHotel);

  const Reply again = Post(kRoomsPath, body);
  // The stored data and outcome come back, the platform's request id included. A replay says
  // "replayed" and carries no "scope".
  ASSERT_EQ(again.status, 200) << again;
  EXPECT_EQ(again.body,
            R"({"data":{"accepted":true,"request_id":"fake-request-1"},"outcome":"accepted",)"
            R"("replayed":true})"
            "\n");
  // Another body under the same id, even one that differs only in white space.
  const Reply changed = Post(kRoomsPath, " " + body);
  EXPECT_EQ(changed.status, 409) << changed;
  EXPECT_EQ(changed.Code(), "ACTION_CONFLICT");
  // Three posts and still one platform call: neither the replay nor the conflict reached Tmall.
  EXPECT_EQ(ali_->Calls(ali::Op::kBatchAddHotelRoom).size(), 1u);
}

// One audit record per carried-out or replayed change, naming the user only by a short
// digest of the credential; refusals and conflicts leave none.
TEST_F(ManagementTest, AuditRecordsChangesWithoutTheCredential) {
  testsupport::LogCapture log;
  // The counters belong to the whole process and already hold what earlier tests added, so only
  // the difference from this page is compared below.
  const std::string page_before = platform::metrics::Render();
  const std::string action = ActionBody(XiaoduDevice(), "deviceSync", "audit-a");
  ASSERT_EQ(Post(kActionsPath, action).status, 200);
  // The caller's request id stays "audit-a" while the front's id changes, which lets the record of
  // the replay be told from the first one.
  request_id_ = "00000000000000000000000000000002";
  ASSERT_EQ(Post(kActionsPath, action).status, 200);
  // The same caller id with another operation is a conflict. The next request has an id of its own
  // but asks for revision 9 where the association has 2. Both end with 409 and leave no audit
  // record.
  EXPECT_EQ(Post(kActionsPath, ActionBody(XiaoduDevice(), "reset", "audit-a")).status, 409);
  EXPECT_EQ(Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "audit-b", "{}", 9)).status,
            409);
  request_id_ = "00000000000000000000000000000003";
  // Bob has no grant yet, so this is refused and not recorded. After the grant the same body is
  // handled, and the leading space in the room name makes the client reject it; a rejected outcome
  // is still audited.
  ASSERT_EQ(Post(kRoomsPath, RoomsBody("audit-r", {" 8109"}), {.user = std::string(kBob)}).status,
            403);
  mgmt_->GrantProject(kBob, kHotel, "tmall", {.can_manage = true, .project = ProjectOf("tmall")});
  ASSERT_EQ(Post(kRoomsPath, RoomsBody("audit-r", {" 8109"}), {.user = std::string(kBob)}).status,
            200);

  const std::vector<std::string> records = log.Records("voice management action");
  ASSERT_EQ(records.size(), 3u);
  // The digest is the first 16 hex digits of the SHA-256 of the whole header value, "Bearer "
  // included.
  const std::string alice = platform::crypto::SHA256Hex(kAlice).substr(0, 16);
  const std::string bob = platform::crypto::SHA256Hex(kBob).substr(0, 16);
  struct Want {
    std::string operation, provider, association_id, caller_request_id, user_digest, outcome,
        deliveries, replayed, request_id;
  } wants[] = {
      {"deviceSync", "xiaodu", "as-xd", "audit-a", alice, "accepted", "0:accepted", "false",
       "00000000000000000000000000000001"},
      {"deviceSync", "xiaodu", "as-xd", "audit-a", alice, "accepted", "0:accepted", "true",
       "00000000000000000000000000000002"},
      {"CreateRooms", "tmall", "", "audit-r", bob, "rejected", "", "false",
       "00000000000000000000000000000003"},
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(records[i]);
    // Indexing the map gives "" for a field that is not there, so the empty association id and
    // deliveries of the room creation also match an absent field.
    std::map<std::string, std::string> f = testsupport::LogFields(records[i]);
    const Want& w = wants[i];
    EXPECT_EQ(f["level"], "INFO");
    EXPECT_EQ(f["hotel_id"], kHotel);
    EXPECT_EQ(f["operation"], w.operation);
    EXPECT_EQ(f["provider"], w.provider);
    EXPECT_EQ(f["association_id"], w.association_id);
    EXPECT_EQ(f["caller_request_id"], w.caller_request_id);
    EXPECT_EQ(f["user_digest"], w.user_digest);
    EXPECT_EQ(f["outcome"], w.outcome);
    EXPECT_EQ(f["deliveries"], w.deliveries);
    EXPECT_EQ(f["replayed"], w.replayed);
    EXPECT_EQ(f["request_id"], w.request_id);
  }
  // Goes through all captured lines, not just the audit records, since the lookups and platform
  // calls may log as well.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find("credential"), std::string::npos) << line;
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }

  // The backend is asked even for a replay or a conflict. Of the six requests above, the first
  // action, its replay, the conflict, the wrong revision and Bob's second attempt get a 2xx
  // lookup, which makes 5; Bob's first attempt is the one 4xx. Just the first action reaches
  // Xiaodu, hence one delivery.
  EXPECT_EQ(
      testsupport::MetricDeltaMismatches(
          page_before, platform::metrics::Render(),
          {
              {R"(kavel_outbound_deliveries_total{outcome="accepted",provider="xiaodu"})", 1},
              {R"(kavel_idempotency_events_total{event="replay",store="voice_management"})", 1},
              {R"(kavel_idempotency_events_total{event="conflict",store="voice_management"})", 1},
              {R"(kavel_upstream_calls_total{status_class="2xx",target="management"})", 5},
              {R"(kavel_upstream_calls_total{status_class="4xx",target="management"})", 1},
          }),
      "");
}

TEST_F(ManagementTest, RoomTheTmallClientRefusesIsARejectedOutcome) {
  // The leading space is what the client refuses. The request as such was handled, so the status
  // is 200 and the refusal is told by "outcome".
  const Reply r = Post(kRoomsPath, RoomsBody("rooms-space", {" 8103"}));
  ASSERT_EQ(r.status, 200) << r;
  EXPECT_EQ(r.At({"outcome"})->AsString(), "rejected");
  EXPECT_EQ(r.At({"scope"})->AsString(), "hotel");
  EXPECT_FALSE(r.At({"data", "accepted"})->AsBool());
  // Refused before the platform was asked: nothing is remembered, so the retry is refused
  // afresh rather than replayed.
  const Reply again = Post(kRoomsPath, RoomsBody("rooms-space", {" 8103"}));
  EXPECT_EQ(again.body, r.body);
  EXPECT_EQ(ali_->RequestCount(), 0u);
}

TEST_F(ManagementTest, RoomCreationOutcomeFollowsTheKindOfFailure) {
  struct Case {
    const char* name;
    core::Result<voice::Result> result;
    const char* outcome;
  };
  // "rejected" is for errors which say that nothing was carried out. A deadline, an unknown result
  // or a success not marked as accepted gives "unknown", and when an unknown and an invalid error
  // are joined, "unknown" wins.
  const Case cases[] = {
      {"accepted", voice::Result{.Accepted = true}, "accepted"},
      {"no error yet not accepted", voice::Result{.Accepted = false}, "unknown"},
      {"invalid", voice::ErrInvalidRequest, "rejected"},
      {"not configured", voice::ErrNotConfigured, "rejected"},
      {"refused", voice::ErrProviderRejected, "rejected"},
      // Only actions count an unsupported operation as refused.
      {"unsupported", voice::ErrUnsupportedOperation, "unknown"},
      {"result unknown", voice::ErrResultUnknown, "unknown"},
      {"deadline", core::DeadlineExceeded, "unknown"},
      {"unknown and invalid at once", core::Join(voice::ErrResultUnknown, voice::ErrInvalidRequest),
       "unknown"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve({{"tmall", std::make_shared<ScriptedRooms>(c.result)}}, {});
    const Reply r = Post(kRoomsPath, RoomsBody("kind-" + std::to_string(n++)));
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.At({"outcome"})->AsString(), c.outcome);
    // A failed result holds no value, so it is tested before Accepted is read; "accepted" in the
    // data is then expected to be false.
    EXPECT_EQ(r.At({"data", "accepted"})->AsBool(), c.result && c.result->Accepted);
  }
}

TEST_F(ManagementTest, RoomCreationNeedsTheRightToManageTheTmallProject) {
  // Changes are stricter than reads: an unreachable backend, a 401, a 404 and a 500 all end as
  // 403, because the right to manage was not confirmed. An unreadable answer and a newer project
  // revision (4 where 3 was sent) keep codes of their own.
  const FaultCase cases[] = {
      {"no answer", {.cut = true}, 403, "TARGET_NOT_AUTHORIZED"},
      {"401", {.status = 401}, 403, "TARGET_NOT_AUTHORIZED"},
      {"404", {.status = 404}, 403, "TARGET_NOT_AUTHORIZED"},
      {"500", {.status = 500}, 403, "TARGET_NOT_AUTHORIZED"},
      {"redirect", {.redirect = "http://127.0.0.1:1/"}, 403, "TARGET_NOT_AUTHORIZED"},
      {"not JSON", {.body = "[1,"}, 502, "AUTHORITY_INVALID"},
      {"cannot manage", {.edit = SetIn("", "can_manage", false)}, 403, "TARGET_NOT_AUTHORIZED"},
      {"no project", {.edit = SetIn("", "project", Value())}, 403, "TARGET_NOT_AUTHORIZED"},
      {"another hotel", {.edit = SetIn("project", "hotel_id", "h2")}, 403, "TARGET_NOT_AUTHORIZED"},
      {"another provider",
       {.edit = SetIn("project", "provider", "xiaodu")},
       403,
       "TARGET_NOT_AUTHORIZED"},
      {"empty project id",
       {.edit = SetIn("project", "project_id", "")},
       403,
       "TARGET_NOT_AUTHORIZED"},
      {"project moved on", {.edit = SetIn("project", "revision", 4)}, 409, "ASSOCIATION_CHANGED"},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    mgmt_->SetFault(mgmt::Endpoint::kProject, c.fault);
    // The same id and body in each row, so a record left by any refusal would turn the last
    // request of this test into a replay.
    const Reply r = Post(kRoomsPath, RoomsBody("rooms-refused"));
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.Code(), c.code);
  }
  EXPECT_EQ(ali_->RequestCount(), 0u);
  // The lookup asked about the hotel's Tmall project.
  EXPECT_EQ(mgmt_->Requests().back().target,
            "/api/v1/hotels/h1/voice-management/tmall?page=1&per_page=1");

  // None of the refusals left a record: the same request id is now carried out.
  mgmt_->ClearFaults();
  const Reply r = Post(kRoomsPath, RoomsBody("rooms-refused"));
  ASSERT_EQ(r.status, 200) << r;
  EXPECT_EQ(r.At({"outcome"})->AsString(), "accepted");
  EXPECT_EQ(r.At({"replayed"}), nullptr);
}

TEST_F(ManagementTest, RoomCreationNeedsATmallClientThatCreatesRooms) {
  // Once there is no Tmall reader, once there is one that cannot create rooms. The senders are
  // complete both times, which shows that room creation depends on the reader.
  for (const Readers& readers : {Readers{{"xiaodu", readers_.at("xiaodu")}},
                                 Readers{{"tmall", std::make_shared<ListOnly>()}}}) {
    Serve(readers, senders_);
    const Reply r = Post(kRoomsPath, RoomsBody("rooms-nc"));
    EXPECT_EQ(r.status, 503) << r;
    EXPECT_EQ(r.Code(), "PROVIDER_NOT_CONFIGURED");
  }
}

// --- Management actions ---

TEST_F(ManagementTest, ActionsReachTheAssociatedDevice) {
  const Reply xd = Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "a-xd"));
  ASSERT_EQ(xd.status, 200) << xd;
  EXPECT_EQ(xd.body, R"({"data":{"accepted":true,"deliveries":[{"index":0,"outcome":"accepted"}]},)"
                     R"("outcome":"accepted","scope":"device"})"
                     "\n");
  const auto calls = xiaodu_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  // The caller named just the association "as-xd"; the cuid was filled in from the backend's
  // answer.
  EXPECT_EQ(calls[0].cuid, "cuid-1");
  EXPECT_EQ(calls[0].method, "deviceSync");

  const Reply tc = Post(kActionsPath, ActionBody(TCLDevice(), "SIP", "a-tcl"));
  ASSERT_EQ(tc.status, 200) << tc;
  EXPECT_EQ(tc.At({"outcome"})->AsString(), "accepted");
  const auto scenes = tcl_->Requests(pf::TCL::Endpoint::kSceneTrigger);
  ASSERT_EQ(scenes.size(), 1u);
  // The skill id of the association, which the caller did not send, travels as "botId".
  EXPECT_NE(scenes[0].body.find(R"("botId":"skill-1")"), std::string::npos) << scenes[0].body;
  EXPECT_NE(scenes[0].body.find(R"("cuid":"tcl-cuid-1")"), std::string::npos) << scenes[0].body;

  // Tmall is addressed by room: the project's hotel and the association's room.
  const Reply tm = Post(
      kActionsPath, ActionBody(TmallDevice(), "PushWelcome", "a-tm", R"({"WelcomeText":"hi"})"));
  ASSERT_EQ(tm.status, 200) << tm;
  EXPECT_EQ(tm.At({"outcome"})->AsString(), "accepted");
  // The scope depends on how the platform is addressed: "room" here, "device" for Xiaodu above.
  EXPECT_EQ(tm.At({"scope"})->AsString(), "room");
  const auto welcomes = ali_->Calls(ali::Op::kPushWelcome);
  ASSERT_EQ(welcomes.size(), 1u);
  EXPECT_EQ(welcomes[0].params.at("HotelId"), kAliHotel);
  EXPECT_EQ(welcomes[0].params.at("RoomNo"), "8001");
}

TEST_F(ManagementTest, OutcomesOfCarriedOutActions) {
  // The extra associations have ids of their own and leave the fixture's grants as they are. The
  // bodies carry id, provider and revision, while identity, room and skill reach the module
  // through these grants.
  mgmt::Device no_skill = TCLDevice();
  no_skill.id = "as-tcl-noskill";
  no_skill.skill_id = "";
  mgmt_->GrantAssociation(kAlice,
                          {.can_manage = true, .project = ProjectOf("tcl"), .device = no_skill});
  mgmt::Device refusing = XiaoduDevice();
  refusing.id = "as-xd-2";
  refusing.identity = "cuid-2";
  refusing.vendor_room = "102";
  mgmt_->GrantAssociation(kAlice,
                          {.can_manage = true, .project = ProjectOf("xiaodu"), .device = refusing});
  // Sends to cuid-2 are now turned down by the platform itself. It was asked, so this rejection is
  // remembered, unlike those decided before a send.
  xiaodu_->SetSendErrno("cuid-2", 9);

  struct Case {
    const char* name;
    std::string body;
    const char* outcome;
    // Whether the outcome is remembered: only once the platform was asked. A retry of one
    // refused before that is carried out (and refused) afresh.
    bool kept;
  };
  const Case cases[] = {
      {"xiaodu welcome without text", ActionBody(XiaoduDevice(), "welcome", "o-1", "{}"),
       "rejected", false},
      {"xiaodu reset without parameters", ActionBody(XiaoduDevice(), "reset", "o-2", std::nullopt),
       "rejected", false},
      {"tcl without skill", ActionBody(no_skill, "SLEEP", "o-3"), "rejected", false},
      {"platform says no", ActionBody(refusing, "deviceSync", "o-4"), "rejected", true},
      {"xiaodu reset", ActionBody(XiaoduDevice(), "reset", "o-5"), "accepted", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Post(kActionsPath, c.body);
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.At({"outcome"})->AsString(), c.outcome);
    // Taken after the first request and before the repeat, so a send caused by the repeat would
    // raise the count.
    const std::size_t sends = xiaodu_->Calls().size();
    const Reply again = Post(kActionsPath, c.body);
    ASSERT_EQ(again.status, 200) << again;
    EXPECT_EQ(again.At({"outcome"})->AsString(), c.outcome);
    if (c.kept) {
      EXPECT_TRUE(again.At({"replayed"})->AsBool()) << again;
    } else {
      // A remembered outcome would add "replayed" to the body, so equal bytes show that the
      // request was judged again from the start.
      EXPECT_EQ(again.body, r.body) << "answered as the first time";
    }
    EXPECT_EQ(xiaodu_->Calls().size(), sends) << "nothing sent again";
  }

  // An answer that never came may still have been acted on.
  xiaodu_->SetFault(pf::Xiaodu::Endpoint::kSend, {.cut = true});
  const std::string lost = ActionBody(XiaoduDevice(), "deviceSync", "o-lost");
  const Reply r = Post(kActionsPath, lost);
  ASSERT_EQ(r.status, 200) << r;
  // The send was cut off without an answer, so the module can say neither accepted nor rejected.
  // The outcome is kept, because sending again could carry the action out twice.
  EXPECT_EQ(r.At({"outcome"})->AsString(), "unknown");
  EXPECT_EQ(r.At({"data", "deliveries"})->items()[0].Find("outcome")->AsString(), "unknown");
  const std::size_t sends = xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).size();
  const Reply replay = Post(kActionsPath, lost);
  EXPECT_EQ(replay.At({"outcome"})->AsString(), "unknown");
  EXPECT_TRUE(replay.At({"replayed"})->AsBool());
  EXPECT_EQ(xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).size(), sends);
}

TEST_F(ManagementTest, ActionsNeedTheRightToManageTheAssociation) {
  // As with room creation, what the backend refuses or cannot answer ends as 403. Even its 409,
  // which a detail passes on, is no exception.
  std::vector<FaultCase> cases = {
      {"no answer", {.cut = true}, 403, "TARGET_NOT_AUTHORIZED"},
      {"401", {.status = 401}, 403, "TARGET_NOT_AUTHORIZED"},
      {"404", {.status = 404}, 403, "TARGET_NOT_AUTHORIZED"},
      {"409", {.status = 409}, 403, "TARGET_NOT_AUTHORIZED"},
      {"503", {.status = 503}, 403, "TARGET_NOT_AUTHORIZED"},
      {"not JSON", {.body = "nope"}, 502, "AUTHORITY_INVALID"},
      {"cannot manage", {.edit = SetIn("", "can_manage", false)}, 403, "TARGET_NOT_AUTHORIZED"},
      {"association moved on",
       {.edit = SetIn("device", "revision", 7)},
       409,
       "ASSOCIATION_CHANGED"},
  };
  AppendForeignAssociations(cases);
  // One request id for all the refusals and for the accepted request at the end, which would come
  // back as a replay if any of them had left a record.
  const std::string body = ActionBody(XiaoduDevice(), "deviceSync", "refused-1");
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    mgmt_->SetFault(mgmt::Endpoint::kAssociation, c.fault);
    const Reply r = Post(kActionsPath, body);
    EXPECT_EQ(r.status, c.status) << r;
    EXPECT_EQ(r.Code(), c.code);
  }
  // Another user of the backend, without this association.
  mgmt_->ClearFaults();
  // Makes Bob known to the backend without granting him anything.
  mgmt_->AddUser(kBob);
  const Reply bob = Post(kActionsPath, body, {.user = std::string(kBob)});
  EXPECT_EQ(bob.status, 403) << bob;
  EXPECT_EQ(bob.Code(), "TARGET_NOT_AUTHORIZED");
  EXPECT_EQ(PlatformRequests(), 0u);

  // Refusals leave no record behind.
  const Reply r = Post(kActionsPath, body);
  ASSERT_EQ(r.status, 200) << r;
  EXPECT_EQ(r.At({"replayed"}), nullptr);
}

TEST_F(ManagementTest, ActionWithoutSenderIsNotConfigured) {
  // The reader for Xiaodu is still there, so an action needs a sender even when the provider can
  // be read.
  Serve(readers_, {{"tcl", senders_.at("tcl")}});
  const Reply r = Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "nc-1"));
  EXPECT_EQ(r.status, 503) << r;
  EXPECT_EQ(r.Code(), "PROVIDER_NOT_CONFIGURED");
  EXPECT_EQ(PlatformRequests(), 0u);
}

// --- Counting each request id once ---

TEST_F(ManagementTest, RepeatWhileTheFirstIsRunningConflictsEvenPastItsExpiry) {
  // Leaves the send open long enough for both repeats below, and stays well within the request
  // deadline of 7 seconds.
  xiaodu_->SetFault(pf::Xiaodu::Endpoint::kSend, {.delay = 1500ms});
  const std::string body = ActionBody(XiaoduDevice(), "deviceSync", "slow-1");
  auto first = std::async(std::launch::async, [&] { return Post(kActionsPath, body); });
  // Waits at most 500 times 10 ms, 5 seconds, until the send has arrived. The record is begun
  // before the platform is asked, so the repeats are then sure to find it pending.
  for (int i = 0; i < 500 && xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).size(), 1u);
  const Reply during = Post(kActionsPath, body);
  EXPECT_EQ(during.status, 409) << during;
  EXPECT_EQ(during.Code(), "ACTION_CONFLICT");
  // A pending record is never swept, however old.
  clock_->Advance(kRecordTTL + 1min);
  EXPECT_EQ(Post(kActionsPath, body).Code(), "ACTION_CONFLICT");

  const Reply done = first.get();
  EXPECT_EQ(done.status, 200) << done;
  // Neither repeat sent anything, not even the one made 31 minutes later by the manual clock.
  EXPECT_EQ(xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).size(), 1u);
}

TEST_F(ManagementTest, RecordsAreKeptThirtyMinutesFromTheirFirstRequest) {
  const std::string body = ActionBody(XiaoduDevice(), "deviceSync", "aging-1");
  // Holds the first request open so that the clock can be moved while it is still running.
  xiaodu_->SetFault(pf::Xiaodu::Endpoint::kSend, {.delay = 500ms});
  auto first = std::async(std::launch::async, [&] { return Post(kActionsPath, body); });
  for (int i = 0; i < 500 && xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // The platform call itself takes 20 minutes of the record's life.
  clock_->Advance(20min);
  ASSERT_EQ(first.get().status, 200);
  // The later sends need no delay.
  xiaodu_->ClearFaults();

  // 20 + 10 minutes is exactly the 30 that a record is kept, so it is still replayed, and one
  // second more ends it. Were the age counted from the end of the first request, the record would
  // last another 20 minutes and the next check would fail.
  clock_->Advance(10min);
  EXPECT_TRUE(Post(kActionsPath, body).At({"replayed"})->AsBool());
  clock_->Advance(1s);
  const Reply fresh = Post(kActionsPath, body);
  ASSERT_EQ(fresh.status, 200) << fresh;
  EXPECT_EQ(fresh.At({"replayed"}), nullptr);
  EXPECT_EQ(xiaodu_->Calls().size(), 2u);
}

TEST_F(ManagementTest, KeysBelongToOneUserCredentialAndEndpoint) {
  mgmt_->GrantAssociation(
      kBob, {.can_manage = true, .project = ProjectOf("xiaodu"), .device = XiaoduDevice()});
  mgmt_->GrantProject(kBob, kHotel, "tmall", {.can_manage = true, .project = ProjectOf("tmall")});
  const std::string action = ActionBody(XiaoduDevice(), "deviceSync", "shared-id");
  // The bodies are equal to the byte. If the key left the user out, Bob would get Alice's outcome
  // as a replay and the platform would see one send, not two.
  for (const char* user : {kAlice, kBob}) {
    const Reply r = Post(kActionsPath, action, {.user = std::string(user)});
    ASSERT_EQ(r.status, 200) << r;
    EXPECT_EQ(r.At({"replayed"}), nullptr) << user;
  }
  EXPECT_EQ(xiaodu_->Calls().size(), 2u);
  // Room creation under the same hotel and request id is a request of its own.
  const Reply rooms = Post(kRoomsPath, RoomsBody("shared-id"));
  ASSERT_EQ(rooms.status, 200) << rooms;
  EXPECT_EQ(rooms.At({"scope"})->AsString(), "hotel");
  EXPECT_EQ(rooms.At({"replayed"}), nullptr);
}

// One user holds at most its share of the records: past it that user is refused while the
// others are served, until the bound itself is reached.
TEST_F(ManagementTest, FullStoreAndUserShareRefuseNewIdsUntilTheOldestExpires) {
  mgmt_->GrantAssociation(
      kBob, {.can_manage = true, .project = ProjectOf("xiaodu"), .device = XiaoduDevice()});
  // An ASSERT in a lambda leaves the lambda and not the test; after such a failure the later
  // counts fail as well. The ids repeat between users, which is fine as keys are kept per user.
  auto fill = [&](const char* user, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const Reply r =
          Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "fill-" + std::to_string(i)),
               {.user = std::string(user)});
      ASSERT_EQ(r.status, 200) << user << " " << i << " " << r;
    }
  };
  const std::string fresh = ActionBody(XiaoduDevice(), "deviceSync", "one-more");
  // Refusals decided before the platform is asked hold no record, so they use no share.
  for (std::size_t i = 0; i < kMaxRecordsPerUser + 1; ++i) {
    const Reply r = Post(
        kActionsPath, ActionBody(XiaoduDevice(), "welcome", "no-text-" + std::to_string(i), "{}"));
    ASSERT_EQ(r.status, 200) << i << " " << r;
    EXPECT_NE(r.body.find(R"("outcome":"rejected")"), std::string::npos) << r;
  }
  // Alice now holds 64 records, her full share, while half of the store is still free. The refusal
  // that follows can therefore come from the share alone.
  fill(kAlice, kMaxRecordsPerUser);
  const Reply over_share = Post(kActionsPath, fresh);
  EXPECT_EQ(over_share.status, 429) << over_share;
  EXPECT_EQ(over_share.Code(), "BUSY");
  // 128 - 64 = 64 more records bring the store to its bound. Bob has then used up his own share as
  // well.
  fill(kBob, kMaxRecords - kMaxRecordsPerUser);
  EXPECT_EQ(Post(kActionsPath, fresh, {.user = std::string(kBob)}).Code(), "BUSY");
  // Repeats are still answered from the store.
  EXPECT_TRUE(Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "fill-0"))
                  .At({"replayed"})
                  ->AsBool());
  const std::size_t sends = xiaodu_->Calls().size();
  // 64 for each user makes 128. The rejected welcomes, the BUSY answers and the replay sent
  // nothing.
  EXPECT_EQ(sends, kMaxRecords);

  // Kept for 30 minutes from creation, gone the moment after.
  clock_->Advance(kRecordTTL);
  // The clock has not moved since the first record, so all of them have the same age. At exactly
  // 30 minutes they still count; one second later they expire together and there is room again.
  EXPECT_EQ(Post(kActionsPath, fresh).Code(), "BUSY");
  clock_->Advance(1s);
  const Reply later = Post(kActionsPath, fresh);
  EXPECT_EQ(later.status, 200) << later;
  EXPECT_EQ(later.At({"outcome"})->AsString(), "accepted");
  EXPECT_EQ(xiaodu_->Calls().size(), sends + 1);
}

class ThrowingSender final : public voice::Sender {
 public:
  voice::Report Send(const core::Context&, const voice::Target&, std::string_view,
                     const jsonx::RawMessage&) const override {
    // Leaves Send at a point where the record is begun but there is no report to finish it with.
    throw std::runtime_error("sender fault");
  }
};

// A crash once the record is begun: the caller is told the result is unknown (never a 500),
// the record keeps "unknown" so a retry acts no more, and the slot comes back.
TEST_F(ManagementTest, CrashWhileActingKeepsUnknownAndAnswersResultUnknown) {
  voice::Senders senders = senders_;
  // Just Xiaodu's sender is exchanged in the copy; senders_ itself stays whole.
  senders[std::string(voice::kXiaodu)] = std::make_shared<ThrowingSender>();
  Serve(readers_, senders);
  // Two more than there are slots: if a crash kept its slot, the fifth request would be answered
  // BUSY and not 502.
  for (int i = 0; i < kSlots + 2; ++i) {
    const Reply r =
        Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "crash-" + std::to_string(i)));
    EXPECT_EQ(r.status, 502) << r;
    EXPECT_EQ(r.body, R"({"data":{"accepted":false},"error":"RESULT_UNKNOWN"})"
                      "\n");
  }
  // The first caller got 502 with RESULT_UNKNOWN; the retry gets 200 with the stored "unknown". A
  // second call of the sender would have thrown again and given 502.
  const Reply retry = Post(kActionsPath, ActionBody(XiaoduDevice(), "deviceSync", "crash-0"));
  EXPECT_EQ(retry.status, 200) << retry;
  EXPECT_EQ(retry.body, R"({"data":{"accepted":false},"outcome":"unknown","replayed":true})"
                        "\n");
}

// --- Records shared by several instances ---

std::shared_ptr<platform::idempotency::RecordStore> SharedRecords(
    const testsupport::RedisServer& redis, std::chrono::milliseconds lease) {
  namespace idempotency = platform::idempotency;
  // Bounds and life of a record are those of the module's defaults, counted from creation. Only
  // the lease is left to the test, since waiting for kRecordLease, 9 seconds, would be slow. The
  // short back-off lets the store recover quickly after a restart. Each call builds a store of its
  // own, so two modules share nothing but Redis.
  auto store = idempotency::redis::New(
      {.endpoint =
           {.host = redis.Host(), .port = redis.Port(), .user = {}, .password = {}, .db = 0},
       .prefix = "test:voice-management:",
       .max_records = kMaxRecords,
       .ttl = kRecordTTL,
       .expiry_from = idempotency::ExpiryFrom::kCreation,
       .lease = lease,
       .call_timeout = 250ms,
       .max_connections = 4,
       .backoff_min = 10ms,
       .backoff_max = 20ms});
  EXPECT_TRUE(store) << store.error().Message();
  // Serve takes null as "no store given" and uses an in-memory one, so the failure recorded above
  // is what shows that the test did not run on Redis.
  return store ? *store : nullptr;
}

TEST_F(ManagementTest, SharedRecordsUnreachableRefuseBeforeThePlatformIsAsked) {
  if (testsupport::RedisServer::Binary().empty()) GTEST_SKIP() << "redis-server is not installed";
  testsupport::RedisServer redis;
  ASSERT_FALSE(redis.Start());
  Serve(readers_, senders_, SharedRecords(redis, kRecordLease));
  EXPECT_FALSE(module_->Ready(core::Context::Background()));
  // With shared records readiness follows Redis, unlike the module with in-memory records, which
  // stays ready without any outside system.
  redis.Stop();
  EXPECT_TRUE(module_->Ready(core::Context::Background()));
  const std::string body = ActionBody(XiaoduDevice(), "deviceSync", "down-1");
  const Reply refused = Post(kActionsPath, body);
  EXPECT_EQ(refused.status, 503) << refused;
  EXPECT_EQ(refused.Code(), "SOURCE_NOT_READY");
  // An action that cannot be recorded must not be sent, since a retry could then repeat it
  // unnoticed.
  EXPECT_EQ(PlatformRequests(), 0u);

  ASSERT_FALSE(redis.Start());
  // The store's back-off after the failure runs in real time: waited for, bounded.
  for (int i = 0; i < 400 && module_->Ready(core::Context::Background()); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(module_->Ready(core::Context::Background()));
  // The 503 left no trace, so the same id is carried out now. The repeat gives the same outcome
  // from the record, and the single send below proves that it was a replay.
  EXPECT_EQ(Post(kActionsPath, body).At({"outcome"})->AsString(), "accepted");
  EXPECT_EQ(Post(kActionsPath, body).At({"outcome"})->AsString(), "accepted");
  EXPECT_EQ(xiaodu_->Calls().size(), 1u);
}

// The instance carrying the action out stays quiet past its lease: another one answers the
// retry "unknown" and never sends it, also after the first has finished.
TEST_F(ManagementTest, SharedRecordWhoseOwnerIsLostIsAnUnknownOutcome) {
  if (testsupport::RedisServer::Binary().empty()) GTEST_SKIP() << "redis-server is not installed";
  testsupport::RedisServer redis;
  ASSERT_FALSE(redis.Start());
  const auto lease = 300ms;
  Serve(readers_, senders_, SharedRecords(redis, lease));
  // Taking the server out of the fixture keeps it running through the next Serve, which replaces
  // module_ as well; the copy holds on to the first module. The two instances have separate stores
  // over the same Redis.
  std::unique_ptr<web::testing::TestServer> owner_server = std::move(server_);
  platform::ModulePtr owner_module = module_;
  Serve(readers_, senders_, SharedRecords(redis, lease));

  // The timeline is lease 300 ms, second question after at least 400 ms, platform answer after 1
  // s. The delay has to stay well above the lease, or the owner would finish before it counts as
  // lost.
  xiaodu_->SetFault(pf::Xiaodu::Endpoint::kSend, {.delay = 1s});
  const std::string body = ActionBody(XiaoduDevice(), "deviceSync", "lost-1");
  auto owner = std::async(std::launch::async,
                          [&] { return Post(kActionsPath, body, {}, owner_server->Port()); });
  for (int i = 0; i < 500 && xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Asked as soon as the send is seen and thus while the lease should still run, so the action is
  // pending and not lost.
  EXPECT_EQ(Post(kActionsPath, body).Code(), "ACTION_CONFLICT");
  std::this_thread::sleep_for(lease + 100ms);
  const std::string unknown = R"({"data":{"accepted":false},"outcome":"unknown","replayed":true})"
                              "\n";
  const Reply lost = Post(kActionsPath, body);
  EXPECT_EQ(lost.status, 200) << lost;
  EXPECT_EQ(lost.body, unknown);

  // The owner did get the platform's answer and tells its own caller so. The record was already
  // settled as unknown and is not changed back, so from now on both instances answer a retry with
  // "unknown".
  EXPECT_EQ(owner.get().At({"outcome"})->AsString(), "accepted");
  EXPECT_EQ(Post(kActionsPath, body).body, unknown);
  EXPECT_EQ(Post(kActionsPath, body, {}, owner_server->Port()).body, unknown);
  EXPECT_EQ(xiaodu_->Requests(pf::Xiaodu::Endpoint::kSend).size(), 1u);
}

}  // namespace
}  // namespace kavel::modules::voicemanagement
