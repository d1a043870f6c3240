#pragma once

// Test helpers for what the process writes about itself: its log lines and its metrics page.

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/logx/logx.h"

namespace kavel::testsupport {

// Replaces the process logger with one that keeps every line (DEBUG and up) for the life of
// the capture, then puts the old one back.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines whose "msg" is `msg`.
  std::vector<std::string> Records(std::string_view msg) const;

 private:
  platform::logx::Logger saved_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The members of one log line: strings as their text, anything else as its JSON text
// ("true", "502", "null"). Empty when the line is not a JSON object.
std::map<std::string, std::string> LogFields(std::string_view line);

// Runs `promtool check metrics` on `page`; empty when it accepts the page, else its complaint
// (or why it could not run).
std::string PromtoolComplaint(const std::string& page);

// The value of the sample on `page` whose name and labels are exactly `series` (labels in
// the page's own order); -1 when the page has none.
double MetricSample(const std::string& page, const std::string& series);

// How each series should have moved from the page `before` to the page `after`.
struct MetricDelta {
  std::string series;
  double delta = 0;
};
// One line per series that is missing or moved otherwise; empty when all moved as told.
std::string MetricDeltaMismatches(const std::string& before, const std::string& after,
                                  const std::vector<MetricDelta>& want);

}  // namespace kavel::testsupport
