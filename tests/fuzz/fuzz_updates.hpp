// The fields of an update as one line of text, for the fuzz targets that compare updates.
#pragma once

#include <string>

#include "core/records.hpp"

namespace fuzz {

// The kind, then every optional field ("-" when absent), separated by "|".
inline std::string show(const palisk::SessionUpdateData& d) {
  using palisk::OptStr;
  std::string s = std::to_string(static_cast<int>(d.kind));
  const OptStr* fields[] = {&d.text,        &d.tool_name,      &d.tool_input, &d.tool_use_id,  &d.error,
                            &d.stop_reason, &d.tool_kind,      &d.tool_status, &d.tool_content, &d.tool_locations,
                            &d.mode_id,     &d.plan_json,      &d.config_json, &d.commands_json, &d.usage_json,
                            &d.session_info_json, &d.rate_limit_json, &d.content_json, &d.tool_output, &d.update_type,
                            &d.update_json};
  for (const OptStr* f : fields) s += *f ? "|" + **f : "|-";
  return s;
}

}  // namespace fuzz
