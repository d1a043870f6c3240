/*
 * Drives the voice ingress module through a router with an in-process recorder, so a test can
 * check both the answer and what reached the two collaborators. A fake resolver and a fake device
 * handler store their inputs; Build wires the current pair into a new module, and Serve runs a
 * request to its end before the stored inputs are read. The tests cover route and method refusals,
 * the body cap, resolver errors, decision checks, the hand-off and the shared deadline. One test
 * repeats the body cap over a loopback server. Replacing a fake has no effect until Build runs
 * again.
 */
#include "internal/modules/voice/ingress/ingress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/web/router.h"
#include "internal/platform/web/server.h"
#include "internal/platform/web/test_client.h"
#include "internal/testsupport/matchers.h"

namespace kavel::modules::voice::ingress {
namespace {

namespace web = platform::web;
using namespace std::chrono_literals;

// Passes every decision check: the protocol is spelled in lower case, and neither the hotel nor
// the device is empty. FakeResolver answers with it when it has no callback.
const Decision kGood{"cuid-1", "mqtt", "hotel-1", "device-1"};

class FakeResolver : public Resolver {
 public:
  using Fn = std::function<core::Result<Decision>(const core::Context&, const Request&)>;

  explicit FakeResolver(Fn fn = nullptr) : fn_(std::move(fn)) {}

  core::Error Ready(const core::Context&) const override { return ready; }

  // Stores the input before the callback runs, so a resolution that fails still counts as a call.
  // The lock stays held during the callback, so a callback must not call Resolve on the same
  // object.
  core::Result<Decision> Resolve(const core::Context& ctx, const Request& req) const override {
    std::lock_guard lock(mu_);
    calls.push_back(req);
    contexts.push_back(ctx);
    deadlines.push_back(ctx.Deadline());
    if (fn_) return fn_(ctx, req);
    return kGood;
  }

  // The default value means ready. Tests assign to it after the module is built to change what
  // Ready reports.
  core::Error ready;
  mutable std::vector<Request> calls;
  mutable std::vector<core::Context> contexts;
  mutable std::vector<std::optional<core::Clock::time_point>> deadlines;

 private:
  Fn fn_;
  mutable std::mutex mu_;
};

// ServeMQTT gets the request by reference, so what the tests compare later is copied into this
// struct during the call.
struct Seen {
  std::string method, path, target, raw_query, body;
  std::int64_t content_length = 0;
  web::Header header;
  Decision decision;
  core::Context ctx = core::Context::Background();
};

class RecordingMQTT : public MQTTHandler {
 public:
  void ServeMQTT(web::ResponseWriter& w, web::Request& r, const protocol::Inbound&,
                 const Decision& d) const override {
    Seen s;
    s.method = r.method;
    s.path = r.path;
    s.target = r.target;
    s.raw_query = r.raw_query;
    s.content_length = r.content_length;
    auto body = r.ReadBody();
    // A failed read leaves a marker text instead of an empty string, so it can't pass for an empty
    // body.
    s.body = body ? *body : "<read failed>";
    // Copied before X-Touched is set below, so the stored header holds only what the ingress
    // handed over.
    s.header = r.header;
    s.decision = d;
    s.ctx = r.Context();
    // What a device handler may do to its own copy must not reach the resolver's.
    r.header.Set("X-Touched", "yes");
    std::lock_guard lock(mu_);
    seen.push_back(std::move(s));
    w.Header().Set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(200);
    w.Write("{\"handled\":true}");
  }
  mutable std::vector<Seen> seen;

 private:
  mutable std::mutex mu_;
};

// A body source that tells whether the handler read it.
class CountingBody : public web::BodySource {
 public:
  explicit CountingBody(core::Result<std::string> result) : result_(std::move(result)) {}
  // Applies the limit the caller passes: a body of exactly that size is returned, one byte more
  // gives ErrBodyTooLarge. A stored error comes back unchanged, and each attempt is counted
  // whatever its result.
  core::Result<std::string> ReadAll(std::uint64_t limit) override {
    ++reads;
    if (result_ && result_->size() > limit) return web::ErrBodyTooLarge;
    return result_;
  }
  int reads = 0;

