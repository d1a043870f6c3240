#pragma once

// The settings of a voice-on service pointed at the loopback fakes, shared by the e2e suites
// that start the binary against all of them.

#include <memory>
#include <string>

#include "cmd/api/e2e_support.h"
#include "internal/core/result.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"

namespace kavel::e2e {

struct VoiceFakes {
  const testsupport::kavelfake::Backend& backend;
  const testsupport::providerfakes::Xiaodu& xiaodu;
  const testsupport::providerfakes::TCL& tcl;
  const testsupport::aligeniefake::Platform& aligenie;
};

// The four outside parties started together, for a suite to keep as long as the service it
// starts may call them.
struct StartedVoiceFakes {
  std::unique_ptr<testsupport::kavelfake::Backend> backend;
  std::unique_ptr<testsupport::providerfakes::Xiaodu> xiaodu;
  std::unique_ptr<testsupport::providerfakes::TCL> tcl;
  std::unique_ptr<testsupport::aligeniefake::Platform> aligenie;
};

inline core::Result<StartedVoiceFakes> StartVoiceFakes() {
  StartedVoiceFakes f;
  auto backend = testsupport::kavelfake::Backend::Start();
  if (!backend) return backend.error();
  f.backend = std::move(*backend);
  auto xiaodu = testsupport::providerfakes::Xiaodu::Start();
  if (!xiaodu) return xiaodu.error();
  f.xiaodu = std::move(*xiaodu);
  auto tcl = testsupport::providerfakes::TCL::Start();
  if (!tcl) return tcl.error();
  f.tcl = std::move(*tcl);
  auto aligenie = testsupport::aligeniefake::Platform::Start();
  if (!aligenie) return aligenie.error();
  f.aligenie = std::move(*aligenie);
  return f;
}

// Every setting voice needs, with the platforms trusted through the fakes' certificate
// authority and reached at the fakes' origins.
inline Env VoiceOnEnv(int port, const std::string& admin_token, const VoiceFakes& f,
                      const std::string& bot_id, const std::string& app_name,
                      const std::string& app_key) {
  return {
      {"HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"SSL_CERT_FILE", f.xiaodu.CAFile()},
      {"INTERNAL_API_TOKEN", admin_token},
      {"VOICE_ENABLED", "true"},
      {"KAVEL_BASE_URL", f.backend.BaseURL()},
      {"KAVEL_SERVICE_TOKEN", f.backend.Token()},
      {"KAVEL_APP_SOURCE", f.backend.Source()},
      {"XIAODU_APP_ID", f.xiaodu.options().app_id},
      {"XIAODU_APP_SECRET", f.xiaodu.options().secret},
      {"XIAODU_BOT_ID", bot_id},
      {"TCL_APP_ID", f.tcl.options().app_id},
      {"TCL_APP_SECRET", f.tcl.options().secret},
      {"TMALL_ACCESS_KEY_ID", f.aligenie.options().access_key_id},
      {"TMALL_ACCESS_KEY_SECRET", f.aligenie.options().access_key_secret},
      {"TMALL_CALLBACK_APP_NAME", app_name},
      {"TMALL_CALLBACK_APP_KEY", app_key},
      {"XIAODU_API_ORIGIN", f.xiaodu.BaseURL()},
      {"TCL_API_ORIGIN", f.tcl.BaseURL()},
      {"TMALL_API_ENDPOINT", f.aligenie.BaseURL()},
  };
}

}  // namespace kavel::e2e
