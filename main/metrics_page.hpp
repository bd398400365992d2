#pragma once

#include <string>

#include "cache/answer_cache.hpp"
#include "console/access_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace conservation {

// What the page reads besides the process and the upstream clients, all of it made by main
// before serving and outliving the metrics listener: the server and its routes (null: neither),
// its cap on client connections (0: none), the cache of upstream answers (null: off) and the
// access log (null: none).
struct MetricsSources {
  const http::Server* server = nullptr;
  const http::Router* routes = nullptr;
  std::size_t maxConnections = 0;
  const cache::AnswerCache* cache = nullptr;
  const console::AccessLog* accessLog = nullptr;
};

// The routes of the metrics listener: GET (and HEAD) /metrics answers the page of `sources`;
// every other path, and every other method, 404.
http::Router makeMetricsRoutes(const MetricsSources& sources);

// The page in the Prometheus text format: the server's requests and connections, the upstream
// requests, the log's backlog and the process's own figures, each summed over the loops.
std::string metricsPage(const MetricsSources& sources = {});

}  // namespace conservation
