// What the translators share about HTTP: the process's HTTP client and the
// time-outs of the key-less web translators.
#pragma once

#include <cstdint>

#include "common/httpclient.h"

namespace verbalis {

// One libcurl client for the process; stateless, so any thread may use it.
sonara::HttpClient& shared_http_client();

// retry_delay x 10 seconds in milliseconds, at least 1 ms (never "no time-out");
// a retry_delay of 0 or less counts as 1 s.
int64_t web_timeout_ms(double retry_delay);

}  // namespace verbalis