 private:
  core::Result<std::string> result_;
};

web::Request MakeRequest(std::string_view method, std::string_view target, std::string body = {}) {
  auto r = web::NewRequest(method, target, std::move(body));
  // EXPECT rather than ASSERT, because the ASSERT macros return without a value and don't compile
  // in a function that returns one.
  EXPECT_TRUE(r.has_value()) << target;
  return std::move(r).value();
}

std::string ErrorBody(std::string_view code) {
  // The trailing newline is part of the answer, and the tests compare the whole body, so any extra
  // text in it fails them.
  return "{\"error\":\"" + std::string(code) + "\"}\n";
}

class IngressTest : public ::testing::Test {
 protected:
  // Builds the module and a router holding nothing but its catch-all route.
  void Build(bool with_resolver = true, bool with_mqtt = true) {
    // The module gets the pointers held at this moment. A null pointer stands for a collaborator
    // that isn't configured.
    module_ = New(with_resolver ? resolver_ : nullptr, with_mqtt ? mqtt_ : nullptr);
    // A fresh router lets a table test call Build once per case without registering the catch-all
    // route twice on the same router.
    router_ = web::Router();
    ASSERT_FALSE(module_->Register(router_));
  }
  // Only swaps the fixture's pointer, so it must come before Build; a module built earlier keeps
  // the old resolver.
  void Resolve(FakeResolver::Fn fn) { resolver_ = std::make_shared<FakeResolver>(std::move(fn)); }

  // Takes the request by reference so that a test can set its body source or context first, and
  // change its header afterwards.
  web::ResponseRecorder Serve(web::Request& r) {
    web::ResponseRecorder rec;
    router_.ServeHTTP(rec, r);
    return rec;
  }
  web::ResponseRecorder Serve(std::string_view method, std::string_view target,
                              std::string body = {}) {
    web::Request r = MakeRequest(method, target, std::move(body));
    return Serve(r);
  }

