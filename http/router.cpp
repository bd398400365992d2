/*
 * Turns a request's method and path into a handler, a redirect or neither. Registration keeps
 * routes_ sorted by falling pattern length, so match can stop at its first hit and still return
 * the longest pattern. route tests for redirects before matching, so a path that lacks its final
 * slash does not fall through to a shorter pattern.
 */
#include "http/router.hpp"

#include <algorithm>

#include "http/path.hpp"

namespace http {
namespace {

std::string redirectTarget(std::string_view path, std::string_view rawQuery) {
  // The path comes decoded, the query as received: escaping that again would turn %20 into %2520.
  std::string target = escapePath(path);
  if (!rawQuery.empty()) {
    target += '?';
    target += rawQuery;
  }
  return target;
}

}  // namespace

void Router::handle(std::string pattern, SyncHandler handler, std::string_view name) {
  add(std::move(pattern), Handler{std::move(handler), nullptr, name});
}

void Router::handle(std::string pattern, AsyncHandler handler, std::string_view name) {
  add(std::move(pattern), Handler{nullptr, handler, name});
}

void Router::add(std::string pattern, Handler handler) {
  handler.index = names_.size();
  names_.push_back(handler.name);
  Route route{std::move(pattern), std::move(handler)};
  // Equal lengths stay in registration order, so the first of two identical patterns wins.
  auto at = std::find_if(routes_.begin(), routes_.end(),
                         [&](const Route& r) { return r.pattern.size() < route.pattern.size(); });
  routes_.insert(at, std::move(route));
}

const Router::Route* Router::exact(std::string_view path) const {
  for (const Route& r : routes_) {
    if (r.pattern == path) return &r;
  }
  return nullptr;
}

// "/tree" names the subtree "/tree/" when only the latter is registered.
bool Router::wantsSlash(std::string_view path) const {
  if (path.empty() || path.back() == '/' || exact(path) != nullptr) return false;
  for (const Route& r : routes_) {
    if (r.pattern.size() == path.size() + 1 && r.pattern.back() == '/' &&
        std::string_view(r.pattern).substr(0, path.size()) == path) {
      return true;
    }
  }
  return false;
}

Handler Router::match(std::string_view path) const {
  for (const Route& r : routes_) {
    std::string_view p = r.pattern;
    // back() needs a non-empty pattern. "/tree/" takes "/tree/a" but not "/tree", whose prefix
    // comes out shorter than the pattern.
    bool matches = p.back() == '/' ? path.substr(0, p.size()) == p : path == p;
    if (matches) return r.handler;
  }
  return {};
}

Router::Decision Router::route(std::string_view method, std::string_view path,
                               std::string_view rawQuery) const {
  // CONNECT is routed by its path as it came: no cleaning and no redirect to the clean form.
  if (method == "CONNECT") {
    if (wantsSlash(path)) return {{}, redirectTarget(std::string(path) + '/', rawQuery)};
    return {match(path), std::nullopt};
  }
  std::string clean = cleanPath(path);
  // Tested before the redirect to the clean form, so a path needing both changes gets one
  // redirect, not two.
  if (wantsSlash(clean)) return {{}, redirectTarget(clean + '/', rawQuery)};
  if (clean != path) return {{}, redirectTarget(clean, rawQuery)};
  return {match(path), std::nullopt};
}

}  // namespace http
