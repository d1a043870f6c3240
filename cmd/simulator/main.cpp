// kavel-simulator: the outside parties of kavel-api on loopback ports, for trying the service
// by hand. It runs the test fakes of the KAVEL backend, the hotel management backend and the
// Xiaodu, TCL and AliGenie open APIs (those three over TLS from a throwaway authority), seeds
// them with one demo hotel, writes the settings that point kavel-api at them, and serves until
// SIGINT or SIGTERM. A development tool: never part of the service.

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/jsonx/encode.h"
#include "internal/testsupport/aligeniefake/aligeniefake.h"
#include "internal/testsupport/fake_server.h"
#include "internal/testsupport/kavelfake/kavelfake.h"
#include "internal/testsupport/mgmtfake/mgmtfake.h"
#include "internal/testsupport/providerfakes/tcl.h"
#include "internal/testsupport/providerfakes/xiaodu.h"
#include "internal/testsupport/test_ca.h"

namespace {

namespace ts = kavel::testsupport;

// The raw string cannot take in the constants below, so the names and ids in this text are typed a
// second time. A change to the constants, to Seed or to the names Tally prints has to be repeated
// here by hand. The text starts right after the opening parenthesis so that no blank line comes
// first.
constexpr std::string_view kUsage = R"(usage: kavel-simulator [--env-file PATH]

Starts fakes of the KAVEL backend, the hotel management backend and the Xiaodu, TCL and
AliGenie open APIs on 127.0.0.1 (free ports; the three platforms over HTTPS with a throwaway
certificate authority), seeded with one demo hotel:

  hotel "demo-hotel", room "room-101" (AliGenie and platform room number "101"),
  control unit "demo-unit" (over mqtt) with a dimmable light "light-1", a curtain
  "curtain-1", an air conditioner "ac-1" and a scene "scene-1", and one speaker per
  platform: Xiaodu "sb-xiaodu-cuid", TCL "sb-tcl-cuid", Tmall "demo-hotel&101" (serial
  "SB-SN-0001"). The hotel's projects: Xiaodu shop "4201", TCL project "sb-tcl-project"
  and AliGenie hotel "demo-hotel". The management user "Bearer sb-staff-token" may manage
  the hotel on every platform and the associations "sb-assoc-xiaodu", "sb-assoc-tcl" and
  "sb-assoc-tmall" (revision 1) of its three speakers.

The settings that point kavel-api at the fakes (KAVEL_BASE_URL, the platform credentials
and origins, VOICE_MANAGEMENT_KAVEL_URL, SSL_CERT_FILE) and the demo values (SANDBOX_*) are
written as shell assignments to PATH (default: standard output), and then the line
"simulator ready" goes to standard output.

"GET /tally" on SANDBOX_TALLY_URL answers, as plain text, one line "NAME COUNT" per kind of
call that reached a fake (backend.controls, xiaodu.sends, aligenie.PushWelcome, ...) and one
line "backend.control.N CHANGES" per control the backend received. Runs until SIGINT or
SIGTERM, then tells how many controls, sends, scene triggers and AliGenie calls reached the
fakes.

  --env-file PATH  where to write the settings
  --help           this text
)";

