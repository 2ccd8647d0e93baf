#pragma once
// Delivery of envelopes to the collector. A transport queues what it is
// given and sends it from one background thread, so capturing an event
// never waits for the network.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "log/sentry_dsn.h"

namespace quelt::sentry {

class Transport {
 public:
  virtual ~Transport() = default;
  // Queues one envelope; drops it when the queue is full, the transport is
  // shut down or the collector asked us to hold back (rate limit).
  virtual void send_envelope(std::string envelope) = 0;
  // Waits until everything queued has been sent (or given up) or `timeout`
  // passed; true when the queue drained in time.
  virtual bool flush(std::chrono::milliseconds timeout) = 0;
  // Flushes for at most `timeout`, then stops the sender; what is still
  // queued is dropped and a request under way is aborted. Idempotent.
  virtual void shutdown(std::chrono::milliseconds timeout) = 0;
};

struct HttpTransportOptions {
  // Total time of one request, connecting included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // Envelopes waiting to be sent; more are dropped.
  std::size_t queue_limit = 30;
  // Sent as sentry_client in the auth header and as the User-Agent.
  std::string client_name = "sentry.quelt/0.1.0";
};

// Posts each envelope to the DSN's envelope endpoint, directly: never
// through a proxy, whatever the environment says. A 429 answer or an
// X-Sentry-Rate-Limits header holds back sending for the time it names
// (60 s when it names none). Only the answer's headers are used: a body
// past 1 MiB ends the request. Failed sends are dropped without retry and
// without any log line (the log pipeline feeds this transport).
std::unique_ptr<Transport> make_http_transport(const Dsn& dsn, HttpTransportOptions options = {});

}  // namespace quelt::sentry
