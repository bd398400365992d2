#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>

#include "cache/answer_cache.hpp"
#include "http/request.hpp"
#include "upstream/client.hpp"
#include "upstream/options.hpp"

namespace webapp {

// What the lookups take from the service's settings: where the two upstream services are, and
// how much of an answer they read. main makes it once from the settings, before serving.
struct LookupSettings {
  std::string gbifBase{};           // GBIF's base address, ending in '/'
  std::string restCountriesBase{};  // REST Countries', ending in '/'
  // The most bytes of decoded body read from one upstream answer; past it the answer is cut
  // short, as a read error.
  std::size_t bodyLimit = std::size_t{16} << 20;
};

// What one event loop's lookups go through: their settings (a copy of the loop's own, which
// nothing changes), the loop's upstream client, with its connection pool for both upstream
// services and its statistics, and the loop's view of the process's cache when that is on.
// Made once on the loop's thread before its first lookup (the server's setUpLoop) and destroyed
// after its last; handed to the loop's handlers with each request (Request::contextAs), and
// from them to every lookup by reference.
class LookupContext final : public http::LoopContext {
 public:
  LookupContext(boost::asio::io_context& io, LookupSettings lookups,
                upstream::ClientOptions options = {},
                std::shared_ptr<cache::AnswerCache> answers = nullptr)
      : settings(std::move(lookups)), client(io, std::move(options)) {
    if (answers) loopCache_.emplace(std::move(answers), io, client);
  }
  LookupContext(const LookupContext&) = delete;
  LookupContext& operator=(const LookupContext&) = delete;

  // The loop's view of the cache; nullptr: no cache.
  cache::LoopCache* cache() { return loopCache_ ? &*loopCache_ : nullptr; }

  const LookupSettings settings;
  upstream::Client client;

 private:
  std::optional<cache::LoopCache> loopCache_;  // after the client it sends through
};

}  // namespace webapp
