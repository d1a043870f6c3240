# Builds the dashboard page into the binary: dashboard_page.html becomes a byte array in a
# generated source, so the page stays an ordinary HTML file to edit and open. Changing the
# page re-runs CMake, which rewrites the source only when the bytes changed.
set(_page_html ${CMAKE_CURRENT_SOURCE_DIR}/dashboard_page.html)
set(_page_cpp ${CMAKE_CURRENT_BINARY_DIR}/dashboard_page.cpp)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_page_html})
file(READ ${_page_html} _page_hex HEX)
string(LENGTH "${_page_hex}" _page_hex_length)
math(EXPR _page_size "${_page_hex_length} / 2")
# Line breaks every 16 bytes keep the generated file readable by tools.
string(REPEAT "[0-9a-f]" 32 _page_line)
string(REGEX REPLACE "(${_page_line})" "\\1\n" _page_hex "${_page_hex}")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _page_bytes "${_page_hex}")
file(CONFIGURE OUTPUT ${_page_cpp} CONTENT [[
// Generated from dashboard_page.html by dashboard_page.cmake; edit the HTML file instead.
#include <string_view>

#include "internal/httpapi/dashboard.h"

namespace kavel::httpapi {
namespace {
constexpr char kPage[@_page_size@] = {
@_page_bytes@
};
}  // namespace

std::string_view DashboardPage() { return {kPage, sizeof kPage}; }

}  // namespace kavel::httpapi
]] @ONLY)
set(KAVEL_DASHBOARD_PAGE_SOURCE ${_page_cpp})
