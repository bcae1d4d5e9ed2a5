#pragma once
// The station page (station_page.html: its markup, style and script in one file, nothing loaded
// from elsewhere), built into the program.

#include <string_view>

namespace corvath::web {

std::string_view web_page_html();

}  // namespace corvath::web