  static void ExpectFail(const web::ResponseRecorder& rec, int status, std::string_view code) {
    EXPECT_EQ(rec.code(), status);
    // The match is exact: the ingress's own errors carry no charset, unlike the device handler's
    // answer, so the two can be told apart.
    EXPECT_EQ(rec.sent_header().Get("Content-Type"), "application/json");
    EXPECT_EQ(rec.body(), ErrorBody(code));
  }

  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<RecordingMQTT> mqtt_ = std::make_shared<RecordingMQTT>();
  std::shared_ptr<platform::Module> module_;
  web::Router router_;
};

TEST_F(IngressTest, NameAndReadiness) {
  Build(/*with_resolver=*/false);
  EXPECT_EQ(module_->Name(), "voice-ingress");
  EXPECT_THAT(module_->Ready(core::Context::Background()),
              testsupport::IsError(ErrRouteSourceNotReady));

  const core::Error backend_down = core::Error::New("backend down");
  resolver_->ready = backend_down;
  Build();
  EXPECT_EQ(module_->Ready(core::Context::Background()), backend_down);
  // No Build here: the module has to ask the resolver on each Ready call, since a remembered first
  // answer would still report the failure.
  resolver_->ready = {};
  EXPECT_TRUE(module_->Ready(core::Context::Background()).ok());
}

TEST_F(IngressTest, RefusalsBeforeTheBodyIsRead) {
  struct Case {
    std::string method, path;
    bool with_resolver;
    int status;
    std::string code;  // "" for the plain not-found answer
    std::string allow;
  };
  // "/iot/xiaodu/a/b" has four parts and "/iot" only one, so neither names a route.
  // "/SKY/API/Device/Control" is an alias of a POST route, so GET gets 405 rather than 404.
  // Methods are compared exactly: "post" isn't POST, and HEAD isn't taken for GET.
  const Case cases[] = {
      {"GET", "/unknown/path", true, 404, "", ""},
      {"POST", "/iot/xiaodu/a/b", true, 404, "", ""},
      {"POST", "/iot", true, 404, "", ""},
      {"GET", "/SKY/API/Device/Control", true, 405, "METHOD_NOT_ALLOWED", "POST"},
      {"GET", "/sky/api/refreshToken", true, 405, "METHOD_NOT_ALLOWED", "POST"},
      {"post", "/api/login", true, 405, "METHOD_NOT_ALLOWED", "POST"},
      {"HEAD", "/swaiot/ZhuYe", true, 405, "METHOD_NOT_ALLOWED", "GET"},
      {"POST", "/iot/ChuangWei_RoomInfo", true, 405, "METHOD_NOT_ALLOWED", "GET"},
      // Voice switched off: the method check still comes first, and nothing is read.
      {"POST", "/iot/XiaoDu", false, 503, "ROUTE_SOURCE_NOT_READY", ""},
      {"DELETE", "/sky/iot/aligenie", false, 503, "ROUTE_SOURCE_NOT_READY", ""},
      {"GET", "/api/login", false, 405, "METHOD_NOT_ALLOWED", "POST"},
      {"GET", "/nothing", false, 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    resolver_ = std::make_shared<FakeResolver>();
    Build(c.with_resolver);
    web::Request r = MakeRequest(c.method, c.path);
    auto body = std::make_shared<CountingBody>(std::string("{}"));
    // Replaces the request's own body with a counting one, so that a read by the handler becomes
    // visible.
    r.SetBodySource(body);
    web::ResponseRecorder rec = Serve(r);
    if (c.code.empty()) {
      EXPECT_EQ(rec.code(), 404);
      EXPECT_EQ(rec.body(), "404 page not found\n");
      EXPECT_NE(rec.sent_header().Get("Content-Type"), "application/json");
    } else {
      ExpectFail(rec, c.status, c.code);
    }
    // Comparing the full list of values catches a repeated Allow field, and also an Allow field on
    // an answer that should have none.
    EXPECT_EQ(rec.sent_header().Values("Allow"),
              c.allow.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.allow});
    EXPECT_EQ(body->reads, 0);
    EXPECT_TRUE(resolver_->calls.empty());
    // mqtt_ isn't replaced inside this loop, so an unwanted hand-off would make this case and the
    // later ones fail.
    EXPECT_TRUE(mqtt_->seen.empty());
  }
}

// The cap is inclusive: kMaxBodyBytes passes and one byte more doesn't. A body that can't be read
// gets the same 413 answer as one that is too large, and neither reaches the resolver.
TEST_F(IngressTest, BodyCap) {
  struct Case {
    std::string name;
    core::Result<std::string> body;
    bool accepted;
  };
  const Case cases[] = {
      {"empty", std::string(), true},
      {"at the cap", std::string(kMaxBodyBytes, 'a'), true},
      {"one byte over", std::string(kMaxBodyBytes + 1, 'a'), false},
      {"read error", core::Error::New("connection reset"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resolver_ = std::make_shared<FakeResolver>();
    mqtt_ = std::make_shared<RecordingMQTT>();
    Build();
    web::Request r = MakeRequest("POST", "/iot/XiaoDu");
    r.SetBodySource(std::make_shared<CountingBody>(c.body));
    web::ResponseRecorder rec = Serve(r);
    if (!c.accepted) {
      ExpectFail(rec, 413, "REQUEST_TOO_LARGE");
      EXPECT_TRUE(resolver_->calls.empty());
      continue;
    }
    ASSERT_EQ(resolver_->calls.size(), 1u);
    EXPECT_EQ(resolver_->calls[0].Body, *c.body);
    ASSERT_EQ(mqtt_->seen.size(), 1u);
    // The resolver already received these bytes, so the handler can only see them again if the
    // ingress puts a replayable body on the request it forwards.
    EXPECT_EQ(mqtt_->seen[0].body, *c.body);
    // The request was created with an empty body before its source was replaced, so the forwarded
    // length has to match the bytes that were read.
    EXPECT_EQ(mqtt_->seen[0].content_length, static_cast<std::int64_t>(c.body->size()));
  }
}

// The same cap over a real connection, where the server's own body reader does the counting.
TEST_F(IngressTest, BodyCapOverLoopback) {
  Build();
  web::ServerOptions options;
  options.handler = router_;
  web::testing::TestServer server(std::move(options));
  ASSERT_FALSE(server.listen_err);

  // Each size gets its own connection, so the refused request can't be affected by bytes left over
  // from the accepted one.
  for (std::size_t size : {kMaxBodyBytes, kMaxBodyBytes + 1}) {
    SCOPED_TRACE(size);
    web::testing::RawConn conn(server.Port());
    ASSERT_TRUE(conn.ok());
    const std::string body(size, 'x');
    ASSERT_TRUE(conn.Send("POST /iot/XiaoDu HTTP/1.1\r\nHost: a\r\nContent-Length: " +
                          std::to_string(size) + "\r\n\r\n" + body));
    auto res = conn.Read();
    ASSERT_TRUE(res.has_value());
    if (size == kMaxBodyBytes) {
      EXPECT_EQ(res->status, 200);
      EXPECT_EQ(res->body, "{\"handled\":true}");
    } else {
      EXPECT_EQ(res->status, 413);
      EXPECT_EQ(res->body, ErrorBody("REQUEST_TOO_LARGE"));
    }
  }
  // Two requests were sent but only the one at the cap may get this far.
  EXPECT_EQ(resolver_->calls.size(), 1u);
  ASSERT_EQ(mqtt_->seen.size(), 1u);
  EXPECT_EQ(mqtt_->seen[0].body.size(), kMaxBodyBytes);
  EXPECT_FALSE(server.Stop());
}

TEST_F(IngressTest, ResolverErrorsBecomeCodes) {
  // The text stands for internal detail. ExpectFail compares the whole body, so the test fails if
  // any of it shows up in the answer.
  const core::Error other = core::Error::New("upstream said: secret detail");
  struct Case {
    std::string name;
    core::Error err;
    int status;
    std::string code;
  };
  // The wrapped entries carry a prefix, so the ingress has to look inside an error for the known
  // ones instead of comparing the outermost. An error it doesn't recognise is reported as 503, as
  // are a deadline and a cancellation.
  const Case cases[] = {
      {"only mqtt", ErrOnlyMQTT, 422, "MQTT_ONLY"},
      {"access denied", core::WrapPrefix("proof: ", ErrRouteAccessDenied), 403,
       "ROUTE_ACCESS_DENIED"},
      {"wrapped not found", core::WrapPrefix("binding: ", ErrRouteNotFound), 404,
       "ROUTE_NOT_FOUND"},
      {"not ready", ErrRouteSourceNotReady, 503, "ROUTE_SOURCE_NOT_READY"},
      {"deadline", core::DeadlineExceeded, 503, "ROUTE_SOURCE_NOT_READY"},
      {"canceled", core::Canceled, 503, "ROUTE_SOURCE_NOT_READY"},
      {"anything else", other, 503, "ROUTE_SOURCE_NOT_READY"},
      // Joined errors: the first match in the order MQTT-only, denied, not found wins.
      {"not found and only mqtt", core::Join(ErrRouteNotFound, ErrOnlyMQTT), 422, "MQTT_ONLY"},
      {"not found and denied", core::Join(ErrRouteNotFound, ErrRouteAccessDenied), 403,
       "ROUTE_ACCESS_DENIED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolve([&](const core::Context&, const Request&) -> core::Result<Decision> { return c.err; });
    Build();
    web::ResponseRecorder rec = Serve("POST", "/iot/XiaoDu", "{}");
    ExpectFail(rec, c.status, c.code);
    EXPECT_TRUE(mqtt_->seen.empty());
  }
}

// Fixes the order of the checks after a successful resolve: protocol, then whether the route may
// go to the device handler, then hotel and device, then whether a handler exists. Cases with two
// faults show which is reported: "tcp" on "/api/login" gives 409 for the protocol, not 501 for the
// route.
TEST_F(IngressTest, DecisionChecks) {
  struct Case {
    std::string name;
    std::string method, path;
    Decision decision;
    bool with_mqtt;
    int status;  // 0: handed to the device handler
    std::string code;
  };
  const Case cases[] = {
      {"mqtt", "POST", "/iot/XiaoDu", kGood, true, 0, ""},
      {"udp", "POST", "/iot/aligenie", {"c", "udp", "h", "d"}, true, 0, ""},
      {"any method on a method-less route", "DELETE", "/iot/aligenie", kGood, true, 0, ""},
      {"protocol case matters",
       "POST",
       "/iot/aligenie",
       {"c", "MQTT", "h", "d"},
       true,
       409,
       "PROTOCOL_UNRESOLVED"},
      {"no protocol", "POST", "/iot/XiaoDu", {"c", "", "h", "d"}, true, 409, "PROTOCOL_UNRESOLVED"},
      {"tcp", "POST", "/iot/XiaoDu", {"c", "tcp", "h", "d"}, true, 409, "PROTOCOL_UNRESOLVED"},
      {"route not served here", "POST", "/api/login", kGood, true, 501,
       "MQTT_ROUTE_NOT_IMPLEMENTED"},
      {"protocol checked before the route",
       "POST",
       "/api/login",
       {"c", "tcp", "h", "d"},
       true,
       409,
       "PROTOCOL_UNRESOLVED"},
      {"route checked before hotel and device",
       "GET",
       "/swaiot/ZhuYe",
       {"c", "udp", "", ""},
       true,
       501,
       "MQTT_ROUTE_NOT_IMPLEMENTED"},
      {"no hotel", "POST", "/iot/XiaoDu", {"c", "mqtt", "", "d"}, true, 409, "ROUTE_AMBIGUOUS"},
      {"no device", "POST", "/iot/XiaoDu", {"c", "mqtt", "h", ""}, true, 409, "ROUTE_AMBIGUOUS"},
      {"no device handler", "POST", "/iot/XiaoDu", kGood, false, 503, "MQTT_HANDLER_NOT_READY"},
      {"ambiguity before the missing handler",
       "POST",
       "/iot/XiaoDu",
       {"c", "mqtt", "h", ""},
       false,
       409,
       "ROUTE_AMBIGUOUS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolve(
        [&](const core::Context&, const Request&) -> core::Result<Decision> { return c.decision; });
    mqtt_ = std::make_shared<RecordingMQTT>();
    Build(true, c.with_mqtt);
    web::ResponseRecorder rec = Serve(c.method, c.path, "{}");
    // Holds for "/api/login" as well: that a route can't be handed over is only reported after the
    // resolver has answered.
    EXPECT_EQ(resolver_->calls.size(), 1u);
    if (c.status != 0) {
      ExpectFail(rec, c.status, c.code);
      EXPECT_TRUE(mqtt_->seen.empty());
      continue;
    }
    ASSERT_EQ(mqtt_->seen.size(), 1u);
    const Decision& got = mqtt_->seen[0].decision;
    EXPECT_EQ(got.CUID, c.decision.CUID);
    EXPECT_EQ(got.Protocol, c.decision.Protocol);
    EXPECT_EQ(got.HotelID, c.decision.HotelID);
    EXPECT_EQ(got.DeviceID, c.decision.DeviceID);
    // The device handler's answer is the whole answer.
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), "{\"handled\":true}");
  }
}

// The resolver and the device handler see different paths. The resolver gets the decoded path as
// it was received, while the handler gets "/iot/" plus the action as the route table spells it.
TEST_F(IngressTest, HandOffRewritesPathAndReplaysBody) {
  struct Case {
    std::string target;
    std::string want_path;     // Request.Path: decoded, as received
    std::string want_forward;  // the device handler's path
    std::string want_query;
  };
  // In the second case the path loses its capitals and trailing slash, while the query "a=1&b=%20"
  // stays escaped, so the forwarded target is "/iot/aligenie?a=1&b=%20". In the third the extra
  // segment is dropped.
  const Case cases[] = {
      {"/sky/iot/XiaoDu", "/sky/iot/XiaoDu", "/iot/XiaoDu", ""},
      {"/IOT/ALIGENIE/?a=1&b=%20", "/IOT/ALIGENIE/", "/iot/aligenie", "a=1&b=%20"},
      {"/iot/getdevicesfortcl/extra", "/iot/getdevicesfortcl/extra", "/iot/GetDevicesForTCL", ""},
      {"/iot/Xiao%44u", "/iot/XiaoDu", "/iot/XiaoDu", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    resolver_ = std::make_shared<FakeResolver>();
    mqtt_ = std::make_shared<RecordingMQTT>();
    Build();
    const std::string payload = "{\"header\":{\"namespace\":\"DuerOS.ConnectedHome.Control\"}}";
    web::ResponseRecorder rec = Serve("POST", c.target, payload);
    EXPECT_EQ(rec.code(), 200);

    ASSERT_EQ(resolver_->calls.size(), 1u);
    const Request& req = resolver_->calls[0];
    // Skips the five characters of "/iot/", so "/iot/GetDevicesForTCL" leaves "GetDevicesForTCL".
    // A case forwarded under another prefix would need a different offset.
    EXPECT_EQ(req.Action, c.want_forward.substr(5));
    EXPECT_EQ(req.Method, "POST");
    EXPECT_EQ(req.Path, c.want_path);
    EXPECT_EQ(req.RawQuery, c.want_query);
    EXPECT_EQ(req.Body, payload);

    ASSERT_EQ(mqtt_->seen.size(), 1u);
    const Seen& s = mqtt_->seen[0];
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, c.want_forward);
    // The escaped form of the old path is gone, so nothing downstream can read it back.
    EXPECT_EQ(s.target,
              c.want_query.empty() ? c.want_forward : c.want_forward + "?" + c.want_query);
    EXPECT_EQ(s.raw_query, c.want_query);
    EXPECT_EQ(s.body, payload);
    EXPECT_EQ(s.content_length, static_cast<std::int64_t>(payload.size()));
  }
}

TEST_F(IngressTest, HeaderIsAnIndependentCopy) {
  Build();
  {
    SCOPED_TRACE("no header fields");
    Serve("POST", "/iot/XiaoDu", "{}");
    ASSERT_EQ(resolver_->calls.size(), 1u);
    // A request without header fields gives an absent Header, not an empty one.
    EXPECT_FALSE(resolver_->calls[0].Header.has_value());
  }
  {
    SCOPED_TRACE("several fields, one repeated");
    web::Request r = MakeRequest("POST", "/iot/XiaoDu", "{}");
    r.header.Add("X-Trace", "one");
    r.header.Add("Authorization", "Bearer t");
    // Field names ignore case, so this joins the first X-Trace value, and both must arrive in the
    // order they were added.
    r.header.Add("x-trace", "two");
    Serve(r);
    // Both blocks share one resolver and one Build, so this request is the second entry, at index
    // 1.
    ASSERT_EQ(resolver_->calls.size(), 2u);
    const std::optional<web::Header>& got = resolver_->calls[1].Header;
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Values("X-Trace"), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(got->Get("authorization"), "Bearer t");
    // Neither the inbound request nor the device handler's copy shares it.
    r.header.Set("Authorization", "changed");
    EXPECT_EQ(got->Get("Authorization"), "Bearer t");
    // RecordingMQTT sets X-Touched on the request it receives; seeing it here would mean that both
    // sides share one header.
    EXPECT_FALSE(got->Has("X-Touched"));
    ASSERT_EQ(mqtt_->seen.size(), 2u);
    EXPECT_EQ(mqtt_->seen[1].header.Values("X-Trace"), (std::vector<std::string>{"one", "two"}));
  }
}

TEST_F(IngressTest, OneDeadlineForResolutionAndHandOff) {
  Build();
  const auto before = core::Clock::now();
  Serve("POST", "/iot/XiaoDu", "{}");
  const auto after = core::Clock::now();
  ASSERT_EQ(resolver_->calls.size(), 1u);
  ASSERT_TRUE(resolver_->deadlines[0].has_value());
  // The time at which the ingress starts its timer isn't known, but it lies between the two clock
  // readings. The deadline must therefore fall between those readings, each moved on by
  // kRequestTimeout.
  EXPECT_GE(*resolver_->deadlines[0], before + kRequestTimeout);
  EXPECT_LE(*resolver_->deadlines[0], after + kRequestTimeout);
  ASSERT_EQ(mqtt_->seen.size(), 1u);
  // The handler gets only the time that resolution left over; a new timer for the hand-off would
  // give a later deadline.
  EXPECT_EQ(mqtt_->seen[0].ctx.Deadline(), resolver_->deadlines[0]);
  // Released once the request is done.
  EXPECT_EQ(resolver_->contexts[0].Err(), core::Canceled);
  EXPECT_EQ(mqtt_->seen[0].ctx.Err(), core::Canceled);
}

// The answer depends on what the resolver returns once the inbound request has ended. A success is
// discarded with 504 and never handed over, while an error follows the usual mapping to 503.
TEST_F(IngressTest, InboundEndingCutsTheRequestShort) {
  struct Case {
    std::string name;
    bool cancel;  // else a 20 ms deadline on the inbound request
    bool resolver_succeeds;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"cancelled during a successful resolve", true, true, 504, "ROUTE_TIMEOUT"},
      {"deadline passed during a successful resolve", false, true, 504, "ROUTE_TIMEOUT"},
      {"resolver gives up on the deadline", false, false, 503, "ROUTE_SOURCE_NOT_READY"},
      {"resolver gives up on cancellation", true, false, 503, "ROUTE_SOURCE_NOT_READY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parent = c.cancel ? core::Context::WithCancel(core::Context::Background())
                           : core::Context::WithTimeout(core::Context::Background(), 20ms);
    Resolve([&](const core::Context& ctx, const Request&) -> core::Result<Decision> {
      // Cancelling from inside the callback places the end of the request during resolution, not
      // before the ingress has started.
      if (c.cancel) parent.cancel();
      while (!ctx.Done()) std::this_thread::sleep_for(1ms);
      if (c.resolver_succeeds) return kGood;
      return ctx.Err();
    });
    mqtt_ = std::make_shared<RecordingMQTT>();
    Build();
    web::Request r = MakeRequest("POST", "/iot/XiaoDu", "{}");
    r.SetContext(parent.ctx);
    web::ResponseRecorder rec = Serve(r);
    ExpectFail(rec, c.status, c.code);
    EXPECT_TRUE(mqtt_->seen.empty());
    // Ends the parent in the deadline cases too; in the others this is a second call.
    parent.cancel();
  }
}

}  // namespace
}  // namespace kavel::modules::voice::ingress
