/*
 * Checks which handler or redirect the router chooses for a method, path and query, without
 * running a handler. The tests share one route table whose handlers are empty coroutines that
 * serve only as identities to compare. A decision holds either a handler or a redirect target, and
 * the tests check that the other one is absent.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

namespace {

boost::asio::awaitable<void> root(http::ResponseWriter&, const http::Request&) {
  co_return;
}
boost::asio::awaitable<void> country(http::ResponseWriter&, const http::Request&) {
  co_return;
}
boost::asio::awaitable<void> species(http::ResponseWriter&, const http::Request&) {
  co_return;
}
boost::asio::awaitable<void> diag(http::ResponseWriter&, const http::Request&) {
  co_return;
}

// Each pattern ends in a slash and so covers a whole subtree; the root pattern catches whatever
// the others leave.
http::Router serviceRoutes() {
  http::Router r;
  r.handle("/", root, "greeting");
  r.handle("/conservation/v1/country/", country, "country");
  r.handle("/conservation/v1/species/", species, "species");
  r.handle("/conservation/v1/diag/", diag, "diag");
  return r;
}

TEST(Router, PicksTheLongestMatchingPrefix) {
  http::Router r = serviceRoutes();
  struct Case {
    std::string_view path;
    http::AsyncHandler handler;
  };
  // The countries path shares its first letters with the country pattern but lacks the slash after
  // the name, so it falls to the root.
  const Case cases[] = {
      {"/", root},
      {"/anything/else", root},
      {"/conservation/v1/countries", root},
      {"/conservation/v2/diag/", root},
      {"/conservation/v1/country/", country},
      {"/conservation/v1/country/NO&limit=3", country},
      {"/conservation/v1/country/NO&limit=3/", country},
      {"/conservation/v1/species/212/extra", species},
      {"/conservation/v1/diag/anything", diag},
  };
  for (const Case& c : cases) {
    http::Router::Decision d = r.route("GET", c.path, "");
    EXPECT_EQ(d.handler.async, c.handler) << c.path;
    EXPECT_FALSE(d.redirect) << c.path;
  }
}

TEST(Router, RedirectsToTheCleanPathOrTheSubtree) {
  http::Router r = serviceRoutes();
  struct Case {
    std::string_view method, path, query, target;
  };
  // Paths arrive decoded and are escaped again in the target: a question mark inside the path
  // becomes %3F, so it cannot start a query. Cleaning and the added slash come in a single
  // redirect, as the row with /a/.. shows.
  const Case cases[] = {
      {"GET", "/conservation/v1/diag", "", "/conservation/v1/diag/"},
      {"GET", "/conservation/v1/diag", "x=1", "/conservation/v1/diag/?x=1"},
      {"POST", "/conservation/v1/species", "", "/conservation/v1/species/"},
      {"GET", "/conservation//v1/country/NO&limit=1", "", "/conservation/v1/country/NO&limit=1"},
      {"GET", "/a/../conservation/v1/diag", "q", "/conservation/v1/diag/?q"},
      {"GET", "/x/./y", "a=\xc3\xa9", "/x/y?a=\xc3\xa9"},
      {"GET", "/a b//c", "", "/a%20b/c"},
      {"GET", "/a?b//c", "", "/a%3Fb/c"},
      // CONNECT keeps its path as it came, but still gets the subtree redirect.
      {"CONNECT", "/conservation/v1/diag", "", "/conservation/v1/diag/"},
  };
  for (const Case& c : cases) {
    http::Router::Decision d = r.route(c.method, c.path, c.query);
    EXPECT_FALSE(d.handler) << c.path;
    // Must stop the test here, because the next line dereferences the redirect.
    ASSERT_TRUE(d.redirect) << c.path;
    EXPECT_EQ(*d.redirect, c.target) << c.path;
  }
}

TEST(Router, ConnectIsRoutedWithoutCleaning) {
  http::Router r = serviceRoutes();
  // Cleaned, this path would be /conservation/v1/diag/ and reach diag. Taken as it came, only the
  // root pattern is a prefix of it.
  http::Router::Decision d = r.route("CONNECT", "/x//../conservation/v1/diag/", "");
  EXPECT_EQ(d.handler.async, root);
  EXPECT_EQ(d.handler.name, "greeting");
  EXPECT_FALSE(d.redirect);
  EXPECT_FALSE(r.route("CONNECT", "", "").handler);  // authority form: no path at all
}

}  // namespace