// Seed puts these ids into the fakes and Settings exports many of the same constants, so what a
// caller reads from the environment matches what the fakes hold.
constexpr std::string_view kHotel = "demo-hotel";
constexpr std::string_view kUnit = "demo-unit";
// The KAVEL binding names the room "room-101", while the platform fakes and the management devices
// know the same room as "101". Both spellings are exported, and they are not interchangeable.
constexpr std::string_view kRoom = "room-101";
constexpr std::string_view kRoomNo = "101";
constexpr std::string_view kDeployment = "demo-deploy";
constexpr std::string_view kXiaoduCUID = "sb-xiaodu-cuid";
constexpr std::string_view kXiaoduIot = "sb-iot-xiaodu";
// Goes both into the Xiaodu token seeded below and into XIAODU_BOT_ID; the two must stay equal.
constexpr std::string_view kBotID = "sb-bot";
constexpr std::string_view kTCLCUID = "sb-tcl-cuid";
constexpr std::string_view kTCLIot = "sb-iot-tcl";
constexpr std::string_view kSkillID = "sb-skill";
constexpr std::string_view kShop = "4201";  // Xiaodu shop ids are numbers
constexpr std::string_view kTCLProject = "sb-tcl-project";
// The AliGenie hotel id is the project of the hotel's Tmall speakers and the first half of
// their CUIDs ("demo-hotel&101"), so one id serves the callbacks, the actions and management.
constexpr std::string_view kTmallProject = kHotel;
// The management association identifies the Tmall speaker by this serial, whereas the KAVEL
// binding uses the CUID "demo-hotel&101".
constexpr std::string_view kTmallSN = "SB-SN-0001";
// The whole Authorization value including its scheme. The grants are stored under exactly this
// string, and SANDBOX_STAFF_AUTHORIZATION hands out the same one.
constexpr std::string_view kStaff = "Bearer sb-staff-token";
// This name and the key below are only written to the settings; Seed gives neither of them to a
// fake.
constexpr std::string_view kAppName = "sb-hotel-skill";
constexpr std::string_view kAppKey = "sb-callback-app-key";

// The pointers are empty until Take fills them one by one in main. Seed, Tally and Settings
// dereference them without a check, so they may run only after all five starts have succeeded.
struct Fakes {
  std::unique_ptr<ts::kavelfake::Backend> kavel;
  std::unique_ptr<ts::mgmtfake::Backend> mgmt;
  std::unique_ptr<ts::providerfakes::Xiaodu> xiaodu;
  std::unique_ptr<ts::providerfakes::TCL> tcl;
  std::unique_ptr<ts::aligeniefake::Platform> aligenie;
};

// Unwraps the result of one start: on success the value moves into out, on failure the error goes
// to standard error under the name in what and out stays as it was. The bool lets main chain the
// starts and stop at the first failure.
template <class T>
bool Take(kavel::core::Result<T> started, T& out, std::string_view what) {
  if (!started) {
    std::cerr << "kavel-simulator: cannot start the " << what << ": " << started.error().Message()
              << "\n";
    return false;
  }
  out = std::move(started).value();
  return true;
}

