#pragma once

// The voice ingress's outside parties for tests: the fake backend, the Xiaodu and TCL
// platform fakes over TLS, real clients on them, and the authenticators and route resolver
// of the assembled service over those clients. Seeded with one speaker per platform:
//   xiaodu "cuid-xd" (token "iot-xd" for bot "bot-1")       -> h1/d1 over mqtt
//   tcl    "cuid-tcl" (token "iot-tcl" for skill "skill-1") -> h2/d2 over udp
//   tmall  "h-ali&101" (signed with kTestAppKey)            -> h3/d3 over mqtt
//   tcl    "h-tv&101" (a TCL/TV room)                       -> h4/d4 over mqtt
// Header only, for test executables (they link GoogleTest).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "internal/bootstrap/auth.h"
#include "internal/bootstrap/resolver.h"
#include "internal/clients/kavel/kavel.h"
#include "internal/modules/voice/providers/tcl/tcl.h"
#include "internal/modules/voice/providers/xiaodu/xiaodu.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"
#include "internal/testsupport/test_ca.h"

namespace kavel::bootstrap::testing {

inline constexpr std::string_view kTestAppName = "hotel-skill";
inline constexpr std::string_view kTestAppKey = "k3y";

class VoiceStack {
 public:
  // The clients' TLS trusts the fakes' authority from here on.
  static void TrustFakes() {
    auto ca = testsupport::TestCA::Shared();
    ASSERT_TRUE(ca);
    setenv("SSL_CERT_FILE", (*ca)->CAFile().c_str(), 1);
  }

  // Call with ASSERT_NO_FATAL_FAILURE.
  void Start() {
    namespace providers = modules::voice::providers;
    auto started = testsupport::kavelfake::Backend::Start();
    ASSERT_TRUE(started) << started.error().Message();
    backend_fake = std::move(started).value();
    auto xd = testsupport::providerfakes::Xiaodu::Start();
    ASSERT_TRUE(xd) << xd.error().Message();
    xiaodu_fake = std::move(xd).value();
    auto tcl = testsupport::providerfakes::TCL::Start();
    ASSERT_TRUE(tcl) << tcl.error().Message();
    tcl_fake = std::move(tcl).value();

    auto client = clients::kavel::Client::New(backend_fake->BaseURL());
    ASSERT_TRUE(client) << client.error().Message();
    backend = std::make_shared<const clients::kavel::Client>(std::move(client).value());
    auto xd_client =
        providers::xiaodu::Client::New(xiaodu_fake->options().app_id, xiaodu_fake->options().secret,
                                       {.origin = xiaodu_fake->BaseURL()});
    ASSERT_TRUE(xd_client) << xd_client.error().Message();
    xiaodu = std::move(xd_client).value();
    auto tcl_client = providers::tcl::Client::New(
        tcl_fake->options().app_id, tcl_fake->options().secret, {.origin = tcl_fake->BaseURL()});
    ASSERT_TRUE(tcl_client) << tcl_client.error().Message();
    this->tcl = std::move(tcl_client).value();

    xiaodu_auth = std::make_shared<XiaoduAuthenticator>("bot-1", xiaodu);
    tcl_auth = std::make_shared<TCLAuthenticator>(this->tcl);
    tmall_auth =
        std::make_shared<TmallAuthenticator>(std::string(kTestAppName), std::string(kTestAppKey));
    dispatcher = std::make_shared<AuthDispatcher>(xiaodu_auth, tcl_auth, tmall_auth);
    resolver = NewBackendRouteResolver(dispatcher, backend, Identity());

    xiaodu_fake->AddIotToken("cuid-xd", "bot-1", "iot-xd");
    tcl_fake->AddIotToken("cuid-tcl", "skill-1", "iot-tcl");
    backend_fake->AddBinding({.provider = "xiaodu",
                              .cuid = "cuid-xd",
                              .hotel_id = "h1",
                              .room_id = "r1",
                              .device_id = "d1",
                              .deployment_id = "dep1"});
    backend_fake->AddBinding({.provider = "tcl",
                              .cuid = "cuid-tcl",
                              .hotel_id = "h2",
                              .room_id = "r2",
                              .device_id = "d2",
                              .deployment_id = "dep2",
                              .comm_type = "udp",
                              .skill_id = "skill-1"});
    backend_fake->AddBinding({.provider = "tmall",
                              .cuid = "h-ali&101",
                              .hotel_id = "h3",
                              .room_id = "r3",
                              .device_id = "d3",
                              .deployment_id = "dep3"});
    backend_fake->AddBinding({.provider = "tcl",
                              .cuid = "h-tv&101",
                              .hotel_id = "h4",
                              .room_id = "r4",
                              .device_id = "d4",
                              .deployment_id = "dep4",
                              .skill_id = "skill-1"});
  }

  clients::kavel::Identity Identity() const {
    return {.Token = backend_fake->Token(), .Source = backend_fake->Source()};
  }

  // IoT token checks that reached either platform.
  std::size_t PlatformChecks() const {
    using testsupport::providerfakes::TCL;
    using testsupport::providerfakes::Xiaodu;
    return xiaodu_fake->Requests(Xiaodu::Endpoint::kCheckIotToken).size() +
           tcl_fake->Requests(TCL::Endpoint::kCheckIotToken).size();
  }

  std::unique_ptr<testsupport::kavelfake::Backend> backend_fake;
  std::unique_ptr<testsupport::providerfakes::Xiaodu> xiaodu_fake;
  std::unique_ptr<testsupport::providerfakes::TCL> tcl_fake;
  std::shared_ptr<const clients::kavel::Client> backend;
  std::shared_ptr<const modules::voice::providers::xiaodu::Client> xiaodu;
  std::shared_ptr<const modules::voice::providers::tcl::Client> tcl;
  std::shared_ptr<const XiaoduAuthenticator> xiaodu_auth;
  std::shared_ptr<const TCLAuthenticator> tcl_auth;
  std::shared_ptr<const TmallAuthenticator> tmall_auth;
  std::shared_ptr<const AuthDispatcher> dispatcher;
  std::shared_ptr<const RouteResolver> resolver;
};

}  // namespace kavel::bootstrap::testing
