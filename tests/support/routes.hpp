#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "tests/support/answer.hpp"

namespace mock {

// The operations of GBIF and REST Countries that the service calls, answered from the fixture
// files and the occurrence generator, with the faults a request asks for applied. A country's
// occurrence search comes from occurrences_<CC>.json when the fixtures hold one (a whole GBIF
// answer, cut to the request's limit), else from the generator. A fault of two turns
// ("<first>-then-<later>", see takeTurn) plays its first for a target's first request.
class Routes {
 public:
  explicit Routes(const std::string& fixturesDir);

  // `target` in origin form, as received.
  Answer answer(std::string_view target, bool acceptsGzip);

 private:
  Answer normal(std::string_view target, bool acceptsGzip);
  Answer fromFile(const std::string& name, std::string_view notFoundBody);
  const std::string& search(const std::string& country, long limit);

  std::map<std::string, std::string> files_;
  std::map<std::pair<std::string, long>, std::string> searches_;
  std::map<std::string, std::string> gzipped_;   // by the target whose answer they encode
  std::set<std::string, std::less<>> answered_;  // the targets asked for so far
};

}  // namespace mock
