#include "internal/testsupport/log_capture.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "internal/platform/jsonx/jsonx.h"

namespace kavel::testsupport {

namespace logx = platform::logx;

LogCapture::LogCapture() : saved_(logx::Default()) {
  logx::SetDefault(logx::Logger(logx::kLevelDebug, [this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }));
}

LogCapture::~LogCapture() { logx::SetDefault(saved_); }

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::Records(std::string_view msg) const {
  const std::string needle = "\"msg\":\"" + std::string(msg) + "\"";
  std::vector<std::string> out;
  for (std::string& line : Lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::map<std::string, std::string> LogFields(std::string_view line) {
  namespace jsonx = platform::jsonx;
  jsonx::Value record;
  std::map<std::string, std::string> fields;
  if (jsonx::Unmarshal(line, record) || !record.is_object()) return fields;
  for (const auto& member : record.members()) {
    fields[member.name] =
        member.value.is_string() ? member.value.AsString() : jsonx::Marshal(member.value);
  }
  return fields;
}

std::string PromtoolComplaint(const std::string& page) {
  std::array<char, 64> path{};
  std::snprintf(path.data(), path.size(), "/tmp/kavel-metrics-XXXXXX");
  const int fd = mkstemp(path.data());
  if (fd < 0) return "cannot create a temporary file";
  close(fd);
  std::ofstream(path.data(), std::ios::binary) << page;
  const std::string command =
      std::string(KAVEL_PROMTOOL) + " check metrics < " + path.data() + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    std::remove(path.data());
    return "cannot run promtool";
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    output.append(buffer.data(), n);
  const int status = pclose(pipe);
  std::remove(path.data());
  if (status != 0 || !output.empty()) return output.empty() ? "promtool failed" : output;
  return {};
}

double MetricSample(const std::string& page, const std::string& series) {
  const std::string start = series + " ";
  std::size_t at = 0;
  if (!page.starts_with(start)) {
    at = page.find("\n" + start);
    if (at == std::string::npos) return -1;
    ++at;
  }
  const std::size_t value = at + start.size();
  return std::stod(page.substr(value, page.find('\n', value) - value));
}

std::string MetricDeltaMismatches(const std::string& before, const std::string& after,
                                  const std::vector<MetricDelta>& want) {
  std::string out;
  for (const MetricDelta& w : want) {
    const double was = MetricSample(before, w.series);
    const double now = MetricSample(after, w.series);
    if (was < 0 || now < 0) {
      out += w.series + ": missing\n";
    } else if (now - was != w.delta) {
      out += w.series + ": moved by " + std::to_string(now - was) + ", not " +
             std::to_string(w.delta) + "\n";
    }
  }
  return out;
}

}  // namespace kavel::testsupport