// Describes one hotel to all five fakes, which share no data with each other. The ids have to
// agree across the calls: a speaker's CUID in a KAVEL binding must be the one its platform fake
// knows, and the project ids must match between platform and management. Needs every pointer in f
// to be set.
void Seed(Fakes& f) {
  using ts::kavelfake::Device;
  const std::string hotel(kHotel);
  f.kavel->AddUnit(
      {.hotel_id = hotel,
       .device_id = std::string(kUnit),
       .devices = {
           Device{.id = "light-1",
                  .name = "Bedside light",
                  .kind = "light",
                  .group = "Bedroom",
                  .capabilities = {"power", "brightness"},
                  .power = ts::kavelfake::Power{.value = false}},
           Device{.id = "curtain-1",
                  .name = "Window curtain",
                  .kind = "curtain",
                  .group = "Bedroom",
                  .capabilities = {"power"}},
           Device{.id = "ac-1",
                  .name = "Air conditioner",
                  .kind = "air",
                  .group = "Bedroom",
                  .capabilities = {"power", "temperature", "mode", "fan"}},
           Device{
               .id = "scene-1", .name = "Sleep mode", .kind = "scene", .capabilities = {"power"}},
       }});
  // A unit over mqtt confirms a control once the room has carried it out.
  f.kavel->SetControlResponder([](const ts::kavelfake::ControlCall&) {
    // The call is not looked at, so a control gets this same outcome whichever device or change it
    // names.
    return ts::kavelfake::ControlReply{.outcome = "acknowledged"};
  });
  // The three speakers share hotel, room, unit and deployment and differ only in provider, CUID
  // and skill, so only those are parameters.
  auto bind = [&](std::string provider, std::string_view cuid, std::string skill) {
    f.kavel->AddBinding({.provider = std::move(provider),
                         .cuid = std::string(cuid),
                         .hotel_id = hotel,
                         .room_id = std::string(kRoom),
                         .device_id = std::string(kUnit),
                         .deployment_id = std::string(kDeployment),
                         .skill_id = std::move(skill)});
  };
  bind("xiaodu", kXiaoduCUID, "");
  bind("tcl", kTCLCUID, std::string(kSkillID));
  // Built from the two ids that AddRoom receives below: "demo-hotel" + "&" + "101" gives
  // "demo-hotel&101". Changing either constant changes this CUID along with the AliGenie room.
  bind("tmall", hotel + "&" + std::string(kRoomNo), "");

  f.xiaodu->AddIotToken(std::string(kXiaoduCUID), std::string(kBotID), std::string(kXiaoduIot));
  f.xiaodu->SetShop(std::string(kShop), {{.cuid = std::string(kXiaoduCUID),
                                          .room_name = std::string(kRoomNo),
                                          .mac = "0c:00:00:00:00:01"}});
  f.xiaodu->SetStatus(std::string(kXiaoduCUID), {});
  // The TCL token is tied to the skill id where the Xiaodu one is tied to the bot id. The same
  // skill id is in the TCL binding above and the TCL association below.
  f.tcl->AddIotToken(std::string(kTCLCUID), std::string(kSkillID), std::string(kTCLIot));
  f.tcl->SetProject(std::string(kTCLProject),
                    {{.cuid = std::string(kTCLCUID), .room_no = std::string(kRoomNo)}});
  f.aligenie->AddRoom(std::string(kTmallProject), std::string(kRoomNo),
                      {{.sn = std::string(kTmallSN), .mac = "0c:00:00:00:00:03"}});

  const std::string staff(kStaff);
  // The provider words are the ones used in the bindings above and the associations below; they
  // are matched as plain strings here, with no shared constant to catch a typo.
  const std::pair<std::string_view, std::string_view> projects[] = {
      {"xiaodu", kShop}, {"tcl", kTCLProject}, {"tmall", kTmallProject}};
  for (const auto& [provider, project] : projects) {
    // The hotel and provider are given twice, once as arguments of the grant and once inside the
    // project it carries, and both must say the same.
    f.mgmt->GrantProject(staff, hotel, std::string(provider),
                         {.can_manage = true,
                          .project = ts::mgmtfake::Project{.hotel_id = hotel,
                                                           .provider = std::string(provider),
                                                           .project_id = std::string(project)}});
  }
  // Holds views only, which is fine because the rows are built from literals and namespace
  // constants that live as long as the program. The rows are filled by position, so the field
  // order matters: swapping two fields would still compile.
  struct Association {
    std::string_view id, provider, project, identity, skill;
  };
  const Association associations[] = {
      {"sb-assoc-xiaodu", "xiaodu", kShop, kXiaoduCUID, ""},
      {"sb-assoc-tcl", "tcl", kTCLProject, kTCLCUID, kSkillID},
      {"sb-assoc-tmall", "tmall", kTmallProject, kTmallSN, ""},
  };
  // Room number and control unit are the same for the three devices; the identity is a CUID for
  // Xiaodu and TCL but the serial number for Tmall.
  for (const Association& a : associations) {
    f.mgmt->GrantAssociation(staff, {.can_manage = true,
                                     .project = {.hotel_id = hotel,
                                                 .provider = std::string(a.provider),
                                                 .project_id = std::string(a.project)},
                                     .device = {.id = std::string(a.id),
                                                .hotel_id = hotel,
                                                .provider = std::string(a.provider),
                                                .identity = std::string(a.identity),
                                                .vendor_room = std::string(kRoomNo),
                                                .host_id = std::string(kUnit),
                                                .skill_id = std::string(a.skill)}});
  }
}

