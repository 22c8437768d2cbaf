/*
 * Turns a response into one text of named fields for the log: headers are first grouped by name,
 * then joined into a single map-like text, and the content length is the size of the body held.
 */
#include "client_factory/render_response.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <vector>

#include "util/render.h"

namespace discovery {

std::string renderResponse(const http::Response& res) {
  // Headers grouped by name, in the order first seen: map[Name:[v1 v2] ...].
  std::vector<std::pair<std::string, std::vector<std::string>>> grouped;
  for (const auto& header : res.headers) {
    // The search compares names exactly, so two spellings that differ in case make two groups.
    // Scanning a vector keeps the first-seen order, which a std::map would lose.
    auto it = std::find_if(grouped.begin(), grouped.end(),
                           [&](const auto& g) { return g.first == header.name; });
    if (it == grouped.end()) {
      grouped.push_back({header.name, {header.value}});
    } else {
      it->second.push_back(header.value);
    }
  }
  std::string headers = "map[";
  for (size_t i = 0; i < grouped.size(); ++i) {
    if (i) headers += " ";
    headers += grouped[i].first + ":" + util::plainList(grouped[i].second);
  }
  headers += "]";
  return util::FieldList()
      .add("Status", res.status)
      .add("StatusCode", std::to_string(res.statusCode))
      .add("Proto", res.protocol)
      .add("Header", headers)
      .add("ContentLength", std::to_string(res.body.size()))
      .add("Host", res.requestHost)
      .render();
}

}  // namespace discovery
