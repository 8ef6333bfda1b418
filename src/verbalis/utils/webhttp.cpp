#include "verbalis/utils/webhttp.h"

#include <cmath>

namespace verbalis {

sonara::HttpClient& shared_http_client() {
  static sonara::CurlHttpClient client;
  return client;
}

int64_t web_timeout_ms(double retry_delay) {
  // No delay between attempts must not mean requests that cannot succeed.
  if (!(retry_delay > 0)) retry_delay = 1.0;
  const double ms = std::ceil(retry_delay * 10.0 * 1000.0);
  if (!(ms >= 1.0)) return 1;
  return ms > 8.64e9 ? static_cast<int64_t>(8.64e9) : static_cast<int64_t>(ms);
}

}  // namespace verbalis