// What reached the fakes so far, one "NAME COUNT" line per kind of call and one line per
// control with its changes as sent, so a sandbox can show what each call it makes caused.
std::string Tally(const Fakes& f) {
  namespace kf = ts::kavelfake;
  namespace pf = ts::providerfakes;
  namespace ag = ts::aligeniefake;
  std::string out;
  // Two sends, for example, become "xiaodu.sends 2" and a newline. Names hold no space, so a
  // reader can split each line at its first space.
  auto line = [&out](std::string_view name, std::size_t count) {
    out += std::string(name) + " " + std::to_string(count) + "\n";
  };
  line("backend.identity_checks", f.kavel->Requests(kf::Endpoint::kMe).size());
  line("backend.binding_lookups", f.kavel->Requests(kf::Endpoint::kResolveBinding).size());
  line("backend.outbound_targets", f.kavel->Requests(kf::Endpoint::kOutboundTarget).size());
  line("backend.catalogs", f.kavel->Requests(kf::Endpoint::kCatalog).size());
  // Taken once and used for both the count here and the numbered lines at the end, so the two
  // agree even if another control arrives while the text is being built.
  const auto controls = f.kavel->Controls();
  line("backend.controls", controls.size());
  line("management.project_lookups", f.mgmt->Requests(ts::mgmtfake::Endpoint::kProject).size());
  line("management.association_lookups",
       f.mgmt->Requests(ts::mgmtfake::Endpoint::kAssociation).size());
  line("xiaodu.iot_token_checks", f.xiaodu->Requests(pf::XiaoduEndpoint::kCheckIotToken).size());
  line("xiaodu.sends", f.xiaodu->Requests(pf::XiaoduEndpoint::kSend).size());
  line("xiaodu.shop_lists", f.xiaodu->Requests(pf::XiaoduEndpoint::kShopInfo).size());
  line("xiaodu.status_reads", f.xiaodu->Requests(pf::XiaoduEndpoint::kDeviceStatus).size());
  line("tcl.iot_token_checks", f.tcl->Requests(pf::TCLEndpoint::kCheckIotToken).size());
  line("tcl.scene_triggers", f.tcl->Requests(pf::TCLEndpoint::kSceneTrigger).size());
  line("tcl.device_lists", f.tcl->Requests(pf::TCLEndpoint::kDeviceList).size());
  line("tcl.device_infos", f.tcl->Requests(pf::TCLEndpoint::kDeviceInfo).size());
  // The name after "aligenie." comes from ActionName, as in "aligenie.PushWelcome". An operation
  // missing from this list gets no line, though the total printed at shutdown, which asks for
  // calls without naming an operation, is not limited to it.
  for (ag::Op op : {ag::Op::kPushWelcome, ag::Op::kPushWelcomeTextAndMusic, ag::Op::kCheckoutWithAK,
                    ag::Op::kImportHotelConfig, ag::Op::kAddOrUpdateWelcomeText,
                    ag::Op::kGetHotelRoomDevice, ag::Op::kBatchAddHotelRoom}) {
    line("aligenie." + std::string(ag::ActionName(op)), f.aligenie->Calls(op).size());
  }
  // Numbered from 1 in the order Controls returns them: index 0 is printed as "backend.control.1".
  // With no controls the loop adds nothing. The changes are JSON and may contain spaces, so the
  // rest of the line belongs to them.
  for (std::size_t i = 0; i < controls.size(); ++i) {
    out += "backend.control." + std::to_string(i + 1) + " " +
           kavel::platform::jsonx::Marshal(controls[i].changes) + "\n";
  }
  return out;
}

// One shell assignment; the values are ours, so a quote in one is a mistake here.
std::string Assign(std::string_view name, std::string_view value) {
  // Inside single quotes the shell expands nothing and keeps spaces, so 'Bearer sb-staff-token'
  // stays one value. Only a single quote could end the value early, which is why it alone is
  // refused.
  if (value.find('\'') != std::string_view::npos) std::abort();
  return std::string(name) + "='" + std::string(value) + "'\n";
}

