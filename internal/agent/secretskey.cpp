// Until the device report's findings summary exists, the report key takes
// the stored keys-on-disk outcome whole: any change in it makes a report due.
#include "internal/agent/step.h"

namespace agent {

std::string secretsKey(const std::string& secrets_json) {
  return secrets_json.empty() ? "null" : secrets_json;
}

}  // namespace agent
