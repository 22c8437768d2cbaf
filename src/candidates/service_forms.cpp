/*
 * Renders the fields of a service as one line of text in two styles. Both go through
 * `serviceFieldList`, which fixes the order of the fields, and differ in how texts and lists are
 * printed and in the type name put in front.
 */
#include "candidates/service_forms.h"

#include "util/render.h"

namespace discovery {
namespace {

// The fields in order, each text rendered by `text` and the list by `list`.
template <typename Text, typename List>
util::FieldList serviceFieldList(const ServiceFields& f, Text text, List list) {
  util::FieldList out;
  out.add("Name", text(f.name))
      .add("Service", text(f.service))
      .add("Domain", text(f.domain))
      .add("Host", text(f.host))
      .add("Port", std::to_string(f.port))
      .add("Text", list(f.text))
      .add("TTL", std::to_string(f.ttl));
  // These values pass through neither `text` nor `list`, so a caller that wants one quoted must
  // pass it quoted.
  for (const auto& [name, value] : f.more) out.add(name, value);
  return out;
}

}  // namespace

std::string sourceForm(std::string_view type, const ServiceFields& fields) {
  return std::string(type) + serviceFieldList(fields, util::quoted, [](const auto& l) {
                               return util::sourceList(l);
                             }).render();
}

std::string fieldForm(const ServiceFields& fields) {
  return serviceFieldList(
             fields, [](std::string_view t) { return std::string(t); },
             [](const auto& l) { return util::plainList(l); })
      .render();
}

}  // namespace discovery