// Can run only once the fakes and the tally server are up, since their addresses contain ports
// that are picked at start.
std::string Settings(const Fakes& f, const std::string& ca_file, const std::string& tally_url) {
  // The credentials are read back from the running fakes instead of being repeated here, so the
  // service is given the values the fakes were started with.
  const auto& xd = f.xiaodu->options();
  const auto& tcl = f.tcl->options();
  const auto& ali = f.aligenie->options();
  std::string out;
  out += Assign("KAVEL_BASE_URL", f.kavel->BaseURL());
  out += Assign("KAVEL_SERVICE_TOKEN", f.kavel->Token());
  out += Assign("KAVEL_APP_SOURCE", f.kavel->Source());
  out += Assign("XIAODU_APP_ID", xd.app_id);
  out += Assign("XIAODU_APP_SECRET", xd.secret);
  out += Assign("XIAODU_BOT_ID", kBotID);
  out += Assign("XIAODU_API_ORIGIN", f.xiaodu->BaseURL());
  out += Assign("TCL_APP_ID", tcl.app_id);
  out += Assign("TCL_APP_SECRET", tcl.secret);
  out += Assign("TCL_API_ORIGIN", f.tcl->BaseURL());
  out += Assign("TMALL_ACCESS_KEY_ID", ali.access_key_id);
  out += Assign("TMALL_ACCESS_KEY_SECRET", ali.access_key_secret);
  out += Assign("TMALL_CALLBACK_APP_NAME", kAppName);
  out += Assign("TMALL_CALLBACK_APP_KEY", kAppKey);
  out += Assign("TMALL_API_ENDPOINT", f.aligenie->BaseURL());
  out += Assign("VOICE_MANAGEMENT_KAVEL_URL", f.mgmt->BaseURL());
  // OpenSSL reads its trusted authorities from the file this variable names, which lets a client
  // accept the throwaway certificates of the three HTTPS fakes.
  out += Assign("SSL_CERT_FILE", ca_file);
  out += Assign("SANDBOX_HOTEL", kHotel);
  out += Assign("SANDBOX_UNIT", kUnit);
  out += Assign("SANDBOX_ROOM", kRoom);
  out += Assign("SANDBOX_ROOM_NO", kRoomNo);
  out += Assign("SANDBOX_DEPLOYMENT", kDeployment);
  out += Assign("SANDBOX_XIAODU_CUID", kXiaoduCUID);
  out += Assign("SANDBOX_XIAODU_IOT_TOKEN", kXiaoduIot);
  out += Assign("SANDBOX_TCL_CUID", kTCLCUID);
  out += Assign("SANDBOX_TCL_IOT_TOKEN", kTCLIot);
  out += Assign("SANDBOX_STAFF_AUTHORIZATION", kStaff);
  out += Assign("SANDBOX_XIAODU_SHOP", kShop);
  out += Assign("SANDBOX_TCL_PROJECT", kTCLProject);
  out += Assign("SANDBOX_TMALL_PROJECT", kTmallProject);
  out += Assign("SANDBOX_TMALL_SN", kTmallSN);
  // These three association ids are literals here and again in Seed; change them in both places.
  out += Assign("SANDBOX_XIAODU_ASSOCIATION", "sb-assoc-xiaodu");
  out += Assign("SANDBOX_TCL_ASSOCIATION", "sb-assoc-tcl");
  out += Assign("SANDBOX_TMALL_ASSOCIATION", "sb-assoc-tmall");
  out += Assign("SANDBOX_TALLY_URL", tally_url);
  return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
  // Whole or not at all: a reader polling for the file never sees half of it.
  const std::string tmp = path + ".tmp";
  {
    // Truncation clears what an interrupted earlier run may have left in the temporary file. The
    // surrounding block closes the stream before the rename below.
    std::ofstream out(tmp, std::ios::trunc);
    out << text;
    // A failed open is not checked separately: it leaves the stream in a failed state, so the
    // flush reports it together with a failed write. The target path has not been touched by then.
    if (!out.flush()) return false;
  }
  // The temporary file sits in the same directory as the target, hence on the same file system,
  // where rename replaces an existing file in one step.
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string env_file;
  // Arguments are handled from left to right, so the first unknown one ends the run even if --help
  // follows. A repeated --env-file keeps the last path.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
    // Without a following argument this test fails and "--env-file" falls through to the usage
    // text and exit code 2. Whatever follows is taken as the path, even if it looks like an
    // option.
    if (arg == "--env-file" && i + 1 < argc) {
      env_file = argv[++i];
      continue;
    }
    std::cerr << kUsage;
    return 2;
  }

  // Every fake's threads inherit this mask, so only sigwait below sees the stop signals.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before the first fake starts, because a thread copies the mask of its creator. A
  // stop signal that arrives during startup stays pending and is picked up by sigwait later.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A client that hangs up in the middle of an answer would otherwise kill the whole process; with
  // the signal ignored, the write fails with an error instead.
  signal(SIGPIPE, SIG_IGN);

  std::shared_ptr<const ts::TestCA> ca;
  Fakes f;
  // The chain stops at the first start that fails, and those after it are never attempted. Fakes
  // already started are released when f goes out of scope on return.
  if (!Take(ts::TestCA::Shared(), ca, "certificate authority") ||
      !Take(ts::kavelfake::Backend::Start(
                {.token = "sb-kavel-service-token", .source = "kavel-api-sandbox"}),
            f.kavel, "KAVEL backend") ||
      !Take(ts::mgmtfake::Backend::Start(), f.mgmt, "hotel management backend") ||
      !Take(ts::providerfakes::Xiaodu::Start(), f.xiaodu, "Xiaodu open API") ||
      !Take(ts::providerfakes::TCL::Start(), f.tcl, "TCL open API") ||
      !Take(ts::aligeniefake::Platform::Start(), f.aligenie, "AliGenie open API")) {
    return 1;
  }
  // Done before any address is printed or written, so a client that learns an address from the
  // settings finds the hotel already in place.
  Seed(f);
  auto tally_started = ts::FakeServer::Start();
  if (!tally_started) {
    std::cerr << "kavel-simulator: cannot start the tally server: "
              << tally_started.error().Message() << "\n";
    return 1;
  }
  // Declared after f and therefore destroyed before it, which matters because the handler below
  // keeps a reference to f.
  ts::FakeServer tally = std::move(tally_started).value();
  tally.OnDefault([&f](const ts::RecordedRequest& r) {
    // Only the path is compared, so the method of the request plays no part. The text is built
    // anew for each request and shows the counts at that moment.
    if (r.path != "/tally") return ts::Answer::Text(404, "not found\n");
    return ts::Answer::Text(200, Tally(f));
  });

  const std::string settings = Settings(f, ca->CAFile(), tally.BaseURL() + "/tally");
  // Without a path, the settings and the ready line share standard output, so a reader takes
  // everything before "simulator ready" as settings. With a path, the ready line appears only
  // after the file is in place.
  if (env_file.empty()) {
    std::cout << settings;
  } else if (!WriteFile(env_file, settings)) {
    std::cerr << "kavel-simulator: cannot write " << env_file << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  // The flush of std::endl matters when standard output is a pipe: a script waiting for this line
  // would otherwise see nothing while the process sits in sigwait.
  std::cout << "simulator ready" << std::endl;

  int signo = 0;
  // Blocks the main thread while the fakes answer on their own threads. It needs the signals in
  // the set to be blocked, as done above, or their default action would end the process without
  // the closing summary.
  sigwait(&stop, &signo);
  // What reached the parties that act on a room, so a run can tell a replay from a delivery.
  std::cout << "simulator stopping: " << f.kavel->Controls().size() << " backend controls, "
            << f.xiaodu->Requests(ts::providerfakes::XiaoduEndpoint::kSend).size()
            << " xiaodu sends, "
            << f.tcl->Requests(ts::providerfakes::TCLEndpoint::kSceneTrigger).size()
            << " tcl scene triggers, " << f.aligenie->Calls().size() << " aligenie calls"
            << std::endl;
  return 0;
}
