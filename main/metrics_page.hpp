#pragma once

#include <string>

#include "cache/answer_cache.hpp"
#include "console/access_log.hpp"
#include "http/router.hpp"
#include "http/server.hpp"

namespace conservation {

// The routes of the metrics listener: GET (and HEAD) /metrics answers the page; every other
// path, and every other method, 404.
http::Router makeMetricsRoutes();

// What the page reads, set once by main before serving: the server, its routes, its cap on
// client connections (0: none) and the access log (null: none).
void showMetricsOf(const http::Server& server, const http::Router& routes,
                   std::size_t maxConnections, const console::AccessLog* accessLog = nullptr);

// The cache of upstream answers, when it is on; set once by main before serving.
void showCacheOf(const cache::AnswerCache& answers);

// The page in the Prometheus text format: the server's requests and connections, the upstream
// requests, the log's backlog and the process's own figures, each summed over the loops.
std::string metricsPage();

}  // namespace conservation
